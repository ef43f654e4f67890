#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/QueueExecutor.h"
#include "platform/dispatch/Workers.h"
#include "platform/log/SystemLog.h"

namespace platform {

std::string_view describe(SyncResult result) {
  switch (result) {
    case SyncResult::Ok: return "ok";
    case SyncResult::Refused: return "sync refused: the caller is already on that queue (it would deadlock)";
    case SyncResult::ShutDown: return "sync not run: the queue is shutting down";
  }
  return "unknown sync result";
}

namespace {

// The turn to run a queue's work. Not a mutex: a turn can be given back by another thread than the
// one that took it, so the queue's thread can hand its turn to a sync caller and go on.
class Turn {
 public:
  void take() {
    std::unique_lock lock(mutex_);
    if (taken_) {
      ++waiting_;
      free_.wait(lock, [&] { return !taken_; });
      --waiting_;
    }
    taken_ = true;
  }
  void give() {
    std::unique_lock lock(mutex_);
    taken_ = false;
    if (waiting_ == 0) return;
    lock.unlock();
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
  int waiting_ = 0;
};

class TurnHold {
 public:
  explicit TurnHold(Turn& turn) : turn_(turn) { turn_.take(); }
  ~TurnHold() { turn_.give(); }
  TurnHold(const TurnHold&) = delete;
  TurnHold& operator=(const TurnHold&) = delete;

 private:
  Turn& turn_;
};

}  // namespace

// Set once a serial queue's loop has ended and its worker has let go of the queue's state.
struct LoopEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;

  void signal() {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended; });
  }
};

struct DispatchQueue::Impl {
  std::string label;
  bool isMain = false;
  // Held by whoever runs the queue's work: its thread for each item, or a sync caller. A sync onto
  // an idle serial queue then takes the queue on the caller's thread, without the two thread
  // switches of handing it over.
  Turn running;
  // Items posted through the queue (work and sync gates) that have not finished, plus syncs that
  // run on their caller's thread: zero means idle.
  std::atomic<std::size_t> busy{0};
  // Set once the io_context is handed out: handlers posted to it directly do not take `running`,
  // so every sync goes through the queue's thread. Handlers that go through executor() take it.
  std::atomic<bool> rawHandlers{false};
  // After the members above: items it destroys unrun still count themselves out of `busy`.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // The worker thread that runs the queue (serial queues), and the signal that its loop has ended
  // and let go of the queue.
  std::thread::id threadId;
  std::shared_ptr<struct LoopEnd> loopEnd;
  std::atomic<DispatchQueue*> owner{nullptr};
  std::atomic<bool> shuttingDown{false};
  // Work posted with async/after carries the epoch of its posting; resetForTesting moves it on so
  // that older work is dropped.
  std::atomic<std::uint64_t> epoch{0};
};

namespace {

using Impl = DispatchQueue::Impl;

// A queue this thread holds through sync, with the work kept for when the sync lets go of it.
struct Held {
  Impl* impl;
  std::vector<DispatchQueue::Work>* afterSync;
  std::vector<DispatchQueue::Work>* beforeEnd;  // run holding the queue, after the sync's work
};

// Runs the sync's `work` on this thread, which holds `impl`, then the work kept for the end of the
// hold (which may keep more).
void runHeld(Impl& impl, const DispatchQueue::Work& work, std::vector<DispatchQueue::Work>& afterSync);

// The queue whose thread this is (serial queues) and the queues this thread holds through sync, the
// innermost last. The main thread's own queue is found through isMainThread().
thread_local Impl* tlOwnQueue = nullptr;
thread_local std::vector<Held> tlHeld;
// Depth of main-queue work running on this thread: the loop must not be re-entered from it.
thread_local int tlMainDepth = 0;
// The queue whose item (or held handler) this thread is running, holding the queue's lock.
thread_local Impl* tlRunning = nullptr;

// Marks this thread as running an item of `impl` (with its lock held) for the scope.
class RunningMark {
 public:
  explicit RunningMark(Impl* impl) : before_(std::exchange(tlRunning, impl)), main_(impl->isMain) {
    if (main_) ++tlMainDepth;
  }
  ~RunningMark() {
    if (main_) --tlMainDepth;
    tlRunning = before_;
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  Impl* before_;
  bool main_;
};

bool isMainThread() { return gettid() == getpid(); }

Impl& mainImpl();

Impl* currentImpl() {
  if (!tlHeld.empty()) return tlHeld.back().impl;
  if (tlOwnQueue) return tlOwnQueue;
  if (isMainThread()) return &mainImpl();
  return nullptr;
}

bool holds(const Impl* impl) {
  if (tlOwnQueue == impl) return true;
  for (const Held& held : tlHeld) {
    if (held.impl == impl) return true;
  }
  return impl->isMain && isMainThread();
}

template <typename F>
void runGuarded(const Impl& impl, const F& work) {
  // One failing item must not take the queue, and every later item, down with it.
  try {
    work();
  } catch (const std::exception& e) {
    systemLog("dispatch: work on queue '" + impl.label + "' threw: " + e.what());
  } catch (...) {
    systemLog("dispatch: work on queue '" + impl.label + "' threw");
  }
}

// Counts an item from its posting until it has run, or until asio destroys it unrun (a queue torn
// down), so `busy` never stays up for an item that will not come.
class BusyMark {
 public:
  explicit BusyMark(Impl* impl) : impl_(impl) { impl_->busy.fetch_add(1); }
  BusyMark(BusyMark&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  BusyMark& operator=(BusyMark&&) = delete;
  ~BusyMark() {
    if (impl_) impl_->busy.fetch_sub(1);
  }

 private:
  Impl* impl_;
};

// Wakes the main queue's driver, if one owns the main thread (defined with the main queue below).
void wakeDriver(const Impl& impl);

// Takes its own reference: asio signals the queue's thread after the item is in, and that thread
// may by then have run the item, released the queue and be tearing the io_context down.
void postTo(std::shared_ptr<Impl> impl, DispatchQueue::Work work, std::uint64_t epoch) {
  if (!work || impl->shuttingDown.load()) return;
  asio::post(impl->io, [impl = impl.get(), work = std::move(work), epoch, mark = BusyMark(impl.get())] {
    if (impl->epoch.load() != epoch) return;
    TurnHold hold(impl->running);
    RunningMark running(impl);
    runGuarded(*impl, work);
  });
  wakeDriver(*impl);
}

void nameThread(const std::string& label) {
  // Linux keeps 15 characters; the end of a reverse-DNS label says the most.
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

struct MainHolder {
  std::shared_ptr<Impl> impl;
  std::shared_ptr<DispatchQueue> queue;
  std::atomic<bool> stopRequested{false};
  // The driver is read on every post to the main queue: the flag spares the lock without one.
  std::atomic<bool> hasDriver{false};
  std::mutex driverMutex;
  std::shared_ptr<const MainQueue::Driver> driver;

  std::shared_ptr<const MainQueue::Driver> currentDriver() {
    if (!hasDriver.load()) return nullptr;
    std::lock_guard lock(driverMutex);
    return driver;
  }

  MainHolder() : impl(std::make_shared<Impl>()) {
    impl->label = "main";
    impl->isMain = true;
    queue = std::make_shared<DispatchQueue>(impl);
  }
};

// Never destroyed: work on other threads may still post to the main queue while statics go away.
MainHolder& mainHolder() {
  static MainHolder* holder = new MainHolder;
  return *holder;
}

Impl& mainImpl() { return *mainHolder().impl; }

void wakeDriver(const Impl& impl) {
  if (!impl.isMain) return;
  if (auto d = mainHolder().currentDriver(); d && d->wake) d->wake();
}

// Threads for serial queues. A queue's thread is a worker that runs the queue's loop; once the queue
// is gone the worker parks for a while, and the next queue made takes it instead of starting a
// thread. Starting and ending a thread cost far more than its work where queues live briefly (a
// connection's queue made for one exchange and released at the next reset): the stack mapped and
// touched again, and unmapped at the end, which stops every processor the process runs on.
class WorkerPool {
 public:
  using Job = std::function<void()>;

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

  // Runs `job` on a parked worker, or on a new thread when none is parked; returns that thread.
  // `then` runs on that thread after `job`, once the worker is parked again (or about to end): whoever
  // waits for it finds the thread free for the next queue made.
  std::thread::id run(Job job, Job then) {
    {
      std::lock_guard lock(mutex_);
      if (!parked_.empty()) {
        Worker* worker = parked_.back();
        parked_.pop_back();
        worker->job = std::move(job);
        worker->then = std::move(then);
        // Under the lock: the worker cannot leave (and take its state with it) before this returns.
        worker->wake.notify_one();
        return worker->id;
      }
    }
    std::thread thread(
        [this, job = std::move(job), then = std::move(then)]() mutable { work(std::move(job), std::move(then)); });
    const std::thread::id id = thread.get_id();
    thread.detach();
    return id;
  }

  std::size_t parkedCount() {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }

  void setIdleTime(std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    idleTime_ = idle;
    for (Worker* worker : parked_) worker->wake.notify_one();
  }

 private:
  // At most this many wait for a queue; the rest end at once.
  static constexpr std::size_t kMaxParked = 4;

  struct Worker {
    std::thread::id id = std::this_thread::get_id();
    Job job;
    Job then;
    std::condition_variable wake;
  };

  void work(Job job, Job then) {
    Worker self;
    self.job = std::move(job);
    self.then = std::move(then);
    for (;;) {
      self.job();
      self.job = nullptr;
      // Taken before the worker is seen parked: a queue made from now on may give it new ones.
      Job done = std::move(self.then);
      self.then = nullptr;
      std::unique_lock lock(mutex_);
      const bool park = parked_.size() < kMaxParked;
      if (park) parked_.push_back(&self);
      lock.unlock();
      if (done) done();
      if (!park) return;
      lock.lock();
      // Parked for the idle time without a job, the thread ends. A wake-up without one (a new idle
      // time set) starts the wait again.
      while (!self.job) {
        if (self.wake.wait_for(lock, idleTime_) == std::cv_status::timeout && !self.job) {
          std::erase(parked_, &self);
          return;
        }
      }
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> parked_;
  std::chrono::milliseconds idleTime_{10'000};
};

}  // namespace

std::size_t parkedWorkersForTesting() { return WorkerPool::shared().parkedCount(); }
void setWorkerIdleTimeForTesting(std::chrono::milliseconds idle) { WorkerPool::shared().setIdleTime(idle); }

// ---------------------------------------------------------------------------------------------
// DispatchQueue

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
  auto impl = std::make_shared<Impl>();
  impl->label = std::move(label);
  impl->keepRunning.emplace(asio::make_work_guard(impl->io));
  auto queue = std::make_shared<DispatchQueue>(impl);
  impl->loopEnd = std::make_shared<LoopEnd>();
  // The worker keeps the state alive while the loop runs, so a queue released on its own thread can
  // finish there; it lets go of it, and parks, before the loop's end is signalled, so a queue made
  // after the release takes that thread.
  impl->threadId = WorkerPool::shared().run(
      [impl]() mutable {
        tlOwnQueue = impl.get();
        nameThread(impl->label);
        impl->io.run();
        tlOwnQueue = nullptr;
        impl.reset();
      },
      [end = impl->loopEnd] { end->signal(); });
  return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainHolder().queue; }

DispatchQueue* DispatchQueue::current() {
  Impl* impl = currentImpl();
  return impl ? impl->owner.load() : nullptr;
}

std::shared_ptr<DispatchQueue> DispatchQueue::currentShared() {
  DispatchQueue* queue = current();
  return queue ? queue->weak_from_this().lock() : nullptr;
}

DispatchQueue::DispatchQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner.store(this); }

DispatchQueue::~DispatchQueue() {
  impl_->owner.store(nullptr);
  impl_->shuttingDown.store(true);
  if (impl_->isMain) return;
  // Runs after the work already posted; stopping (not just releasing the guard) means asio objects
  // with operations still outstanding cannot keep the thread alive.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->keepRunning.reset();
    impl->io.stop();
  });
  // Released on its own thread, the loop ends once the current item returns; elsewhere, wait for it.
  if (impl_->threadId != std::this_thread::get_id()) impl_->loopEnd->wait();
}

const std::string& DispatchQueue::label() const { return impl_->label; }
bool DispatchQueue::isMain() const { return impl_->isMain; }
bool DispatchQueue::isCurrent() const { return currentImpl() == impl_.get(); }

void DispatchQueue::async(Work work) { postTo(impl_, std::move(work), impl_->epoch.load()); }

SyncResult DispatchQueue::sync(const Work& work) {
  if (holds(impl_.get())) {
    systemLog("dispatch: " + std::string(describe(SyncResult::Refused)) + " '" + impl_->label + "'");
    return SyncResult::Refused;
  }
  if (impl_->shuttingDown.load()) return SyncResult::ShutDown;
  std::shared_ptr<Impl> impl = impl_;  // see postTo

  // An idle serial queue is taken on the spot: nothing posted before this call is left to run
  // first, and work posted from now on waits for `running`. The main queue keeps its rule that a
  // sync from another thread runs when the main loop turns.
  if (!impl->isMain && !impl->rawHandlers.load()) {
    BusyMark mark(impl.get());
    if (impl->busy.load() == 1) {
      std::vector<Work> afterSync;
      {
        TurnHold hold(impl->running);
        runHeld(*impl, work, afterSync);
      }
      for (const Work& later : afterSync) runGuarded(*impl, later);
      return SyncResult::Ok;
    }
  }

  // The queue runs a gate item that takes the turn and hands it to the caller, who runs `work` on its
  // own thread and gives the turn back; the queue's thread goes on meanwhile, and its next item
  // waits for the turn.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    enum { Waiting, Entered, Dropped } state = Waiting;
  };
  // Marks the gate dropped if the gate item is destroyed without running (a queue torn down).
  struct DropSignal {
    std::shared_ptr<Gate> gate;
    explicit DropSignal(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    DropSignal(const DropSignal&) = delete;
    DropSignal& operator=(const DropSignal&) = delete;
    ~DropSignal() {
      std::lock_guard lock(gate->mutex);
      if (gate->state == Gate::Waiting) {
        gate->state = Gate::Dropped;
        gate->changed.notify_all();
      }
    }
  };
  auto gate = std::make_shared<Gate>();
  auto signal = std::make_shared<DropSignal>(gate);
  asio::post(impl->io, [impl = impl.get(), gate, signal = std::move(signal), mark = BusyMark(impl.get())] {
    impl->running.take();
    std::lock_guard lock(gate->mutex);
    gate->state = Gate::Entered;
    gate->changed.notify_all();
  });
  wakeDriver(*impl);

  {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->state != Gate::Waiting; });
    if (gate->state == Gate::Dropped) return SyncResult::ShutDown;
  }
  std::vector<Work> afterSync;
  if (impl->isMain) ++tlMainDepth;
  runHeld(*impl, work, afterSync);
  if (impl->isMain) --tlMainDepth;
  impl->running.give();
  for (const Work& later : afterSync) runGuarded(*impl, later);
  return SyncResult::Ok;
}

void DispatchQueue::after(Clock::Duration delay, Work work) {
  if (!work) return;
  const std::uint64_t epoch = impl_->epoch.load();
  if (delay <= Clock::Duration::zero()) {
    postTo(impl_, std::move(work), epoch);
    return;
  }
  auto clock = currentClock();
  // Weak: a delay must not keep a released queue alive until it falls due.
  std::weak_ptr<Impl> weak = impl_;
  clock->schedule(clock->now() + delay, [weak, work = std::move(work), epoch]() mutable {
    if (auto impl = weak.lock()) postTo(impl, std::move(work), epoch);
  });
}

asio::io_context& DispatchQueue::ioContext() {
  impl_->rawHandlers.store(true);
  return impl_->io;
}

namespace {

void runHeld(Impl& impl, const DispatchQueue::Work& work, std::vector<DispatchQueue::Work>& afterSync) {
  std::vector<DispatchQueue::Work> beforeEnd;
  tlHeld.push_back({&impl, &afterSync, &beforeEnd});
  runGuarded(impl, work);
  // Kept work may keep more: taken in rounds, in order.
  while (!beforeEnd.empty()) {
    std::vector<DispatchQueue::Work> round;
    round.swap(beforeEnd);
    for (const auto& kept : round) runGuarded(impl, kept);
  }
  tlHeld.pop_back();
}

}  // namespace

bool QueueExecutor::beforeSyncEnds(std::function<void()> work) const {
  for (auto held = tlHeld.rbegin(); held != tlHeld.rend(); ++held) {
    if (held->impl != queue_) continue;
    held->beforeEnd->push_back(std::move(work));
    return true;
  }
  return false;
}

bool DispatchQueue::deferUntilSyncEnds(Work work) {
  for (auto held = tlHeld.rbegin(); held != tlHeld.rend(); ++held) {
    if (held->impl != impl_.get()) continue;
    held->afterSync->push_back(std::move(work));
    return true;
  }
  return false;
}

QueueExecutor DispatchQueue::executor() { return QueueExecutor(*impl_, impl_->io); }

void runHoldingQueue(DispatchQueue::Impl& queue, void (*call)(void*), void* arg) {
  const auto run = [&] { call(arg); };
  if (tlRunning == &queue ||
      std::any_of(tlHeld.begin(), tlHeld.end(), [&](const Held& held) { return held.impl == &queue; })) {
    runGuarded(queue, run);
    return;
  }
  TurnHold hold(queue.running);
  RunningMark mark(&queue);
  runGuarded(queue, run);
}

// ---------------------------------------------------------------------------------------------
// MainQueue

namespace {

bool mayRunMainLoop(const char* what) {
  if (!isMainThread()) {
    systemLog(std::string("dispatch: MainQueue::") + what + " called off the main thread; ignored");
    return false;
  }
  if (tlMainDepth > 0 || !tlHeld.empty()) {
    // Running the loop from inside main-queue work would run other items in the middle of it.
    systemLog(std::string("dispatch: MainQueue::") + what + " called from main-queue work; ignored");
    return false;
  }
  return true;
}

}  // namespace

void MainQueue::setDriver(std::optional<Driver> driver) {
  MainHolder& holder = mainHolder();
  std::lock_guard lock(holder.driverMutex);
  holder.driver = driver ? std::make_shared<const Driver>(std::move(*driver)) : nullptr;
  holder.hasDriver.store(holder.driver != nullptr);
}

bool MainQueue::hasDriver() { return mainHolder().hasDriver.load(); }

void MainQueue::run() {
  if (!mayRunMainLoop("run")) return;
  MainHolder& holder = mainHolder();
  if (auto d = holder.currentDriver()) {
    // Work posted before the loop started has woken nobody yet.
    runUntilIdle();
    while (!holder.stopRequested.load()) d->iterate(std::chrono::milliseconds(-1));
    holder.stopRequested.store(false);
    return;
  }
  asio::io_context& io = holder.impl->io;
  auto keep = asio::make_work_guard(io);
  // A stop() that came first is kept for this run, so a stop racing the start is not lost.
  while (!holder.stopRequested.load()) {
    io.restart();
    io.run();
  }
  holder.stopRequested.store(false);
}

void MainQueue::stop() {
  MainHolder& holder = mainHolder();
  holder.stopRequested.store(true);
  // Stopped from inside the loop: io.stop() from here could land between run()'s check of the flag
  // and its restart(), which would clear it and leave the loop running.
  asio::post(holder.impl->io, [impl = holder.impl.get()] { impl->io.stop(); });
  wakeDriver(*holder.impl);
}

std::size_t MainQueue::runUntilIdle() {
  if (!mayRunMainLoop("runUntilIdle")) return 0;
  asio::io_context& io = mainImpl().io;
  std::size_t total = 0;
  for (;;) {
    io.restart();
    std::size_t ran = io.poll();
    total += ran;
    if (ran == 0) return total;
  }
}

constexpr std::chrono::milliseconds kRunUntilSlice{2};

bool MainQueue::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  if (!mayRunMainLoop("runUntil")) return predicate();
  asio::io_context& io = mainImpl().io;
  // Real time on purpose: the time-out bounds how long a test waits, whatever the installed clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto keep = asio::make_work_guard(io);
  const auto driver = mainHolder().currentDriver();
  for (;;) {
    if (predicate()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (driver) {
      // The driver's loop runs main-queue work when woken, and its own events besides.
      io.restart();
      io.poll();
      if (predicate()) return true;
      driver->iterate(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(deadline - now, kRunUntilSlice)));
      continue;
    }
    io.restart();
    // Short slices: the predicate may turn true on another thread without posting anything here.
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kRunUntilSlice));
  }
}

void MainQueue::resetForTesting() {
  if (!mayRunMainLoop("resetForTesting")) return;
  Impl& impl = mainImpl();
  impl.epoch.fetch_add(1);
  mainHolder().stopRequested.store(false);
  // Drain the dropped items now so they release what they hold.
  runUntilIdle();
}

}  // namespace platform
