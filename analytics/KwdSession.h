#pragma once
// Sessions and the report path of the full client.
//
// A session ends after an idle gap (tested by the checks that ask for it), at local midnight, or
// when none has started yet; each new one is announced by a session-environment event and a
// forced addition event. Every event then goes, on the client's task queue, to the scheduler
// (KwdScheduler), which applies the report strategy.
//
// The session state is shared by the caller's thread and the task queue (error events of a crash
// report take fresh ids there), so it sits behind one mutex; ids come from a generator of our own
// seeded with the time in whole seconds, never from the process-wide rand().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/KwdEvent.h"
#include "analytics/KwdSessionState.h"
#include "platform/dispatch/Dispatch.h"

inline constexpr const char* kKwdDataSentTsKey = "KWD_SDK_DATA_SENT_TS";

// The session check: renews the session on idle (when `testIdle`), at midnight or without one,
// and returns the current id. `appkey` and `isRealTime` go to the new session's events.
uint32_t getSessionIDIsRealTime(bool testIdle, const std::optional<std::string>& appkey, bool isRealTime);
// A fresh id (not made current); restarts the session event count and moves the next midnight.
uint32_t generateSessionID();
// The addition event (the "jy" account): always when forced, else once per run.
void tryReportAdditionInfo(bool force, const std::optional<std::string>& appkey, bool isRealTime);
inline constexpr const char* kKwdNotInvoked = "[WARN]Kwd's init method is NOT invoked.";
inline constexpr size_t kKwdMaxPendingEvents = 128;

// The entry of every event into the report path. Before the client's task queue is attached the
// event waits (at most 128); the first event after it takes the waiting ones along, in order. Then
// the per-session cap, then the strategy on the task queue.
void reportEvent(std::shared_ptr<KwdEvent> event);
// The client's task queue, attached once the client is published (nullptr: detached, tests).
void KwdAttachTaskQueue(std::shared_ptr<platform::DispatchQueue> queue);
size_t KwdPendingEventCount();
// The strategy step alone (on the task queue).
void KwdApplyReportStrategy(std::shared_ptr<KwdEvent> event);

// `stopSession`: the next idle-testing check starts a new session.
void KwdResetLastActivity();
uint32_t KwdCurrentSessionID();
// Every session item back to 0 and no event waiting (tests).
void KwdResetSessionsForTesting();
