#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Workers.h"
#include "platform/log/SystemLog.h"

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

TEST_F(DispatchQueueTest, SerialQueueRunsOneItemAtATimeInPostingOrder) {
  auto queue = DispatchQueue::create("com.vornex.test.serial");
  EXPECT_EQ(queue->label(), "com.vornex.test.serial");
  EXPECT_FALSE(queue->isMain());

  std::vector<int> order;  // touched only on the queue
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        queue->async([&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          order.push_back(t * 1000 + i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_EQ(queue->sync([] {}), SyncResult::Ok);  // everything posted before has run

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 800u);
  // Each poster's items keep their order.
  std::vector<int> last(4, -1);
  for (int v : order) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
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
  EXPECT_EQ(syncThread, std::this_thread::get_id());  // sync runs on the caller's thread
  EXPECT_TRUE(DispatchQueue::main()->isCurrent());    // and restores the caller's queue after

  DispatchQueue* onPlainThread = queue.get();
  std::thread([&] { onPlainThread = DispatchQueue::current(); }).join();
  EXPECT_EQ(onPlainThread, nullptr);
}

TEST_F(DispatchQueueTest, SyncOntoAQueueAlreadyHeldIsRefusedNotDeadlocked) {
  platform::SystemLogCapture log;
  auto a = DispatchQueue::create("a");
  auto b = DispatchQueue::create("b");

  // From the main thread onto the main queue.
  bool ran = false;
  EXPECT_EQ(DispatchQueue::main()->sync([&] { ran = true; }), SyncResult::Refused);
  EXPECT_FALSE(ran);

  // From work running on the queue itself.
  SyncResult fromAsync = SyncResult::Ok;
  a->async([&] { fromAsync = a->sync([] {}); });
  // Through a chain of syncs: a -> b -> a, and a -> b -> b.
  SyncResult chainBack = SyncResult::Ok, chainSame = SyncResult::Ok, sideways = SyncResult::Refused;
  ASSERT_EQ(a->sync([&] {
    EXPECT_EQ(b->sync([&] {
      EXPECT_EQ(DispatchQueue::current(), b.get());
      chainBack = a->sync([] {});
      chainSame = b->sync([] {});
    }),
              SyncResult::Ok);
    EXPECT_EQ(DispatchQueue::current(), a.get());
  }),
            SyncResult::Ok);
  // Work on b syncing onto a from b's own thread is fine: a is free.
  b->async([&] { sideways = a->sync([] {}); });
  ASSERT_EQ(b->sync([] {}), SyncResult::Ok);

  EXPECT_EQ(fromAsync, SyncResult::Refused);
  EXPECT_EQ(chainBack, SyncResult::Refused);
  EXPECT_EQ(chainSame, SyncResult::Refused);
  EXPECT_EQ(sideways, SyncResult::Ok);
  EXPECT_NE(platform::describe(SyncResult::Refused).find("already on that queue"), std::string_view::npos);
  EXPECT_NE(log.text().find("'a'"), std::string::npos);
}

TEST_F(DispatchQueueTest, SyncHoldsTheQueueWhileItsWorkRuns) {
  auto queue = DispatchQueue::create("held");
  std::atomic<bool> inSync{false};
  std::atomic<bool> overlapped{false};
  std::thread other([&] {
    // Keeps posting while the main thread holds the queue through sync.
    for (int i = 0; i < 50; ++i)
      queue->async([&] {
        if (inSync) overlapped = true;
      });
  });
  for (int i = 0; i < 20; ++i) {
    queue->sync([&] {
      inSync = true;
      std::this_thread::yield();
      inSync = false;
    });
  }
  other.join();
  queue->sync([] {});
  EXPECT_FALSE(overlapped);
}

TEST_F(DispatchQueueTest, SyncFromAnotherThreadRunsAfterWorkPostedBeforeIt) {
  auto queue = DispatchQueue::create("ordered");
  std::mutex hold;
  std::unique_lock blocked(hold);
  std::atomic<bool> firstStarted{false};
  std::vector<int> order;
  queue->async([&] {
    firstStarted = true;
    std::lock_guard wait(hold);
    order.push_back(1);
  });
  queue->async([&] { order.push_back(2); });
  std::thread caller([&] {
    EXPECT_EQ(queue->sync([&] {
      EXPECT_EQ(DispatchQueue::current(), queue.get());
      order.push_back(3);
    }),
              SyncResult::Ok);
  });
  for (int i = 0; i < 2000 && !firstStarted; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // a sync that does not wait would run now
  blocked.unlock();
  caller.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(DispatchQueueTest, SyncOntoAnIdleQueueRunsOnTheCallerAndHoldsOffLaterWork) {
  auto queue = DispatchQueue::create("idle");
  queue->sync([] {});
  std::atomic<bool> inSync{false}, overlapped{false}, laterRan{false};
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(queue->sync([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(queue->isCurrent());
    inSync = true;
    queue->async([&] {
      if (inSync) overlapped = true;
      laterRan = true;
    });
    std::this_thread::sleep_for(20ms);  // the queue's thread would take the item now
    inSync = false;
  }),
            SyncResult::Ok);
  queue->sync([] {});
  EXPECT_TRUE(laterRan);
  EXPECT_FALSE(overlapped);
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

TEST_F(DispatchQueueTest, DestructionRunsPostedWorkAndDropsDelayedWork) {
  platform::ScopedManualClock clock;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto delayedRan = std::make_shared<std::atomic<bool>>(false);
  {
    auto queue = DispatchQueue::create("draining");
    // Keeps the rest queued when the destructor starts.
    queue->async([] { std::this_thread::sleep_for(5ms); });
    for (int i = 0; i < 100; ++i) queue->async([ran] { ++*ran; });
    queue->after(1s, [delayedRan] { *delayedRan = true; });
  }
  EXPECT_EQ(ran->load(), 100);
  clock.advance(2s);
  EXPECT_FALSE(delayedRan->load());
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

TEST_F(DispatchQueueTest, AQueueMadeAfterAnotherWasReleasedRunsOnItsThreadAsAQueueOfItsOwn) {
  pid_t first = 0;
  {
    auto queue = DispatchQueue::create("first");
    first = threadOf(*queue).tid;
  }
  auto queue = DispatchQueue::create("second");
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) queue->async([&order, i] { order.push_back(i); });
  const QueueThread second = threadOf(*queue);
  EXPECT_EQ(second.tid, first);
  EXPECT_EQ(second.name, "second");
  EXPECT_EQ(second.current, queue.get());
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  // A thread that serves a queue is no longer waiting: another queue made now gets its own.
  auto third = DispatchQueue::create("third");
  EXPECT_NE(threadOf(*third).tid, second.tid);
}

TEST_F(DispatchQueueTest, AQueueReleasedOnItsOwnThreadHandsThatThreadOn) {
  auto queue = DispatchQueue::create("self-release");
  const pid_t tid = threadOf(*queue).tid;
  const std::size_t before = platform::parkedWorkersForTesting();
  auto* raw = queue.get();
  raw->async([q = std::move(queue)]() mutable { q.reset(); });
  ASSERT_TRUE(waitForParked(before + 1));
  auto next = DispatchQueue::create("next");
  EXPECT_EQ(threadOf(*next).tid, tid);
}

TEST_F(DispatchQueueTest, OnlyAFewReleasedThreadsWaitAndTheyEndAfterTheirIdleTime) {
  {
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (int i = 0; i < 8; ++i) queues.push_back(DispatchQueue::create("many"));
    for (auto& q : queues) (void)threadOf(*q);
  }
  EXPECT_EQ(platform::parkedWorkersForTesting(), 4u);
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
  ASSERT_GE(platform::parkedWorkersForTesting(), 1u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto queue = DispatchQueue::create("in child");
    std::atomic<bool> ran{false};
    queue->async([&] { ran = true; });
    queue.reset();  // runs the posted work, which needs a thread that exists
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kuile::test
