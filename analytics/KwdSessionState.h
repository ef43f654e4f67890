#pragma once
// The session state both builds keep (each its own object): the current id, the last activity,
// the next local midnight, the per-session event count and the addition mark. The session check
// renews on idle (when asked), at midnight or without an id. It is read and written from the
// caller's thread and the client's task queue, so every item sits behind one mutex. Ids come from
// a generator of our own seeded with the time in whole seconds, never from the process-wide rand().

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

// Seconds since 1970 on the platform clock.
uint32_t KwdNowSeconds();

class KwdSessionState {
 public:
  struct Check {
    uint32_t id = 0;
    bool renewed = false;
    bool hadNoSession = false;  // renewed because no session had started
  };
  // The session check at `now`; a renewal makes a fresh id current.
  Check check(bool testIdle, uint32_t timeoutSecs, uint32_t now);
  // A fresh id (not made current); restarts the event count and moves the next midnight.
  uint32_t generate(uint32_t now);
  // The next idle-testing check starts a new session.
  void resetLastActivity();
  uint32_t current() const;
  // The current id when the addition event may go now: always when forced, else once.
  std::optional<uint32_t> takeAdditionMark(bool force);
  // Counts one more event of the session; false once `cap` (when above 0) is reached.
  bool countEvent(int32_t cap);
  void reset();

 private:
  uint32_t generateLocked(uint32_t now);

  mutable std::mutex mutex_;
  uint32_t current_ = 0;
  uint32_t lastActivity_ = 0;
  uint32_t nextMidnight_ = 0;
  int32_t eventCount_ = 0;
  bool additionSent_ = false;
  std::mt19937 generator_;
};
