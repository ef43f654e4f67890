#include <gtest/gtest.h>

#include <thread>

#include "push/YrkHelper.h"
#include "tests/push/PushFixture.h"

namespace kuile::test {
namespace {

using yrk::YrkSqlite;

class YrkSqliteTest : public PushTest {};

TEST_F(YrkSqliteTest, KeepsTheRegistrationRowAndTheUnregisterMark) {
  auto& table = YrkSqlite::getInstance();
  EXPECT_FALSE(table.loadRegisterModel());
  EXPECT_EQ(table.loadUnRegisterStatus(), 2);
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults().integerForKey("KWD_SDK_DB_VER"), 1);

  table.storeRegisterModel({std::nullopt, 1, std::nullopt});  // absent account stored as ""
  drainTable();
  auto model = table.loadRegisterModel();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Account, "");
  EXPECT_EQ(model->IsRegistered, 1);
  ASSERT_TRUE(model->UpdateTime);
  const auto written = yrk::YrkHelper::strToTime(*model->UpdateTime);
  ASSERT_TRUE(written);
  EXPECT_LE(std::abs(yrk::YrkHelper::secondsBetweenTimes(*written, std::chrono::system_clock::now())), 5);

  // Unregistering: the mark 1, the row's flag 0 with its old time.
  table.storeUnRegisterStatus(1, nullptr);
  table.updateRegisterStatus(0);
  drainTable();
  EXPECT_EQ(table.loadUnRegisterStatus(), 1);
  EXPECT_EQ(table.loadRegisterModel()->IsRegistered, 0);
  EXPECT_EQ(table.loadRegisterModel()->UpdateTime, model->UpdateTime);

  // A re-registration request: the mark 0, then the block on the main queue.
  bool called = false;
  table.storeUnRegisterStatus(0, [&] { called = true; });
  ASSERT_TRUE(runMainUntil([&] { return called; }));
  EXPECT_EQ(table.loadUnRegisterStatus(), 0);
}

TEST_F(YrkSqliteTest, TheBlockIsCalledWhenTheFileCannotBeOpened) {
  YrkSqlite::resetForTesting();
  platform::SharedDatabase::resetForTesting();
  // A folder where the file should be: SQLite cannot open it.
  std::filesystem::create_directories(home_.home() / "Documents" / platform::SharedDatabase::kAnalysisFileName);
  auto& table = YrkSqlite::getInstance();
  bool called = false;
  table.storeUnRegisterStatus(0, [&] { called = true; });
  ASSERT_TRUE(runMainUntil([&] { return called; }));
  EXPECT_EQ(table.loadUnRegisterStatus(), 2);
  EXPECT_FALSE(table.loadRegisterModel());
}

TEST_F(YrkSqliteTest, KeptStatementsComeBackAfterTheFileIsReplaced) {
  auto& table = YrkSqlite::getInstance();
  table.storeRegisterModel({"a", 1, std::nullopt});
  drainTable();
  table.deleteDB();  // moved aside; every client's tables in a fresh file
  EXPECT_FALSE(table.loadRegisterModel());
  table.storeRegisterModel({"b", 1, std::nullopt});
  table.updateRegisterStatus(0);
  drainTable();
  ASSERT_TRUE(table.loadRegisterModel());
  EXPECT_EQ(table.loadRegisterModel()->Account, "b");
  EXPECT_EQ(table.loadRegisterModel()->IsRegistered, 0);
}

}  // namespace
}  // namespace kuile::test
