#include "platform/dispatch/QueueExecutor.h"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace kuile::test {
namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::SyncResult;

// A handler through the queue's executor, started at once by a timer that is due already.
template <typename Handler>
void runThroughExecutor(DispatchQueue& queue, asio::steady_timer& timer, Handler handler) {
  timer.expires_after(0s);
  timer.async_wait(asio::bind_executor(queue.executor(), [handler](const asio::error_code&) { handler(); }));
}

// Keeps a queue busy with an item that waits until release(); release before the caller that
// waited for the queue has been joined, so the item is over before this goes.
class BlockedItem {
 public:
  explicit BlockedItem(DispatchQueue& queue) : blocked_(hold_) {
    queue.async([this] {
      started_ = true;
      std::lock_guard wait(hold_);
    });
    for (int i = 0; i < 2000 && !started_; ++i) std::this_thread::sleep_for(1ms);
  }
  void release() { blocked_.unlock(); }

 private:
  std::mutex hold_;
  std::unique_lock<std::mutex> blocked_;
  std::atomic<bool> started_{false};
};

TEST(QueueExecutorTest, HandlersRunOnTheQueueHoldingItAndSyncsStillRunOnTheirCaller) {
  auto queue = DispatchQueue::create("executor");
  asio::steady_timer timer(queue->executor().context());
  std::mutex hold;
  std::unique_lock blocked(hold);
  std::atomic<bool> started{false}, finished{false};
  DispatchQueue* seen = nullptr;
  runThroughExecutor(*queue, timer, [&] {
    seen = DispatchQueue::current();
    started = true;
    std::lock_guard wait(hold);
    finished = true;
  });
  for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  // The running handler holds the queue: the sync runs after it.
  bool sawFinished = false;
  std::thread caller([&] { queue->sync([&] { sawFinished = finished; }); });
  std::this_thread::sleep_for(20ms);  // a sync that did not wait would run now
  blocked.unlock();
  caller.join();
  EXPECT_TRUE(sawFinished);
  EXPECT_EQ(seen, queue.get());

  // Unlike handlers posted to ioContext(), these leave the idle queue to syncs on their callers.
  const auto here = std::this_thread::get_id();
  std::thread::id ranOn;
  EXPECT_EQ(queue->sync([&] { ranOn = std::this_thread::get_id(); }), SyncResult::Ok);
  EXPECT_EQ(ranOn, here);
}

TEST(QueueExecutorTest, HandlerDispatchedFromInsideTheQueuesWorkRunsAtOnce) {
  auto queue = DispatchQueue::create("executor inline");
  std::vector<int> order;
  queue->async([&] {
    order.push_back(1);
    // Already holding the queue: no second hold, no deadlock.
    asio::dispatch(asio::bind_executor(queue->executor(), [&] { order.push_back(2); }));
    order.push_back(3);
  });
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DeferUntilSyncEndsTest, WorkKeptInsideASyncRunsOnTheCallerOnceTheQueueIsFree) {
  auto queue = DispatchQueue::create("deferring");
  std::vector<std::string> order;
  bool heldWhenRun = true;
  EXPECT_EQ(queue->sync([&] {
    EXPECT_TRUE(queue->deferUntilSyncEnds([&] {
      heldWhenRun = queue->isCurrent();
      order.push_back("kept");
    }));
    order.push_back("work");
  }),
            SyncResult::Ok);
  order.push_back("returned");
  EXPECT_EQ(order, (std::vector<std::string>{"work", "kept", "returned"}));
  EXPECT_FALSE(heldWhenRun);

  // Nothing is kept on the queue's own thread, nor without a hold: the caller does the work itself.
  std::atomic<bool> keptOnQueue{true};
  queue->async([&] { keptOnQueue = queue->deferUntilSyncEnds([] {}); });
  queue->sync([] {});
  EXPECT_FALSE(keptOnQueue);
  EXPECT_FALSE(queue->deferUntilSyncEnds([] {}));
}

TEST(DeferUntilSyncEndsTest, ASyncOntoABusyQueueKeepsItsWorkToo) {
  auto queue = DispatchQueue::create("busy deferring");
  BlockedItem busy(*queue);
  std::vector<std::string> order;  // the caller's thread only
  std::thread caller([&] {
    queue->sync([&] {
      EXPECT_TRUE(queue->deferUntilSyncEnds([&] { order.push_back("kept"); }));
      order.push_back("work");
    });
    order.push_back("returned");
  });
  std::this_thread::sleep_for(20ms);
  busy.release();
  caller.join();
  EXPECT_EQ(order, (std::vector<std::string>{"work", "kept", "returned"}));
}

TEST(BeforeSyncEndsTest, WorkKeptInsideASyncRunsOnTheCallerStillHoldingTheQueue) {
  auto queue = DispatchQueue::create("kept to the end");
  auto executor = queue->executor();
  // One sync and what it keeps, checked on the calling thread.
  const auto syncAndKeep = [&] {
    const auto here = std::this_thread::get_id();
    std::vector<std::string> order;
    bool allHere = true, allHeld = true;
    const auto note = [&](const char* what) {
      allHere = allHere && std::this_thread::get_id() == here;
      allHeld = allHeld && queue->isCurrent();
      order.push_back(what);
    };
    EXPECT_EQ(queue->sync([&] {
      EXPECT_TRUE(executor.beforeSyncEnds([&] {
        note("kept");
        // Kept from kept work: it runs too, after it.
        EXPECT_TRUE(executor.beforeSyncEnds([&] { note("kept again"); }));
      }));
      EXPECT_TRUE(queue->deferUntilSyncEnds([&] { order.push_back("after"); }));
      note("work");
    }),
              SyncResult::Ok);
    EXPECT_EQ(order, (std::vector<std::string>{"work", "kept", "kept again", "after"}));
    EXPECT_TRUE(allHere);
    EXPECT_TRUE(allHeld);
  };
  // Onto the idle queue (in place)...
  syncAndKeep();
  // ...and onto a busy one (the turn handed over by a gate).
  BlockedItem busy(*queue);
  std::thread caller(syncAndKeep);
  std::this_thread::sleep_for(20ms);  // the caller's sync waits for the gate now
  busy.release();
  caller.join();

  // Nothing is kept on the queue's own thread, nor without a hold: the caller posts the work.
  std::atomic<bool> keptOnQueue{true};
  queue->async([&] { keptOnQueue = executor.beforeSyncEnds([] {}); });
  queue->sync([] {});
  EXPECT_FALSE(keptOnQueue);
  EXPECT_FALSE(executor.beforeSyncEnds([] {}));
}

TEST(QueueTurnTest, WorkPostedInsideASyncOntoABusyQueueWaitsForIt) {
  // The queue's thread hands its turn to the sync and goes on; what the sync posts still runs after it.
  auto queue = DispatchQueue::create("turn");
  std::mutex hold;
  std::unique_lock blocked(hold);
  std::atomic<bool> started{false}, inSync{false}, overlapped{false}, laterRan{false};
  queue->async([&] {
    started = true;
    std::lock_guard wait(hold);
  });
  for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(1ms);
  std::thread caller([&] {
    queue->sync([&] {
      inSync = true;
      queue->async([&] {
        if (inSync) overlapped = true;
        laterRan = true;
      });
      std::this_thread::sleep_for(20ms);  // the queue's thread would take the item now
      inSync = false;
    });
  });
  std::this_thread::sleep_for(20ms);
  blocked.unlock();
  caller.join();
  queue->sync([] {});
  EXPECT_TRUE(laterRan);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace kuile::test
