// The push owners whose destructor waits for their queue (the registration table, the HTTP
// dispatcher): work handed to one while that wait goes on is refused, never run on the freed owner.

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/SystemLog.h"
#include "push/YrkDispatcher.h"
#include "tests/push/PushFixture.h"
#include "tests/support/OwnerDrop.h"

namespace kuile::test {
namespace {

using yrk::YrkSqlite;

class PushOwnersDropped : public PushTest {};

TEST_F(PushOwnersDropped, TheTableRefusesWritesHandedInWhileItIsDropped) {
  auto& table = YrkSqlite::getInstance();
  table.storeRegisterModel({"a", 1, std::nullopt});
  drainTable();
  bool called = false;
  EXPECT_EQ(handInWhileTheOwnerIsDropped(
                table.queue(), [] { YrkSqlite::resetForTesting(); },
                [&] {
                  table.updateRegisterStatus(0);
                  table.storeRegisterModel({"b", 1, std::nullopt});
                  table.storeUnRegisterStatus(1, [&] { called = true; });
                }),
            "");
  // None of them was written; the unregister's block still comes, as when nothing could be written.
  auto& fresh = YrkSqlite::getInstance();
  auto model = fresh.loadRegisterModel();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Account, "a");
  EXPECT_EQ(model->IsRegistered, 1);
  EXPECT_EQ(fresh.loadUnRegisterStatus(), 2);
  EXPECT_TRUE(runMainUntil([&] { return called; }));
}

TEST_F(PushOwnersDropped, TheDispatcherRefusesSendsHandedInWhileItIsDropped) {
  // Offline, a send that runs says so in the log and goes no further.
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::offline());
  platform::SystemLogCapture log;
  auto dispatcher = std::make_shared<yrk::YrkDispatcher>();
  auto queue = dispatcher->queue();
  auto* raw = dispatcher.get();
  EXPECT_EQ(handInWhileTheOwnerIsDropped(
                queue, [dispatcher = std::move(dispatcher)]() mutable { dispatcher.reset(); },
                [raw] { raw->yrkSend("{}", "APP"); }),
            "");
  EXPECT_EQ(log.text().find("no active network."), std::string::npos) << log.text();
}

}  // namespace
}  // namespace kuile::test
