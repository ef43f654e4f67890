#include "platform/dispatch/WorkerPool.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/SystemLog.h"

namespace platform {
namespace {

using Job = std::function<void()>;

class WorkerPool {
 public:
  static WorkerPool& shared() {
    // Never destroyed: parked workers may still wait on it while statics go away.
    static WorkerPool* const pool = new WorkerPool;
    // A child keeps only the thread that forked: the parked workers are not there. The pool's lock
    // is held across the fork so that the child's copy is in a known state.
    static const bool forkHandled = ::pthread_atfork([] { pool->mutex_.lock(); }, [] { pool->mutex_.unlock(); },
                                                     [] {
                                                       pool->parked_.clear();
                                                       pool->mutex_.unlock();
                                                     }) == 0;
    (void)forkHandled;
    return *pool;
  }

  bool run(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (!parked_.empty() && !failStarts.load()) {
        Worker* worker = parked_.back();
        parked_.pop_back();
        worker->job = std::move(job);
        // Under the lock: the worker cannot leave (and take its state with it) before this returns.
        worker->wake.notify_one();
        return true;
      }
    }
    try {
      if (failStarts.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
      return true;
    } catch (const std::system_error& e) {
      systemLog(std::string("dispatch: no thread could be started: ") + e.what());
      return false;
    }
  }

  std::size_t parkedCount() {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }

  std::vector<int> parkedThreads() {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const Worker* worker : parked_) out.push_back(worker->tid);
    return out;
  }

  void setIdleTime(std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    idleTime_ = idle;
    for (Worker* worker : parked_) worker->wake.notify_one();
  }

  std::atomic<bool> failStarts{false};

 private:
  static constexpr std::size_t kMaxParked = 4;

  struct Worker {
    Job job;
    std::condition_variable wake;
    int tid = 0;
  };

  void work(Job job) {
    // The worker's record, with the job it runs (a queue's loop, holding its queue), is the pool's,
    // not this thread's stack's: so it is reachable from a global while the thread lives, even when
    // the leak checker skips this thread at exit (platform/sync/KeptPool.h says when it does).
    std::list<Worker>::iterator self;
    {
      std::lock_guard lock(mutex_);
      self = workers_.emplace(workers_.end());
    }
    self->job = std::move(job);
    self->tid = static_cast<int>(::gettid());
    for (;;) {
      self->job();
      self->job = nullptr;
      std::unique_lock lock(mutex_);
      if (parked_.size() >= kMaxParked) {
        workers_.erase(self);
        return;
      }
      parked_.push_back(&*self);
      // Parked for the idle time without a job, the thread ends. A wake-up without one (a new idle
      // time set) starts the wait again.
      while (!self->job) {
        if (self->wake.wait_for(lock, idleTime_) == std::cv_status::timeout && !self->job) {
          std::erase(parked_, &*self);
          workers_.erase(self);
          return;
        }
      }
    }
  }

  std::mutex mutex_;
  std::list<Worker> workers_;  // every worker's record, running or parked
  std::vector<Worker*> parked_;
  std::chrono::milliseconds idleTime_{10'000};
};

}  // namespace

bool runOnWorker(Job job) { return WorkerPool::shared().run(std::move(job)); }

std::size_t parkedWorkersForTesting() { return WorkerPool::shared().parkedCount(); }
std::vector<int> parkedWorkerThreadsForTesting() { return WorkerPool::shared().parkedThreads(); }
void setWorkerIdleTimeForTesting(std::chrono::milliseconds idle) { WorkerPool::shared().setIdleTime(idle); }
void setThreadStartFailureForTesting(bool fail) { WorkerPool::shared().failStarts.store(fail); }

}  // namespace platform
