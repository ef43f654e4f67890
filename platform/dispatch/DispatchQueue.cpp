#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/DispatchTesting.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/QueueCore.h"
#include "platform/dispatch/WorkerPool.h"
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

namespace dispatch_detail {
namespace {

// Where the calling thread stands among the queues. Nothing in it is freed by a destructor: heap
// memory that only a thread's own storage reaches can be reported as leaked at exit when the leak
// checker skips that thread (platform/sync/KeptPool.h), and glibc allocates the record that runs a
// thread_local's destructor.
struct ThreadPlace {
  Impl* own = nullptr;  // the serial queue whose worker this thread is, while its loop runs
  int mainItems = 0;    // main-queue items running on this thread (the main thread)
  // The queues whose syncs wait, directly or through a chain of syncs, for the sync this thread is
  // running: a sync onto one of them could never run. The running sync item's chain, or none.
  const std::vector<const Impl*>* waiting = nullptr;
};
thread_local ThreadPlace tlPlace;

Impl* currentImpl() {
  if (tlPlace.own) return tlPlace.own;
  if (isMainThread()) return &mainImpl();
  return nullptr;
}

// Whether a sync onto `impl` from this thread would wait for this very thread.
bool holds(const Impl& impl) {
  if (currentImpl() == &impl) return true;
  const auto* waiting = tlPlace.waiting;
  return waiting && std::find(waiting->begin(), waiting->end(), &impl) != waiting->end();
}

template <typename F>
void runItem(Impl& impl, F&& work) {
  if (impl.isMain) ++tlPlace.mainItems;
  // One failing item must not take the queue, and every later item, down with it.
  try {
    work();
  } catch (...) {
    reportThrown(impl);
  }
  if (impl.isMain) --tlPlace.mainItems;
}

}  // namespace

// What a sync's caller waits for: its work run, or dropped unrun.
struct SyncWait {
  enum class State { Waiting, Running, Ran, Dropped };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Waiting;

  // The item is about to run the work: false when it was dropped first, and its caller has gone.
  bool start() {
    std::lock_guard lock(mutex);
    if (state != State::Waiting) return false;
    state = State::Running;
    return true;
  }
  void ran() { settleFrom(State::Running, State::Ran); }
  void drop() { settleFrom(State::Waiting, State::Dropped); }
  State wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return state == State::Ran || state == State::Dropped; });
    return state;
  }

 private:
  void settleFrom(State from, State to) {
    std::lock_guard lock(mutex);
    if (state != from) return;
    state = to;
    changed.notify_all();
  }
};

namespace {

// A sync's work as an item of the queue. It runs with the caller's chain of waiting queues as this
// thread's, and settles the wait when it has run. A serial queue's item holds its queue until it
// has run, as every posted item does. Destroyed unrun or run after its wait was dropped (the main
// queue's end), it leaves the work alone: the caller has been answered ShutDown and its work is
// gone.
class SyncItem {
 public:
  SyncItem(Impl& impl, std::shared_ptr<DispatchQueue> queue, const DispatchQueue::Work& work,
           std::shared_ptr<SyncWait> wait, std::vector<const Impl*> chain)
      : impl_(&impl), queue_(std::move(queue)), work_(&work), wait_(std::move(wait)), chain_(std::move(chain)) {}
  SyncItem(SyncItem&&) noexcept = default;
  SyncItem(const SyncItem&) = delete;
  SyncItem& operator=(const SyncItem&) = delete;
  SyncItem& operator=(SyncItem&&) = delete;
  ~SyncItem() {
    if (wait_) wait_->drop();
  }

  void operator()() {
    auto wait = std::exchange(wait_, nullptr);
    if (!wait->start()) return;
    const auto* outer = std::exchange(tlPlace.waiting, &chain_);
    runItem(*impl_, *work_);
    tlPlace.waiting = outer;
    wait->ran();
  }

 private:
  Impl* impl_;
  std::shared_ptr<DispatchQueue> queue_;  // null for the main queue, which never goes
  const DispatchQueue::Work* work_;       // the caller's: it waits until this has run or is dropped
  std::shared_ptr<SyncWait> wait_;
  std::vector<const Impl*> chain_;
};

void nameThread(const std::string& label) {
  // Linux keeps 15 characters; the end of a reverse-DNS label says the most.
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

int mainItemDepth() { return tlPlace.mainItems; }

void reportThrown(const Impl& impl) {
  try {
    throw;
  } catch (const std::exception& e) {
    systemLog("dispatch: work on queue '" + impl.label + "' threw: " + e.what());
  } catch (...) {
    systemLog("dispatch: work on queue '" + impl.label + "' threw");
  }
}

void shutDownMain(Impl& impl) {
  std::vector<std::shared_ptr<SyncWait>> waiting;
  {
    std::lock_guard lock(impl.endMutex);
    impl.shuttingDown.store(true);
    waiting.swap(impl.waitingSyncs);
  }
  for (auto& wait : waiting) wait->drop();
}

void reopenMain(Impl& impl) {
  std::lock_guard lock(impl.endMutex);
  impl.shuttingDown.store(false);
}

}  // namespace dispatch_detail

using namespace dispatch_detail;

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
  auto impl = std::make_shared<Impl>();
  impl->label = std::move(label);
  impl->keepRunning.emplace(asio::make_work_guard(impl->io));
  // The references handed out drop the queue through drop(); the object itself is destroyed by the
  // worker once the loop has ended, so current() stays valid through all of the queue's work.
  auto* queue = new DispatchQueue(impl);
  std::shared_ptr<DispatchQueue> shared(queue, &DispatchQueue::drop);
  impl->hasThread = runOnWorker([impl, queue]() mutable {
    tlPlace.own = impl.get();
    nameThread(impl->label);
    // Only the drop's last item ends the loop for good: the context stopped by anyone else goes on.
    do {
      impl->io.restart();
      turnCatching(*impl, [&] { return impl->io.run(); });
    } while (!impl->ended.load());
    tlPlace.own = nullptr;
    delete queue;
    // Let go before the worker parks: the context goes now, with any handler left on it.
    impl.reset();
  });
  if (!impl->hasThread) {
    systemLog("dispatch: queue '" + impl->label + "' has no thread: its work is dropped, its syncs return ShutDown");
    impl->shuttingDown.store(true);
  }
  return shared;
}

void DispatchQueue::drop(DispatchQueue* queue) {
  // Held here: once the last item is in, the worker may end the loop and destroy the queue, and
  // asio still signals that thread after the item is in.
  const std::shared_ptr<Impl> impl = queue->impl_;
  impl->shuttingDown.store(true);
  if (!impl->hasThread) {
    delete queue;
    return;
  }
  // Runs after the work already posted (which held the queue, so there is none behind it but
  // handlers of asio objects); stopping (not just releasing the guard) means such objects with
  // operations still outstanding cannot keep the thread alive. Nothing waits for it here.
  asio::post(impl->io, [raw = impl.get()] {
    raw->ended.store(true);
    raw->keepRunning.reset();
    raw->io.stop();
  });
}

std::shared_ptr<DispatchQueue> DispatchQueue::alive() {
  // A queue whose last reference has gone (reached through current() from a handler of its
  // context) has none to give.
  return weak_from_this().lock();
}

DispatchQueue* DispatchQueue::current() {
  Impl* impl = currentImpl();
  return impl ? impl->owner.load() : nullptr;
}

std::shared_ptr<DispatchQueue> DispatchQueue::currentShared() {
  DispatchQueue* queue = current();
  return queue ? queue->weak_from_this().lock() : nullptr;
}

DispatchQueue::DispatchQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner.store(this); }

// The work is over by now (the worker's loop has ended, or the queue never had a thread).
DispatchQueue::~DispatchQueue() = default;

const std::string& DispatchQueue::label() const { return impl_->label; }
bool DispatchQueue::isMain() const { return impl_->isMain; }
bool DispatchQueue::isCurrent() const { return currentImpl() == impl_.get(); }

void DispatchQueue::post(Work work, std::uint64_t epoch) {
  if (!work || impl_->shuttingDown.load()) return;
  Impl& impl = *impl_;
  if (impl.isMain) {
    asio::post(impl.io, [impl = &impl, work = std::move(work), epoch]() mutable {
      if (impl->epoch.load() == epoch) runItem(*impl, work);
    });
    wakeDriver(impl);
    return;
  }
  // The item holds the queue until it has run; the poster holds it too while asio signals the
  // queue's thread, which may by then have run the item and let the queue go.
  const std::shared_ptr<DispatchQueue> self = alive();
  if (!self) return;
  asio::post(impl.io, [self, work = std::move(work)]() mutable { runItem(*self->impl_, work); });
}

void DispatchQueue::async(Work work) { post(std::move(work), impl_->epoch.load()); }

SyncResult DispatchQueue::sync(const Work& work) {
  if (holds(*impl_)) {
    systemLog("dispatch: " + std::string(describe(SyncResult::Refused)) + " '" + impl_->label + "'");
    return SyncResult::Refused;
  }
  // Held through the wait, for the count after it: the work may drop the queue's last reference,
  // and the queue then goes as soon as the item has run.
  const std::shared_ptr<Impl> impl = impl_;
  auto wait = std::make_shared<SyncWait>();
  {
    // While the work runs, this thread waits: its own queue joins the queues that wait for it.
    std::vector<const Impl*> chain;
    if (tlPlace.waiting) chain = *tlPlace.waiting;
    if (const Impl* own = currentImpl()) chain.push_back(own);
    if (impl->isMain) {
      // Posted under the end's lock: the app's end answers every sync it finds waiting.
      std::lock_guard lock(impl->endMutex);
      if (impl->shuttingDown.load()) return SyncResult::ShutDown;
      impl->waitingSyncs.push_back(wait);
      asio::post(impl->io, SyncItem(*impl, nullptr, work, wait, std::move(chain)));
    } else {
      if (impl->shuttingDown.load()) return SyncResult::ShutDown;
      // The item holds the queue until it has run, as async's items do.
      std::shared_ptr<DispatchQueue> self = alive();
      if (!self) return SyncResult::ShutDown;
      asio::post(impl->io, SyncItem(*impl, std::move(self), work, wait, std::move(chain)));
    }
    wakeDriver(*impl);
  }
  impl->syncsWaiting.fetch_add(1);
  const SyncWait::State state = wait->wait();
  impl->syncsWaiting.fetch_sub(1);
  if (impl->isMain) {
    std::lock_guard lock(impl->endMutex);
    std::erase(impl->waitingSyncs, wait);
  }
  return state == SyncWait::State::Ran ? SyncResult::Ok : SyncResult::ShutDown;
}

void DispatchQueue::after(Clock::Duration delay, Work work) {
  if (!work) return;
  const std::uint64_t epoch = impl_->epoch.load();
  if (delay <= Clock::Duration::zero()) {
    post(std::move(work), epoch);
    return;
  }
  auto clock = currentClock();
  // Weak: a delay must not keep a released queue alive until it falls due.
  std::weak_ptr<DispatchQueue> weak = weak_from_this();
  clock->schedule(clock->now() + delay, [weak, work = std::move(work), epoch]() mutable {
    if (auto queue = weak.lock()) queue->post(std::move(work), epoch);
  });
}

void DispatchQueue::runAsItem(const Work& work) { runItem(*impl_, work); }

asio::io_context& DispatchQueue::ioContext() { return impl_->io; }

std::size_t waitingSyncsForTesting(const DispatchQueue& queue) { return queue.impl_->syncsWaiting.load(); }

}  // namespace platform
