// The queue's rules, one test each, named as the list at the top of platform/dispatch/Dispatch.h.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"
#include "platform/log/SystemLog.h"
#include "platform/net/TcpSocket.h"
#include "tests/peers/TcpPeer.h"
#include "tests/platform/dispatch/FakeLoop.h"
#include "tests/support/Bounded.h"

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

  // A broken rule often shows as a wait that never ends, some of them on the main thread, or in
  // what the test leaves to its destructors: past this, the process ends and the test fails.
  EndProcessUnlessDoneWithin bound{std::chrono::seconds(60),
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()};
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
  // How many pieces of each kind ran: every kind must have run, not only never overlapped.
  std::atomic<int> asyncs{0}, handlers{0}, delayed{0}, syncs{0}, timers{0};
  platform::TimerSource timer(queue);
  timer.setEventHandler([&] {
    watch.piece();
    ++timers;
  });
  timer.setTimer(1ms, 1ms);
  timer.resume();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        queue->async([&] {
          watch.piece();
          ++asyncs;
        });
        asio::post(queue->ioContext(), [&] {
          watch.piece();
          ++handlers;
        });
        queue->after(1ms, [&] {
          watch.piece();
          ++delayed;
        });
        if (i % 10 == 0) {
          EXPECT_EQ(queue->sync([&] {
            watch.piece();
            ++syncs;
          }),
                    SyncResult::Ok);
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) clock.advance(1ms);
  for (auto& c : callers) c.join();
  clock.advance(1ms);  // every delay asked is due now
  ASSERT_EQ(queue->sync([&] { watch.piece(); }), SyncResult::Ok);
  timer.cancel();

  EXPECT_EQ(asyncs, 400);
  EXPECT_EQ(handlers, 400);
  EXPECT_EQ(delayed, 400);
  EXPECT_EQ(syncs, 40);
  EXPECT_EQ(timers, 21);  // 21 ms passed, one firing a millisecond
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

// Without a driver and with one (as the desktop's loop), turned by runUntil and by run, from the
// main thread and from others.
TEST_F(DispatchRules, MainQueueWorkRunsOnTheMainThread) {
  enum class Loop { OwnRunUntil, DriverRunUntil, DriverRun };
  for (const Loop loop : {Loop::OwnRunUntil, Loop::DriverRunUntil, Loop::DriverRun}) {
    SCOPED_TRACE(static_cast<int>(loop));
    auto fakeLoop = std::make_shared<FakeLoop>();
    std::atomic<bool> forced{false};  // the loop woken by the test's time limit, not by the queue
    if (loop != Loop::OwnRunUntil) MainQueue::setDriver(fakeLoop->driver());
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
    auto finished = [&] { return done && ran == 5; };
    if (loop == Loop::DriverRun) {
      // Stops the loop once all is done; past the limit, wakes the driver itself and says so.
      std::thread stopper([&] {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!finished() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        if (!finished()) {
          forced = true;
          MainQueue::stop();
          fakeLoop->wake();
          return;
        }
        MainQueue::stop();
      });
      MainQueue::run();
      stopper.join();
      EXPECT_FALSE(forced) << "posting did not wake the driver's loop";
    } else {
      EXPECT_TRUE(MainQueue::runUntil(finished, 10s));
    }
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

// Completions: an asio timer's handler on the queue's context, and a socket delegate's events.
TEST_F(DispatchRules, CompletionHandlersAreItems) {
  auto queue = DispatchQueue::create("completions");
  auto other = DispatchQueue::create("other");

  // The timer is started from an item of the queue, already due. The item holds the one other
  // reference, gone once it returns; the test's own is dropped before the item may run.
  auto letGo = std::make_shared<std::promise<void>>();
  queue->async([held = letGo->get_future().share()] { (void)held.wait_for(20s); });
  auto timer = std::make_shared<asio::steady_timer>(queue->ioContext());
  std::weak_ptr<asio::steady_timer> weakTimer = timer;
  std::promise<void> done;
  std::atomic<bool> starting{false};
  bool ranInsideStart = true, onQueue = false, postedRanLater = false, released = false;
  SyncResult ontoOther = SyncResult::Refused, ontoItself = SyncResult::Ok;
  queue->async([&, timer]() mutable {
    timer->expires_after(0ms);
    starting = true;
    timer->async_wait([&, timer](const asio::error_code&) mutable {
      ranInsideStart = starting;
      onQueue = queue->isCurrent();
      ontoOther = other->sync([] {});
      ontoItself = queue->sync([] {});
      queue->async([&] {
        postedRanLater = true;
        done.set_value();
      });
      timer.reset();  // the last reference to the object that called it
      released = weakTimer.expired();
      EXPECT_FALSE(postedRanLater);
    });
    starting = false;
  });
  timer.reset();
  letGo->set_value();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ranInsideStart);
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(ontoOther, SyncResult::Ok);
  EXPECT_EQ(ontoItself, SyncResult::Refused);
  EXPECT_TRUE(released);
  EXPECT_TRUE(postedRanLater);

  // A socket's delegate events, with the socket's I/O on a thread of its own and on the delegate
  // queue's: the connect is asked from an item of that queue, and the last read releases the socket.
  for (const bool ioOnDelegateQueue : {false, true}) {
    SCOPED_TRACE(ioOnDelegateQueue ? "I/O on the delegate queue" : "I/O on the socket's thread");
    TcpPeer peer("127.0.0.2");
    peer.script({TcpPeerStep::send({1, 2, 3, 4}), TcpPeerStep::silence()});
    auto socket = std::make_shared<std::unique_ptr<platform::TcpSocket>>();
    auto delegate = std::make_shared<platform::TcpSocketDelegate>();
    std::atomic<bool> connecting{false};
    std::promise<void> ended;
    bool connectInsideCall = true, connectOnQueue = false, readOnQueue = false, socketReleased = false;
    SyncResult readOntoOther = SyncResult::Refused, readOntoItself = SyncResult::Ok;
    delegate->didConnect = [&](const std::string&, uint16_t) {
      connectInsideCall = connecting;
      connectOnQueue = queue->isCurrent();
      (*socket)->readToLength(4, 10, 1);
    };
    delegate->didRead = [&](std::vector<uint8_t>, long) {
      readOnQueue = queue->isCurrent();
      readOntoOther = other->sync([] {});
      readOntoItself = queue->sync([] {});
      socket->reset();  // the object that called it
      socketReleased = true;
      queue->async([&] { ended.set_value(); });
    };
    queue->async([&] {
      *socket = std::make_unique<platform::TcpSocket>(delegate, queue);
      (*socket)->setIoOnDelegateQueue(ioOnDelegateQueue);
      connecting = true;
      EXPECT_TRUE((*socket)->connect("127.0.0.2", peer.port(), 10));
      connecting = false;
    });
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(connectInsideCall);
    EXPECT_TRUE(connectOnQueue);
    EXPECT_TRUE(readOnQueue);
    EXPECT_EQ(readOntoOther, SyncResult::Ok);
    EXPECT_EQ(readOntoItself, SyncResult::Refused);
    EXPECT_TRUE(socketReleased);
  }
}

// Dropping the last reference returns at once; the queue lives on while work is posted on it: the
// work posted before runs on its thread, in order, and what that work posts on it after the drop
// (through currentShared(), as a caller answering later does) runs too; then the queue goes, and a
// delay not yet due is dropped. A sync that can no longer run returns ShutDown: here onto the main
// queue once the app's loop has ended for good, the one made before the end and waiting then
// included.
TEST_F(DispatchRules, DroppingAQueueNeverWaitsAndItLivesWhileWorkIsPostedOnIt) {
  platform::ScopedManualClock clock;
  auto order = std::make_shared<std::vector<int>>();  // touched on the queue only
  auto delayedRan = std::make_shared<std::atomic<bool>>(false);
  auto letGo = std::make_shared<std::promise<void>>();
  auto heldUntilDropped = std::make_shared<std::atomic<bool>>(false);
  auto drained = std::make_shared<std::promise<std::vector<int>>>();
  std::weak_ptr<DispatchQueue> gone;
  {
    auto queue = DispatchQueue::create("draining");
    gone = queue;
    // Holds the rest back until the drop has returned, or past the test's limit.
    queue->async([held = letGo->get_future().share(), heldUntilDropped] {
      *heldUntilDropped = held.wait_for(20s) == std::future_status::ready;
    });
    for (int i = 0; i < 100; ++i) queue->async([order, i] { order->push_back(i); });
    queue->after(1s, [delayedRan] { *delayedRan = true; });
    // Runs after the drop: it still has its queue, and answers on it.
    queue->async([order, drained] {
      DispatchQueue* here = DispatchQueue::current();
      auto shared = DispatchQueue::currentShared();
      if (!here || here->label() != "draining" || shared.get() != here) return;
      shared->async([order] { order->push_back(100); });
      shared->async([order, drained] { drained->set_value(*order); });
    });
  }
  letGo->set_value();
  auto ran = drained->get_future();
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(*heldUntilDropped) << "dropping the queue waited for its work";
  std::vector<int> expected(101);
  for (int i = 0; i <= 100; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(ran.get(), expected);
  // With its work run the queue goes; the delay, due only now, is dropped.
  bool ended = false;
  for (int i = 0; i < 10000 && !(ended = gone.expired()); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ended) << "the queue outlived its work";
  clock.advance(2s);
  EXPECT_FALSE(*delayedRan);

  // The main queue's end. The driver's wake says the waiting sync is posted; it holds what it uses,
  // as a wake may still be returning when the test has moved on.
  struct Posted {
    std::promise<void> promise;
    std::once_flag once;
  };
  auto posted = std::make_shared<Posted>();
  auto postedFuture = posted->promise.get_future();
  MainQueue::setDriver(
      MainQueue::Driver{[posted] { std::call_once(posted->once, [&] { posted->promise.set_value(); }); },
                        [](std::chrono::milliseconds) {}});
  bool workRan = false;
  std::promise<SyncResult> waiting;
  std::thread caller([&] { waiting.set_value(DispatchQueue::main()->sync([&] { workRan = true; })); });
  ASSERT_EQ(postedFuture.wait_for(10s), std::future_status::ready);
  MainQueue::setDriver(std::nullopt);
  MainQueue::shutDown();
  auto waited = waiting.get_future();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  caller.join();
  EXPECT_EQ(waited.get(), SyncResult::ShutDown);
  SyncResult later = SyncResult::Ok;
  std::thread([&] { later = DispatchQueue::main()->sync([&] { workRan = true; }); }).join();
  EXPECT_EQ(later, SyncResult::ShutDown);
  DispatchQueue::main()->async([&] { workRan = true; });
  MainQueue::resetForTesting();  // opens the queue again and turns it: the dropped sync stays unrun
  MainQueue::runUntilIdle();
  EXPECT_FALSE(workRan);
}

}  // namespace
}  // namespace kuile::test
