#pragma once
// What a build's client keeps in memory between calls, in one object per build: the session state
// and the open event timings (the custom and key-value forms share a table); the full build adds
// the open page views and the events that wait for its task queue. Each object is made on first
// use and never replaced: calls made before the client exists use it too, and queues may keep the
// reference. Tests empty it in place.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/KwdEvent.h"
#include "analytics/KwdSessionState.h"
#include "analytics/KwdTimingTable.h"
#include "platform/dispatch/Dispatch.h"

struct KwdClientState {
  KwdSessionState sessions;
  KwdTimingTable timings;

  std::mutex pageMutex;
  std::map<std::string, uint32_t> pages;  // open page views by page: their start

  std::mutex pathMutex;
  std::shared_ptr<platform::DispatchQueue> taskQueue;  // the client's, once it is published
  std::deque<std::shared_ptr<KwdEvent>> waiting;       // reported before that

  // Everything back to its start, the task queue kept (tests).
  void reset();
};

KwdClientState& KwdFullClientState();
KwdClientState& Kwd4YdzClientState();
