#pragma once
// Sessions and the report path of the full client.
//
// A session ends after an idle gap (tested by the checks that ask for it), at local midnight, or
// when none has started yet; each new one is announced by a session-environment event and a
// forced addition event. Every event then goes, on the client's task queue, to its report
// strategy: stored, uploaded at once, sent in batches, periodically, on Wi-Fi only, or dropped.
//
// The session state is shared by the caller's thread and the task queue (error events of a crash
// report take fresh ids there), so it sits behind one mutex; ids come from a generator of our own
// seeded with the time in whole seconds, never from the process-wide rand().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/KwdBuild.h"
#include "analytics/KwdEvent.h"
#include "analytics/KwdSessionState.h"

class KwdStore;

inline constexpr const char* kKwdDataSentTsKey = "KWD_SDK_DATA_SENT_TS";

// The session check: renews the session on idle (when `testIdle`), at midnight or without one,
// and returns the current id. `appkey` and `isRealTime` go to the new session's events.
uint32_t getSessionIDIsRealTime(bool testIdle, const std::optional<std::string>& appkey, bool isRealTime);
// A fresh id (not made current); restarts the session event count and moves the next midnight.
uint32_t generateSessionID();
// The addition event (the "jy" account): always when forced, else once per run.
void tryReportAdditionInfo(bool force, const std::optional<std::string>& appkey, bool isRealTime);
// The report path: the per-session cap here, then the strategy on the client's task queue.
void reportOneEvent(std::shared_ptr<KwdEvent> event);
// The strategy step alone (on the task queue).
void KwdApplyReportStrategy(std::shared_ptr<KwdEvent> event);

// Strategy 2: sends a batch once `minBatch` events are stored; false (nothing sent) before.
bool KwdBatchSendTest(KwdStore& store, uint32_t minBatch);
// Strategy 5: the first event only records the time (the build's sent-time default); once the
// period has passed every stored event goes and the time is recorded again.
void KwdPeriodicSendTest(const KwdBuild& build, KwdStore& store, uint32_t periodMinutes);

// `stopSession`: the next idle-testing check starts a new session.
void KwdResetLastActivity();
uint32_t KwdCurrentSessionID();
// Every session item back to 0 (tests).
void KwdResetSessionsForTesting();
