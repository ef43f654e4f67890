/*
 * Runs operations one at a time, in the order added, on a thread that each queue owns. Callers
 * append to a pending list under the state's mutex; the worker takes the front entry, runs its
 * body with the mutex released, then marks it finished and wakes whoever waits. Cancelling is
 * cooperative: a pending operation is skipped, while a running one has to check its own flag.
 * Destroying the queue cancels what is left and ends the thread.
 */
#include "platform/dispatch/OperationQueue.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/log/SystemLog.h"

namespace platform {

// Atomic, so a body or another thread can read them without the queue's mutex.
struct Operation::Flags {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> executing{false};
  std::atomic<bool> finished{false};
};

Operation::Operation(Body body, std::any payload)
    : body_(std::move(body)), payload_(std::move(payload)), flags_(std::make_shared<Flags>()) {}

void Operation::cancel() { flags_->cancelled.store(true); }
bool Operation::isCancelled() const { return flags_->cancelled.load(); }
bool Operation::isExecuting() const { return flags_->executing.load(); }
bool Operation::isFinished() const { return flags_->finished.load(); }

struct OperationQueue::State {
  std::string name;
  mutable std::mutex mutex;
  // Shared by the worker and the threads waiting for the queue to empty, hence notify_all:
  // notify_one could wake the wrong one.
  std::condition_variable changed;
  std::deque<std::shared_ptr<Operation>> pending;
  std::shared_ptr<Operation> running;
  bool suspended = false;
  bool stopping = false;
  std::thread thread;

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      // Stopping is tested first, so a suspended queue can still be destroyed. Suspending holds
      // back only the next operation, not the running one.
      changed.wait(lock, [&] { return stopping || (!suspended && !pending.empty()); });
      if (stopping) return;
      std::shared_ptr<Operation> op = std::move(pending.front());
      pending.pop_front();
      // Cancelled while pending: it finishes without ever executing, and waiters are told because
      // the list may now be empty.
      if (op->isCancelled()) {
        op->flags_->finished.store(true);
        changed.notify_all();
        continue;
      }
      // Set under the same lock hold as the pop, so no waiter sees the operation in neither place
      // and takes the queue for empty.
      running = op;
      op->flags_->executing.store(true);
      // Unlocked so that the body can add, cancel or list operations on this queue without
      // deadlock.
      lock.unlock();
      run(*op);
      lock.lock();
      // A reader without the lock may briefly see the operation as neither executing nor finished.
      op->flags_->executing.store(false);
      op->flags_->finished.store(true);
      // The body goes now: it may hold what the caller wants released once the operation is done.
      op->body_ = nullptr;
      running.reset();
      changed.notify_all();
    }
  }

  // Cancels every operation; pending ones finish at once, their bodies handed to `bodies` so the
  // caller releases them outside the lock. Caller holds `mutex`.
  void cancelAll(std::vector<Operation::Body>& bodies) {
    for (auto& op : pending) {
      op->cancel();
      op->flags_->finished.store(true);
      bodies.push_back(std::move(op->body_));
      // Moving from the body need not leave it empty, so it is cleared explicitly.
      op->body_ = nullptr;
    }
    pending.clear();
    if (running) running->cancel();
  }

  // An exception escaping the thread would terminate the process; here it is logged and the
  // operation still counts as finished.
  void run(Operation& op) {
    try {
      if (op.body_) op.body_(op);
    } catch (const std::exception& e) {
      systemLog("dispatch: operation on '" + name + "' threw: " + e.what());
    } catch (...) {
      systemLog("dispatch: operation on '" + name + "' threw");
    }
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  // The thread shares ownership of the state, which therefore outlives a queue destroyed from its
  // own operation.
  state_->thread = std::thread([state = state_] {
    // Linux keeps 15 characters; the end of a reverse-DNS name says the most.
    const std::string& n = state->name;
    // "com.example.worker" has 18 characters, so it becomes ".example.worker".
    std::string thread = n.size() > 15 ? n.substr(n.size() - 15) : n;
    if (!thread.empty()) pthread_setname_np(pthread_self(), thread.c_str());
    state->loop();
  });
}

OperationQueue::~OperationQueue() {
  std::vector<Operation::Body> bodies;  // released outside the lock: their captures may do anything
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->cancelAll(bodies);
  }
  state_->changed.notify_all();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();  // destroyed from its own operation: the loop ends after it
  } else {
    state_->thread.join();
  }
}

const std::string& OperationQueue::name() const { return state_->name; }

std::shared_ptr<Operation> OperationQueue::addOperation(Operation::Body body, std::any payload) {
  auto op = std::make_shared<Operation>(std::move(body), std::move(payload));
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(op);
  }
  state_->changed.notify_all();
  return op;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard lock(state_->mutex);
    state_->suspended = suspended;
  }
  state_->changed.notify_all();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<Operation>> out;
  out.reserve(state_->pending.size() + 1);
  // The running operation comes first, then the pending ones in the order they will run.
  if (state_->running) out.push_back(state_->running);
  out.insert(out.end(), state_->pending.begin(), state_->pending.end());
  return out;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending.size() + (state_->running ? 1 : 0);
}

void OperationQueue::cancelAllOperations() {
  std::vector<Operation::Body> bodies;  // released outside the lock: their captures may do anything
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelAll(bodies);
  }
  state_->changed.notify_all();
}

bool OperationQueue::waitUntilAllOperationsAreFinished() {
  // The calling operation would be waiting for itself to finish.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    systemLog("dispatch: waitUntilAllOperationsAreFinished called from an operation of '" + state_->name +
              "'; refused");
    return false;
  }
  std::unique_lock lock(state_->mutex);
  // While suspended with work pending, this blocks until the queue is resumed or cancelled.
  state_->changed.wait(lock, [&] { return state_->pending.empty() && !state_->running; });
  return true;
}

}  // namespace platform
