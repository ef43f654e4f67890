#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/log/SystemLog.h"
#include "tests/support/Bounded.h"
#include "tests/support/LeakReport.h"

namespace kuile::test {
namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::MainQueue;
using platform::SyncResult;

class DispatchQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { MainQueue::resetForTesting(); }
  void TearDown() override { MainQueue::resetForTesting(); }
};

// The kernel's number of the queue's own thread and the name it carries, asked on that thread.
struct QueueThread {
  pid_t tid = 0;
  std::string name;
  DispatchQueue* current = nullptr;
};

QueueThread threadOf(DispatchQueue& queue) {
  std::promise<QueueThread> seen;
  queue.async([&] {
    QueueThread t;
    t.tid = ::gettid();
    std::ifstream("/proc/self/task/" + std::to_string(t.tid) + "/comm") >> t.name;
    t.current = DispatchQueue::current();
    seen.set_value(t);
  });
  return seen.get_future().get();
}

bool waitForParked(std::size_t count) {
  for (int i = 0; i < 5000; ++i) {
    if (platform::parkedWorkersForTesting() == count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Whether `tid` is the thread of a worker that waits for a queue, once it parks (false after a
// second).
bool waitsForAQueue(pid_t tid) {
  for (int i = 0; i < 1000; ++i) {
    const auto parked = platform::parkedWorkerThreadsForTesting();
    if (std::find(parked.begin(), parked.end(), tid) != parked.end()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Lets the workers that wait end, so that a released queue's thread finds room (at most 4 wait).
bool noWorkerWaits() {
  platform::setWorkerIdleTimeForTesting(1ms);
  const bool none = waitForParked(0);
  platform::setWorkerIdleTimeForTesting(10s);
  return none;
}

// Makes a queue, lets `release` drop it, and makes the next queue with `next`: whether that one
// runs on the released queue's thread. Queues that other tests of the process dropped earlier may
// park their threads at any moment (a drop waits for nothing), and the last to park serves first:
// a try where another thread took the place is made again. A pool that never hands threads on
// fails every try.
bool nextQueueRunsOnTheReleasedThread(const std::function<void(std::shared_ptr<DispatchQueue>)>& release,
                                      const std::function<pid_t()>& next) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!noWorkerWaits()) continue;
    auto queue = DispatchQueue::create("released");
    const pid_t released = threadOf(*queue).tid;
    release(std::move(queue));
    if (!waitsForAQueue(released)) continue;
    if (next() == released) return true;
  }
  return false;
}

TEST_F(DispatchQueueTest, CurrentNamesTheQueueInAsyncSyncAndOnTheMainThread) {
  auto queue = DispatchQueue::create("q");
  EXPECT_EQ(DispatchQueue::current(), DispatchQueue::main().get());  // tests run on the main thread
  EXPECT_TRUE(DispatchQueue::main()->isCurrent());

  DispatchQueue* inAsync = nullptr;
  queue->async([&] { inAsync = DispatchQueue::current(); });
  DispatchQueue* inSync = nullptr;
  std::thread::id syncThread;
  ASSERT_EQ(queue->sync([&] {
    inSync = DispatchQueue::current();
    syncThread = std::this_thread::get_id();
  }),
            SyncResult::Ok);
  EXPECT_EQ(inAsync, queue.get());
  EXPECT_EQ(inSync, queue.get());
  EXPECT_NE(syncThread, std::this_thread::get_id());  // sync runs on the queue's thread
  EXPECT_TRUE(DispatchQueue::main()->isCurrent());

  DispatchQueue* onPlainThread = queue.get();
  std::thread([&] { onPlainThread = DispatchQueue::current(); }).join();
  EXPECT_EQ(onPlainThread, nullptr);
}

// Work that took current() and goes on after another thread dropped the queue's last reference
// still has the queue: as an item posted with async or after (which holds the queue until it has
// run) and as a handler of the queue's context (the queue is freed by its thread once its loop
// ends). In the items currentShared() is the queue too, and what they post on it runs.
TEST_F(DispatchQueueTest, WorkRunningWhenItsQueueIsDroppedStillHasItsQueue) {
  EndProcessUnlessDoneWithin bound(60s, "WorkRunningWhenItsQueueIsDroppedStillHasItsQueue");
  platform::ScopedManualClock clock;
  enum class Kind { Async, After, Handler };
  for (const Kind kind : {Kind::Async, Kind::After, Kind::Handler}) {
    SCOPED_TRACE(static_cast<int>(kind));
    struct Seen {
      Gate started, dropped;
      std::promise<std::string> label;
      std::promise<bool> shared;  // currentShared() was this queue
      std::promise<void> answered;
    };
    auto seen = std::make_shared<Seen>();
    auto probe = [seen, kind] {
      DispatchQueue* here = DispatchQueue::current();
      seen->started.open();
      if (!seen->dropped.wait(20s)) return;
      seen->label.set_value(here && here->isCurrent() ? here->label() : "not the queue");
      auto shared = DispatchQueue::currentShared();
      seen->shared.set_value(shared.get() == here);
      if (kind == Kind::Handler || !shared) return;  // no queue to answer on
      shared->async([seen] { seen->answered.set_value(); });
    };
    auto queue = DispatchQueue::create("kept to the end");
    switch (kind) {
      case Kind::Async: queue->async(probe); break;
      case Kind::After:
        queue->after(1s, probe);
        clock.advance(1s);
        break;
      case Kind::Handler: asio::post(queue->ioContext(), probe); break;
    }
    ASSERT_TRUE(seen->started.wait());
    queue.reset();  // the last of the test's references, while the work runs
    seen->dropped.open();
    auto label = seen->label.get_future();
    ASSERT_EQ(label.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(label.get(), "kept to the end");
    auto shared = seen->shared.get_future();
    ASSERT_EQ(shared.wait_for(20s), std::future_status::ready);
    if (kind == Kind::Handler) {
      // A handler does not hold the queue: once its last reference has gone there is none to give.
      EXPECT_FALSE(shared.get());
      continue;
    }
    EXPECT_TRUE(shared.get());
    EXPECT_EQ(seen->answered.get_future().wait_for(20s), std::future_status::ready);
  }
}

// Work that keeps asking for its queue while the last reference goes on another thread, over many
// rounds: every ask finds the queue, and every answer posted on it runs.
TEST_F(DispatchQueueTest, CurrentSharedFindsTheQueueWhileItIsDropped) {
  EndProcessUnlessDoneWithin bound(120s, "CurrentSharedFindsTheQueueWhileItIsDropped");
  constexpr int kRounds = 400;
  struct Round {
    std::atomic<bool> started{false}, dropped{false};
    std::atomic<int> missing{0}, asked{0}, answered{0};
    std::promise<void> done;
  };
  int missing = 0, unanswered = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto round = std::make_shared<Round>();
    auto queue = DispatchQueue::create("asked while dropped");
    queue->async([round] {
      round->started = true;
      // Asks until the drop has happened, and once more after it.
      for (bool last = false; !last;) {
        last = round->dropped.load();
        auto here = DispatchQueue::currentShared();
        ++round->asked;
        if (!here) {
          ++round->missing;
          continue;
        }
        here->async([round] { ++round->answered; });
        std::this_thread::yield();
      }
      // Posted behind every answer: the round is over when it runs.
      if (auto here = DispatchQueue::currentShared()) here->async([round] { round->done.set_value(); });
    });
    while (!round->started) std::this_thread::yield();
    queue.reset();
    round->dropped = true;
    ASSERT_EQ(round->done.get_future().wait_for(20s), std::future_status::ready) << "round " << r;
    missing += round->missing;
    unanswered += round->asked - round->missing - round->answered;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(unanswered, 0);
}

TEST_F(DispatchQueueTest, SyncWaitsForAsioHandlersRunningOnTheQueue) {
  auto queue = DispatchQueue::create("io held");
  std::mutex hold;
  std::unique_lock blocked(hold);
  std::atomic<bool> started{false}, finished{false};
  asio::post(queue->ioContext(), [&] {
    started = true;
    std::lock_guard wait(hold);
    finished = true;
  });
  for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(1ms);
  bool sawFinished = false;
  std::thread caller([&] { queue->sync([&] { sawFinished = finished; }); });
  std::this_thread::sleep_for(20ms);  // a sync that does not wait would run now
  blocked.unlock();
  caller.join();
  EXPECT_TRUE(sawFinished);
}

TEST_F(DispatchQueueTest, QueueReleasedByItsOwnWorkFinishesOnItsThread) {
  auto queue = DispatchQueue::create("self-release");
  std::atomic<bool> done{false};
  auto* raw = queue.get();
  raw->async([&, q = std::move(queue)]() mutable {
    q.reset();  // the last reference goes away on the queue's own thread
    done = true;
  });
  EXPECT_TRUE(MainQueue::runUntil([&] { return done.load(); }, 5s));
}

// Dropping the last reference of a queue in work its thread waits for would wait for that very
// thread: the queue ends on its own once the work returns.
TEST_F(DispatchQueueTest, TheLastReferenceDroppedInWorkTheQueuesThreadWaitsForDoesNotWait) {
  // Inside a sync onto the queue, with an item waiting behind the sync.
  EXPECT_TRUE(endsWithin(
      [] {
        auto queue = DispatchQueue::create("dropped inside its sync");
        std::atomic<bool> laterRan{false};
        auto* raw = queue.get();
        EXPECT_EQ(raw->sync([&] {
          raw->async([&] { laterRan = true; });
          queue.reset();
        }),
                  SyncResult::Ok);
        for (int i = 0; i < 5000 && !laterRan; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(laterRan);
      },
      10s));
  // The caller's own queue, dropped in the work of a sync the caller made onto another.
  EXPECT_TRUE(endsWithin(
      [] {
        auto caller = DispatchQueue::create("caller");
        auto other = DispatchQueue::create("other");
        std::promise<void> done;
        auto* raw = caller.get();
        raw->async([&, caller = std::move(caller)]() mutable {
          EXPECT_EQ(other->sync([&] { caller.reset(); }), SyncResult::Ok);
          done.set_value();
        });
        done.get_future().wait();
      },
      10s));
}

// Dropping a queue's last reference never waits, even where the queue's work waits for the one
// dropping it; the work posted before still runs.
TEST_F(DispatchQueueTest, DroppingTheLastReferenceNeverWaitsForTheQueuesWork) {
  // B's item syncs onto A after an item of A has started to drop B.
  EXPECT_TRUE(endsWithin(
      [] {
        auto a = DispatchQueue::create("a");
        auto b = DispatchQueue::create("b");
        auto dropping = std::make_shared<std::promise<void>>();
        auto bDone = std::make_shared<std::promise<SyncResult>>();
        b->async([a, dropping, bDone] {
          dropping->get_future().wait();
          bDone->set_value(a->sync([] {}));
        });
        a->async([b = std::move(b), dropping]() mutable {
          dropping->set_value();
          b.reset();
        });
        auto result = bDone->get_future();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), SyncResult::Ok);
      },
      20s));
  // An item of A drops B while B's item already waits in a sync onto A.
  EXPECT_TRUE(endsWithin(
      [] {
        auto a = DispatchQueue::create("a");
        auto b = DispatchQueue::create("b");
        auto bSyncing = std::make_shared<std::promise<void>>();
        auto bDone = std::make_shared<std::promise<SyncResult>>();
        a->async([bSyncing] { bSyncing->get_future().wait(); });
        b->async([a, bSyncing, bDone] {
          bSyncing->set_value();
          bDone->set_value(a->sync([] {}));
        });
        a->async([b = std::move(b)]() mutable { b.reset(); });
        auto result = bDone->get_future();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), SyncResult::Ok);
      },
      20s));
}

// Every piece of a queue's work fails as an item fails: a completion that throws is logged and the
// queue goes on, on a serial queue and on the main queue, whichever loop turns it.
TEST_F(DispatchQueueTest, ACompletionThatThrowsIsLoggedAndTheQueueGoesOn) {
  platform::SystemLogCapture log;
  auto queue = DispatchQueue::create("throwing completions");
  std::atomic<int> after{0};
  asio::post(queue->ioContext(), [] { throw std::runtime_error("serial boom"); });
  asio::post(queue->ioContext(), [&] { ++after; });
  EXPECT_EQ(queue->sync([] {}), SyncResult::Ok);
  EXPECT_EQ(after, 1);

  asio::post(DispatchQueue::main()->ioContext(), [] { throw std::runtime_error("main idle boom"); });
  asio::post(DispatchQueue::main()->ioContext(), [&] { ++after; });
  EXPECT_EQ(MainQueue::runUntilIdle(), 2u);
  asio::post(DispatchQueue::main()->ioContext(), [] { throw std::runtime_error("main until boom"); });
  asio::post(DispatchQueue::main()->ioContext(), [&] { ++after; });
  EXPECT_TRUE(MainQueue::runUntil([&] { return after == 3; }, 10s));
  asio::post(DispatchQueue::main()->ioContext(), [] { throw std::runtime_error("main run boom"); });
  DispatchQueue::main()->async([&] {
    ++after;
    MainQueue::stop();
  });
  MainQueue::run();
  EXPECT_EQ(after, 4);
  for (const char* line : {"'throwing completions' threw: serial boom", "'main' threw: main idle boom",
                           "'main' threw: main until boom", "'main' threw: main run boom"}) {
    EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
  }
}

// No thread to run on (the system's limit reached): the queue says so and drops its work, and
// making and releasing it returns.
TEST_F(DispatchQueueTest, AQueueWithoutAThreadReportsItInsteadOfWaiting) {
  platform::SystemLogCapture log;
  platform::setThreadStartFailureForTesting(true);
  bool ran = false;
  EXPECT_TRUE(endsWithin(
      [&] {
        auto queue = DispatchQueue::create("no thread");
        queue->async([&] { ran = true; });
        EXPECT_EQ(queue->sync([&] { ran = true; }), SyncResult::ShutDown);
      },
      10s));
  platform::setThreadStartFailureForTesting(false);
  EXPECT_FALSE(ran);
  EXPECT_NE(log.text().find("queue 'no thread' has no thread"), std::string::npos) << log.text();
  // Threads start again: so do queues.
  auto queue = DispatchQueue::create("thread again");
  EXPECT_EQ(queue->sync([] {}), SyncResult::Ok);
}

TEST_F(DispatchQueueTest, AfterOnASerialQueueWaitsForTheManualClock) {
  platform::ScopedManualClock clock;
  auto queue = DispatchQueue::create("delayed");
  std::vector<int> order;
  queue->after(3s, [&] { order.push_back(3); });
  queue->after(1s, [&] { order.push_back(1); });
  queue->after(0s, [&] { order.push_back(0); });  // no delay: posted at once
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{0}));

  clock.advance(2s);
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  clock.advance(1s);
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

TEST_F(DispatchQueueTest, TwentySecondDelayedCallOnTheMainQueueFiresOnlyAfterTheClockPassesIt) {
  platform::ScopedManualClock clock;
  int fired = 0;
  DispatchQueue::main()->after(20s, [&] { ++fired; });

  clock.advance(19s);
  MainQueue::runUntilIdle();
  EXPECT_EQ(fired, 0);
  clock.advance(999ms);
  MainQueue::runUntilIdle();
  EXPECT_EQ(fired, 0);
  clock.advance(2ms);
  EXPECT_EQ(fired, 0);  // due now, but it runs on the main queue, not inside advance
  EXPECT_EQ(MainQueue::runUntilIdle(), 1u);
  EXPECT_EQ(fired, 1);
  clock.advance(1h);
  MainQueue::runUntilIdle();
  EXPECT_EQ(fired, 1);
}

TEST_F(DispatchQueueTest, MainLoopIsWokenByWorkFromOtherThreads) {
  auto worker = DispatchQueue::create("worker");
  std::atomic<int> steps{0};
  // A chain that hops between the worker and the main queue.
  worker->async([&] {
    ++steps;
    DispatchQueue::main()->async([&] {
      EXPECT_TRUE(DispatchQueue::main()->isCurrent());
      ++steps;
      worker->async([&] {
        ++steps;
        DispatchQueue::main()->async([&] { ++steps; });
      });
    });
  });
  EXPECT_TRUE(MainQueue::runUntil([&] { return steps == 4; }, 10s));

  // A real-clock delay wakes the loop too.
  bool delayed = false;
  DispatchQueue::main()->after(5ms, [&] { delayed = true; });
  EXPECT_TRUE(MainQueue::runUntil([&] { return delayed; }, 10s));

  // Nothing to do: runUntil gives up after its (real) time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MainQueue::runUntil([] { return false; }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// A time-out longer than the clock counts (a caller's "for ever") waits until the predicate holds,
// here at its second look; one of nothing or below looks once.
TEST_F(DispatchQueueTest, RunUntilTakesATimeOutOfAnyLength) {
  for (const auto timeout : {std::chrono::milliseconds::max(), std::chrono::milliseconds(10'000'000'000'000)}) {
    int looks = 0;
    EXPECT_TRUE(MainQueue::runUntil([&] { return ++looks > 1; }, timeout)) << timeout.count();
  }
  for (const auto timeout : {std::chrono::milliseconds::min(), std::chrono::milliseconds(-1), 0ms}) {
    int looks = 0;
    EXPECT_FALSE(MainQueue::runUntil([&] { return ++looks > 1; }, timeout)) << timeout.count();
    EXPECT_EQ(looks, 1) << timeout.count();
  }
}

TEST_F(DispatchQueueTest, RunUntilIdleRunsWorkThatWorkPostsAndSyncFromAWorkerReachesMain) {
  int n = 0;
  DispatchQueue::main()->async([&] {
    ++n;
    DispatchQueue::main()->async([&] { ++n; });
  });
  EXPECT_EQ(MainQueue::runUntilIdle(), 2u);
  EXPECT_EQ(n, 2);

  // The loop cannot be re-entered from main-queue work.
  std::size_t nested = 99;
  DispatchQueue::main()->async([&] { nested = MainQueue::runUntilIdle(); });
  MainQueue::runUntilIdle();
  EXPECT_EQ(nested, 0u);

  // A worker's sync onto main runs while the main thread turns the loop.
  auto worker = DispatchQueue::create("worker");
  std::atomic<bool> synced{false};
  DispatchQueue* seen = nullptr;
  worker->async([&] {
    EXPECT_EQ(DispatchQueue::main()->sync([&] { seen = DispatchQueue::current(); }), SyncResult::Ok);
    synced = true;
  });
  EXPECT_TRUE(MainQueue::runUntil([&] { return synced.load(); }, 10s));
  EXPECT_EQ(seen, DispatchQueue::main().get());
}

TEST_F(DispatchQueueTest, RunReturnsOnStopFromAnotherThread) {
  auto worker = DispatchQueue::create("stopper");
  bool ranOnMain = false;
  worker->async([&] {
    DispatchQueue::main()->async([&] { ranOnMain = true; });
    MainQueue::stop();
  });
  MainQueue::run();  // returns once stop() is called; the test would hang otherwise
  MainQueue::runUntilIdle();
  EXPECT_TRUE(ranOnMain);
}

TEST_F(DispatchQueueTest, ThrowingWorkIsLoggedAndTheQueueGoesOn) {
  platform::SystemLogCapture log;
  auto queue = DispatchQueue::create("throwing");
  bool after = false;
  queue->async([] { throw std::runtime_error("boom"); });
  queue->async([&] { after = true; });
  queue->sync([] {});
  EXPECT_TRUE(after);
  EXPECT_NE(log.text().find("boom"), std::string::npos);
}

TEST_F(DispatchQueueTest, AsioHandlersOnTheIoContextRunOnTheQueue) {
  auto queue = DispatchQueue::create("io");
  DispatchQueue* seen = nullptr;
  asio::post(queue->ioContext(), [&] { seen = DispatchQueue::current(); });
  queue->sync([] {});
  EXPECT_EQ(seen, queue.get());
}

TEST_F(DispatchQueueTest, ResetForTestingDropsPendingMainWork) {
  platform::ScopedManualClock clock;
  bool ran = false;
  DispatchQueue::main()->async([&] { ran = true; });
  DispatchQueue::main()->after(1s, [&] { ran = true; });
  MainQueue::resetForTesting();
  clock.advance(2s);
  MainQueue::runUntilIdle();
  EXPECT_FALSE(ran);
}

TEST_F(DispatchQueueTest, AQueueMadeAfterAnotherWasReleasedRunsOnItsThreadAsAQueueOfItsOwn) {
  std::shared_ptr<DispatchQueue> queue;
  std::vector<int> order;
  QueueThread second;
  EXPECT_TRUE(nextQueueRunsOnTheReleasedThread([](std::shared_ptr<DispatchQueue> q) { q.reset(); },
                                               [&] {
                                                 queue = DispatchQueue::create("second");
                                                 order.clear();
                                                 for (int i = 0; i < 50; ++i) {
                                                   queue->async([&order, i] { order.push_back(i); });
                                                 }
                                                 second = threadOf(*queue);
                                                 return second.tid;
                                               }));
  EXPECT_EQ(second.name, "second");
  EXPECT_EQ(second.current, queue.get());
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  // A thread that serves a queue is no longer waiting: another queue made now gets another.
  auto third = DispatchQueue::create("third");
  EXPECT_NE(threadOf(*third).tid, second.tid);
}

TEST_F(DispatchQueueTest, AQueueReleasedOnItsOwnThreadHandsThatThreadOn) {
  std::shared_ptr<DispatchQueue> next;
  EXPECT_TRUE(nextQueueRunsOnTheReleasedThread(
      [](std::shared_ptr<DispatchQueue> q) {
        auto* raw = q.get();
        raw->async([q = std::move(q)]() mutable { q.reset(); });  // the last reference, on its own thread
      },
      [&] {
        next = DispatchQueue::create("next");
        return threadOf(*next).tid;
      }));
}

TEST_F(DispatchQueueTest, OnlyAFewReleasedThreadsWaitAndTheyEndAfterTheirIdleTime) {
  {
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (int i = 0; i < 8; ++i) queues.push_back(DispatchQueue::create("many"));
    for (auto& q : queues) (void)threadOf(*q);
  }
  EXPECT_TRUE(waitForParked(4));
  for (int i = 0; i < 50; ++i) {  // and no more come
    EXPECT_LE(platform::parkedWorkersForTesting(), 4u);
    std::this_thread::sleep_for(1ms);
  }
  platform::setWorkerIdleTimeForTesting(1ms);
  EXPECT_TRUE(waitForParked(0));
  platform::setWorkerIdleTimeForTesting(10s);
  // With none waiting, a queue starts a thread of its own and works as before.
  auto queue = DispatchQueue::create("fresh");
  int ran = 0;
  queue->async([&] { ++ran; });
  queue->sync([] {});
  EXPECT_EQ(ran, 1);
}

#if defined(__SANITIZE_THREAD__)
#define KUILE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KUILE_TEST_TSAN 1
#endif
#endif

TEST_F(DispatchQueueTest, AForkedChildMakesQueuesThoughTheParentsWaitingThreadsAreNotThere) {
#ifdef KUILE_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not start threads in the child of a process with threads";
#endif
  { auto queue = DispatchQueue::create("parked"); }
  for (int i = 0; i < 5000 && platform::parkedWorkersForTesting() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(platform::parkedWorkersForTesting(), 1u);
  // A child keeps only the forking thread, and with it any lock another thread held at the fork: the
  // sanitizers' allocator has no fork handler, so a child can hang in its first allocation. Such a
  // child is ended after its bound and the fork tried again; a hang of the queues' own making hangs
  // every try.
  bool ended = false;
  int status = 0;
  for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto queue = DispatchQueue::create("in child");
      std::atomic<bool> ran{false};
      queue->async([&] { ran = true; });
      // The posted work needs a thread that exists.
      ::_exit(queue->sync([] {}) == SyncResult::Ok && ran ? 0 : 1);
    }
    for (int i = 0; i < 1000 && !ended; ++i) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  ASSERT_TRUE(ended) << "the child hung in every try";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What a queue's thread holds is reachable without that thread: the worker's record with the queue's
// loop, asio's memory for the queue's handlers, and nothing of the thread's own storage that a
// destructor frees. At an exit where the leak checker skips a worker (one whose kernel id an earlier
// thread of the process had), each of these was reported as leaked. The live queue runs on a worker
// that parked before, which holds its loop in its record alone.
TEST_F(DispatchQueueTest, AWorkersQueueAndStateAreReachableWithoutItsThread) {
  auto parkOne = [](const char* label) {
    auto queue = DispatchQueue::create(label);
    pid_t tid = 0;
    auto touchThreadPlace = [&] {
      tid = ::gettid();
      EXPECT_EQ(queue->sync([] {}), SyncResult::Refused);
    };
    EXPECT_EQ(queue->sync(touchThreadPlace), SyncResult::Ok);
    const bool roomToPark = platform::parkedWorkersForTesting() < 4;
    queue.reset();
    return !roomToPark || waitsForAQueue(tid);
  };
  ASSERT_TRUE(parkOne("leak parked first"));
  auto alive = DispatchQueue::create("leak alive");
  ASSERT_EQ(alive->sync([] {}), SyncResult::Ok);
  ASSERT_TRUE(parkOne("leak parked"));
  const auto report = leakReportWithOnlyThisThread();
  if (!report) GTEST_SKIP() << "no leak checker in this build";
  for (const char* frame : {"DispatchQueue", "WorkerPool", "__cxa_thread_atexit", "asio::"}) {
    EXPECT_EQ(report->find(frame), std::string::npos) << frame << " in\n" << *report;
  }
}

}  // namespace
}  // namespace kuile::test
