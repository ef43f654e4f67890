// The queue's rules, one test each, named as the list at the top of platform/dispatch/Dispatch.h.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"
#include "platform/log/SystemLog.h"

namespace kuile::test {
namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::MainQueue;
using platform::SyncResult;

class DispatchRules : public ::testing::Test {
 protected:
  void SetUp() override { MainQueue::resetForTesting(); }
  void TearDown() override {
    MainQueue::setDriver(std::nullopt);
    MainQueue::resetForTesting();
  }
};

// Notes which threads ran a queue's work and whether two pieces ever overlapped.
struct Watch {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::set<std::thread::id> threads;

  void piece() {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    std::this_thread::yield();
    inside.fetch_sub(1);
  }
};

TEST_F(DispatchRules, OneItemAtATime) {
  platform::ScopedManualClock clock;
  auto queue = DispatchQueue::create("one at a time");
  Watch watch;
  platform::TimerSource timer(queue);
  timer.setEventHandler([&] { watch.piece(); });
  timer.setTimer(1ms, 1ms);
  timer.resume();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        queue->async([&] { watch.piece(); });
        asio::post(queue->ioContext(), [&] { watch.piece(); });
        queue->after(1ms, [&] { watch.piece(); });
        if (i % 10 == 0) EXPECT_EQ(queue->sync([&] { watch.piece(); }), SyncResult::Ok);
      }
    });
  }
  for (int i = 0; i < 20; ++i) clock.advance(1ms);
  for (auto& c : callers) c.join();
  clock.advance(1ms);
  timer.cancel();
  ASSERT_EQ(queue->sync([&] { watch.piece(); }), SyncResult::Ok);

  EXPECT_FALSE(watch.overlapped);
  // Every piece, the syncs' work included, ran on the queue's one thread.
  EXPECT_EQ(watch.threads.size(), 1u);
  EXPECT_EQ(watch.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(DispatchRules, AsyncInPostingOrder) {
  auto queue = DispatchQueue::create("in order");
  std::vector<int> order;  // touched only on the queue
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) queue->async([&, t, i] { order.push_back(t * 1000 + i); });
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_EQ(queue->sync([] {}), SyncResult::Ok);
  ASSERT_EQ(order.size(), 800u);
  // Each poster's items keep their order.
  std::vector<int> last(4, -1);
  for (int v : order) {
    EXPECT_GT(v % 1000, last[static_cast<size_t>(v / 1000)]);
    last[static_cast<size_t>(v / 1000)] = v % 1000;
  }
}

TEST_F(DispatchRules, SyncRunsAfterWorkPostedBefore) {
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
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EXPECT_EQ(queue->sync([&] {
      EXPECT_TRUE(queue->isCurrent());
      order.push_back(3);
    }),
              SyncResult::Ok);
    order.push_back(4);
    returned = true;
  });
  for (int i = 0; i < 2000 && !firstStarted; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // a sync that does not wait would run now
  EXPECT_FALSE(returned);
  blocked.unlock();
  caller.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

  // Work that a sync's work posted was posted before that sync returned: the next sync finds it run.
  int late = 0;
  for (int i = 0; i < 3000; ++i) {
    bool ran = false;
    queue->sync([&] { queue->async([&] { ran = true; }); });
    queue->sync([&] { late += ran ? 0 : 1; });
  }
  EXPECT_EQ(late, 0);
}

// Without a driver and with one (as the desktop's loop), from the main thread and from others.
TEST_F(DispatchRules, MainQueueWorkRunsOnTheMainThread) {
  for (const bool driven : {false, true}) {
    SCOPED_TRACE(driven ? "driver" : "own loop");
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    if (driven) {
      MainQueue::setDriver(MainQueue::Driver{[&] {
                                               std::lock_guard l(m);
                                               woken = true;
                                               cv.notify_all();
                                             },
                                             [&](std::chrono::milliseconds maxWait) {
                                               {
                                                 std::unique_lock l(m);
                                                 auto ready = [&] { return woken; };
                                                 if (maxWait.count() < 0) cv.wait(l, ready);
                                                 else if (!cv.wait_for(l, maxWait, ready)) return;
                                                 woken = false;
                                               }
                                               MainQueue::runUntilIdle();
                                             }});
    }
    std::atomic<int> offMain{0}, ran{0};
    auto note = [&] {
      if (!platform::isMainThread()) ++offMain;
      ++ran;
    };
    platform::TimerSource timer;  // the main queue's
    timer.setEventHandler(note);
    timer.setTimer(1ms);
    timer.resume();
    auto worker = DispatchQueue::create("worker");
    std::atomic<bool> done{false};
    std::thread other([&] {
      DispatchQueue::main()->async(note);
      DispatchQueue::main()->after(1ms, note);
      // The caller waits while its work runs on the main thread.
      EXPECT_EQ(DispatchQueue::main()->sync(note), SyncResult::Ok);
      done = true;
    });
    worker->async([&] { EXPECT_EQ(DispatchQueue::main()->sync(note), SyncResult::Ok); });
    EXPECT_TRUE(MainQueue::runUntil([&] { return done && ran == 5; }, 10s));
    other.join();
    worker->sync([] {});
    EXPECT_EQ(ran, 5);
    EXPECT_EQ(offMain, 0);
    MainQueue::setDriver(std::nullopt);
  }
}

TEST_F(DispatchRules, SyncOntoAHeldQueueIsRefused) {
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
  // Through a chain of syncs: main -> a -> b -> a, main -> a -> b -> b and main -> a -> b -> main.
  SyncResult chainBack = SyncResult::Ok, chainSame = SyncResult::Ok, chainMain = SyncResult::Ok;
  ASSERT_EQ(a->sync([&] {
    EXPECT_EQ(b->sync([&] {
      EXPECT_EQ(DispatchQueue::current(), b.get());
      chainBack = a->sync([] {});
      chainSame = b->sync([] {});
      chainMain = DispatchQueue::main()->sync([] {});
    }),
              SyncResult::Ok);
    EXPECT_EQ(DispatchQueue::current(), a.get());
  }),
            SyncResult::Ok);
  // Work of b syncing onto a outside any chain is fine: a is free.
  SyncResult sideways = SyncResult::Refused;
  b->async([&] { sideways = a->sync([] {}); });
  ASSERT_EQ(b->sync([] {}), SyncResult::Ok);

  EXPECT_EQ(fromAsync, SyncResult::Refused);
  EXPECT_EQ(chainBack, SyncResult::Refused);
  EXPECT_EQ(chainSame, SyncResult::Refused);
  EXPECT_EQ(chainMain, SyncResult::Refused);
  EXPECT_EQ(sideways, SyncResult::Ok);
  EXPECT_NE(platform::describe(SyncResult::Refused).find("already on that queue"), std::string_view::npos);
  EXPECT_NE(log.text().find("'a'"), std::string::npos);
}

// A completion: here an asio timer's handler on the queue's context.
TEST_F(DispatchRules, CompletionHandlersAreItems) {
  auto queue = DispatchQueue::create("completions");
  auto other = DispatchQueue::create("other");
  auto timer = std::make_shared<asio::steady_timer>(queue->ioContext());
  std::atomic<bool> done{false};
  bool onQueue = false, postedRanLater = false, released = false;
  SyncResult ontoOther = SyncResult::Refused, ontoItself = SyncResult::Ok;
  std::weak_ptr<asio::steady_timer> weakTimer = timer;
  timer->expires_after(1ms);
  timer->async_wait([&, timer](const asio::error_code&) mutable {
    onQueue = queue->isCurrent();
    ontoOther = other->sync([] {});
    ontoItself = queue->sync([] {});
    queue->async([&] {
      postedRanLater = true;
      done = true;
    });
    timer.reset();  // the last reference to the object that called it
    released = weakTimer.expired();
    EXPECT_FALSE(postedRanLater);
  });
  timer.reset();
  EXPECT_TRUE(MainQueue::runUntil([&] { return done.load(); }, 10s));
  queue->sync([] {});
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(ontoOther, SyncResult::Ok);
  EXPECT_EQ(ontoItself, SyncResult::Refused);
  EXPECT_TRUE(released);
  EXPECT_TRUE(postedRanLater);
}

TEST_F(DispatchRules, DestructionDrainsPostedWork) {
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

}  // namespace
}  // namespace kuile::test
