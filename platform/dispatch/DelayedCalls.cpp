#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace platform {

namespace {

struct Call {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<Clock> clock;  // set once scheduled on it
  Clock::TimerId timer = 0;
};

struct Registry {
  std::mutex mutex;
  std::uint64_t nextId = 1;
  std::unordered_map<const void*, std::map<std::uint64_t, std::shared_ptr<Call>>> byTarget;
};

// Never destroyed: calls may still fall due while statics go away.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Removes the call from its target's list; false when it was cancelled first.
bool claim(const void* target, std::uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto t = r.byTarget.find(target);
  if (t == r.byTarget.end()) return false;
  auto c = t->second.find(id);
  if (c == t->second.end() || c->second->cancelled.load()) return false;
  t->second.erase(c);
  if (t->second.empty()) r.byTarget.erase(t);
  return true;
}

}  // namespace

void DelayedCalls::performAfter(const void* target, Clock::Duration delay, DispatchQueue::Work work,
                                std::shared_ptr<DispatchQueue> queue) {
  if (!work) return;
  if (!queue) queue = DispatchQueue::main();
  Registry& r = registry();
  auto call = std::make_shared<Call>();
  std::uint64_t id;
  {
    std::lock_guard lock(r.mutex);
    id = r.nextId++;
    r.byTarget[target][id] = call;
  }
  // The queue runs a wrapper that claims the call first, so cancelAll wins over a call that is
  // already posted but has not started.
  auto run = [target, id, work = std::move(work)] {
    if (claim(target, id)) work();
  };
  if (delay <= Clock::Duration::zero()) {
    queue->async(std::move(run));
    return;
  }
  auto clock = currentClock();
  std::weak_ptr<DispatchQueue> weakQueue = queue;
  auto fire = [weakQueue, target, id, run = std::move(run)]() mutable {
    if (auto q = weakQueue.lock()) {
      q->async(std::move(run));
    } else {
      claim(target, id);  // the queue is gone: the call can never run
    }
  };
  Clock::TimerId timer = clock->schedule(clock->now() + delay, std::move(fire));
  {
    std::lock_guard lock(r.mutex);
    if (!call->cancelled.load()) {
      call->clock = clock;
      call->timer = timer;
      return;
    }
  }
  clock->cancel(timer);  // cancelled while it was being scheduled
}

void DelayedCalls::cancelAll(const void* target) {
  std::vector<std::pair<std::shared_ptr<Clock>, Clock::TimerId>> timers;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto t = r.byTarget.find(target);
    if (t == r.byTarget.end()) return;
    for (auto& [id, call] : t->second) {
      call->cancelled.store(true);
      if (call->clock) timers.emplace_back(call->clock, call->timer);
    }
    r.byTarget.erase(t);
  }
  // Drop the clock entries too, so what the calls captured is released now rather than at their time.
  for (auto& [clock, timer] : timers) clock->cancel(timer);
}

std::size_t DelayedCalls::pendingCount(const void* target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto t = r.byTarget.find(target);
  return t == r.byTarget.end() ? 0 : t->second.size();
}

}  // namespace platform
