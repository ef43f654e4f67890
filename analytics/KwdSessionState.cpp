/*
 * Turns a time passed in by the caller into session decisions. The check compares it with the
 * activity and midnight left by earlier calls, and a renewal restarts the event count that
 * countEvent tests. Public methods take the non-recursive mutex once, so generateLocked expects it
 * already held.
 */
#include "analytics/KwdSessionState.h"

#include <chrono>
#include <ctime>

#include "platform/dispatch/Clock.h"

uint32_t KwdNowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count());
}

uint32_t KwdSessionState::generateLocked(uint32_t now) {
  eventCount_ = 0;
  generator_.seed(now);
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  uint32_t intoDay = 0;
  if (::localtime_r(&t, &local) != nullptr) {
    intoDay = static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  }
  // At 10:00:00 local, intoDay is 36000 and the boundary lands 50400 seconds ahead; if localtime_r
  // fails, it is a full day ahead.
  nextMidnight_ = now - intoDay + 86400;
  return static_cast<uint32_t>(generator_() >> 1);  // 0 .. 2^31-1
}

uint32_t KwdSessionState::generate(uint32_t now) {
  std::lock_guard guard(mutex_);
  return generateLocked(now);
}

KwdSessionState::Check KwdSessionState::check(bool testIdle, uint32_t timeoutSecs, uint32_t now) {
  std::lock_guard guard(mutex_);
  Check c;
  if (testIdle && now - lastActivity_ >= timeoutSecs) c.renewed = true;
  if (now >= nextMidnight_) c.renewed = true;
  lastActivity_ = now;
  // Reached with no id when generate() has moved midnight on without setting current_.
  if (!c.renewed && current_ == 0) c.renewed = c.hadNoSession = true;
  if (c.renewed) current_ = generateLocked(now);
  c.id = current_;
  return c;
}

void KwdSessionState::resetLastActivity() {
  std::lock_guard guard(mutex_);
  // Zero makes the unsigned gap in check() equal to the whole clock value, beyond ordinary
  // timeouts.
  lastActivity_ = 0;
}

uint32_t KwdSessionState::current() const {
  std::lock_guard guard(mutex_);
  return current_;
}

std::optional<uint32_t> KwdSessionState::takeAdditionMark(bool force) {
  std::lock_guard guard(mutex_);
  if (!force && additionSent_) return std::nullopt;
  // A forced take also sets the mark, so later unforced ones get nothing.
  additionSent_ = true;
  return current_;
}

bool KwdSessionState::countEvent(int32_t cap) {
  std::lock_guard guard(mutex_);
  // With cap 3, the fourth event is refused and the count stays 3.
  if (cap > 0 && eventCount_ >= cap) return false;
  ++eventCount_;
  return true;
}

void KwdSessionState::reset() {
  std::lock_guard guard(mutex_);
  current_ = lastActivity_ = nextMidnight_ = 0;
  eventCount_ = 0;
  additionSent_ = false;
}
