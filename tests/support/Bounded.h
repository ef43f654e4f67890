#pragma once
// Bounds on waits that could hang: a deadlock must fail its test, never stall the suite.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kuile::test {

// Runs `body` on a thread of its own and says whether it ended within `limit`. A body that does not
// end is left behind on its thread (with what it captured), so it must capture only what outlives
// the process or what it owns.
inline bool endsWithin(std::function<void()> body, std::chrono::milliseconds limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  std::thread([body = std::move(body), ended] {
    body();
    ended->set_value();
  }).detach();
  return future.wait_for(limit) == std::future_status::ready;
}

// Drops `last`, the last reference to an object, on a thread of its own and says whether the
// object's destruction ended within `limit` (left behind on its thread when it did not).
template <typename T>
bool goesWithin(std::shared_ptr<T> last, std::chrono::milliseconds limit) {
  std::function<void()> drop = [last = std::move(last)]() mutable { last.reset(); };
  return endsWithin(std::move(drop), limit);
}

// For a wait that must happen on the calling thread (the main thread, say) and cannot be moved to
// another: unless dismissed (destroyed) within `limit`, ends the process with a line naming `what`,
// which fails the running test instead of leaving it hanging.
class EndProcessUnlessDoneWithin {
 public:
  EndProcessUnlessDoneWithin(std::chrono::milliseconds limit, std::string what) : state_(std::make_shared<State>()) {
    std::thread([state = state_, limit, what = std::move(what)] {
      std::unique_lock lock(state->mutex);
      if (state->changed.wait_for(lock, limit, [&] { return state->done; })) return;
      std::fprintf(stderr, "hung: %s did not end within %lld ms\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      ::_exit(3);
    }).detach();
  }
  ~EndProcessUnlessDoneWithin() {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
    state_->changed.notify_all();
  }
  EndProcessUnlessDoneWithin(const EndProcessUnlessDoneWithin&) = delete;
  EndProcessUnlessDoneWithin& operator=(const EndProcessUnlessDoneWithin&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

// A door one thread opens and others wait at, each wait bounded: false when it stayed shut for
// `limit`. close() shuts it again for the next round of a test.
class Gate {
 public:
  void close() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  // Notifies under the lock: a waiter may go on to end the test, and the gate with it, at once.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace kuile::test
