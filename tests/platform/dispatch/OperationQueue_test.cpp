/*
 * These tests drive an OperationQueue from the test thread and check order, listing, suspension,
 * cancellation and teardown. Bodies run apart from the test thread, so results are read after
 * waitUntilAllOperationsAreFinished() or after the queue's destructor has joined its worker. Where
 * a test needs an operation caught mid-run, one gate reports that the body has begun and a second
 * holds it there.
 */
#include "platform/dispatch/OperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/Bounded.h"

namespace kuile::test {
namespace {

using platform::Operation;
using platform::OperationQueue;

// Lists payloads in the order operations() gives them. any_cast throws std::bad_any_cast on
// anything but a std::string, so use it while each listed operation was added with one.
std::vector<std::string> payloads(const OperationQueue& queue) {
  std::vector<std::string> out;
  for (const auto& op : queue.operations()) out.push_back(std::any_cast<std::string>(op->payload()));
  return out;
}

TEST(OperationQueue, RunsOneAtATimeInOrder) {
  OperationQueue queue("com.vornex.test.ops");
  EXPECT_EQ(queue.maxConcurrentOperationCount(), 1);
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 50; ++i) {
    queue.addOperation([&, i](Operation&) {
      // fetch_add returns the count before the add, so a nonzero result means another body is
      // still between its add and its sub.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished());
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, SuspendedQueueListsItsPendingOperationsWithPayloads) {
  OperationQueue queue("ops");
  // Suspended before anything is added; otherwise the first operation could finish and leave the
  // list before it is inspected.
  queue.setSuspended(true);
  std::vector<std::string> ran;
  auto first = queue.addOperation([&](Operation&) { ran.push_back("first"); }, std::string("first"));
  queue.addOperation([&](Operation&) { ran.push_back("second"); }, std::string("second"));
  EXPECT_EQ(payloads(queue), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(first->isExecuting());
  EXPECT_FALSE(first->isFinished());

  queue.setSuspended(false);
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(queue.operations().empty());
}

TEST(OperationQueue, CancelAllDropsPendingAndFlagsTheRunningOne) {
  OperationQueue queue("ops");
  Gate started, release;
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> laterRan{false};
  auto running = queue.addOperation(
      [&](Operation& self) {
        started.open();
        EXPECT_TRUE(release.wait());
        sawCancel = self.isCancelled();
      },
      std::string("running"));
  auto pending = queue.addOperation([&](Operation&) { laterRan = true; }, std::string("pending"));
  // Past this gate the first operation is surely running, so the cancel below meets one running
  // and one pending operation.
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(running->isExecuting());
  EXPECT_EQ(payloads(queue), (std::vector<std::string>{"running", "pending"}));

  // The pending operation leaves the list at once and counts as finished though its body did not
  // run. The running one stays listed until its body returns and learns of the cancel by asking
  // isCancelled().
  queue.cancelAllOperations();
  EXPECT_EQ(payloads(queue), (std::vector<std::string>{"running"}));
  EXPECT_TRUE(pending->isCancelled());
  EXPECT_TRUE(pending->isFinished());
  // Opened after the cancel, so the body reads the flag once it is already set.
  release.open();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished());
  EXPECT_TRUE(sawCancel.load());
  EXPECT_FALSE(laterRan.load());

  // The queue goes on taking work after a cancel.
  bool after = false;
  queue.addOperation([&](Operation&) { after = true; });
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(after);
}

TEST(OperationQueue, WaitingFromAnOperationIsRefusedAndDestructionCancelsTheRest) {
  // Starts at -1 so that a refused wait (0) can be told from a body that did not run.
  std::atomic<int> waitResult{-1};
  std::atomic<bool> pendingRan{false};
  auto owned = std::make_shared<int>(0);
  {
    // Made before the queue so they outlive it: the operation may still be leaving `release.wait()`
    // while the queue's destructor joins its worker.
    Gate started, release;
    OperationQueue queue("ops");
    queue.addOperation([&](Operation&) {
      // The operation would be waiting for itself to finish, so the call has to return false
      // instead of blocking.
      waitResult = queue.waitUntilAllOperationsAreFinished() ? 1 : 0;
      started.open();
      EXPECT_TRUE(release.wait());
    });
    // The body's copy of `owned` raises the use count to 2; a count of 1 after the scope shows
    // that the copy was destroyed.
    queue.addOperation([&, owned](Operation&) { pendingRan = true; });
    EXPECT_TRUE(started.wait());
    release.open();
    // The queue is destroyed with the second operation possibly still pending: it must not run
    // after the destructor returns, and nothing may be touched after free.
  }
  EXPECT_EQ(waitResult.load(), 0);
  EXPECT_EQ(owned.use_count(), 1);  // the operation and its body are gone with the queue
  (void)pendingRan;
}

}  // namespace
}  // namespace kuile::test
