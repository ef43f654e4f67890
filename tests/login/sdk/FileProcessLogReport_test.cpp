// The process report's store: the cap of 20 (on add and after a failed report), the order after a
// failure, the file and its reading back, the records of two stores of one process, the report's
// JSON and body.

#include "login/sdk/FileProcessLogReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/json/Json.h"
#include "platform/plist/PropertyList.h"
#include "tests/support/TempHome.h"
#include "tests/support/login/ProcessReport.h"

namespace sorvel {
namespace {

std::shared_ptr<ProcessLogRecord> record(int n) {
  auto r = std::make_shared<ProcessLogRecord>();
  r->fields["type"] = "login";
  r->fields["n"] = std::to_string(n);
  r->log.push_back({{"cmd", "0x810"}, {"sub", "0x9"}});
  return r;
}

std::vector<std::string> numbers(const std::vector<ProcessLogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.fields.at("n"));
  return out;
}

// The records the file holds, as a start after a kill would find them; read without a store, since
// a store made while another lives takes none of that one's records.
std::vector<std::string> numbersInFile(const std::string& path) {
  std::vector<std::string> out;
  auto bytes = platform::readFile(path);
  if (!bytes) return out;
  auto value = platform::readPropertyList(std::span<const uint8_t>(*bytes));
  if (!value || !value->array()) return {"unreadable"};
  for (const auto& item : *value->array()) {
    const platform::PlistValue* n = nullptr;
    if (const auto* d = item.dictionary())
      if (auto it = d->find("n"); it != d->end()) n = &it->second;
    out.push_back(n && n->string() ? *n->string() : "?");
  }
  return out;
}

ino_t inodeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FileProcessLogReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
    InitSorvelPlatformInfo();
  }
  void TearDown() override {
    platform::Bundle::resetForTesting();
    ResetSorvelPlatformInfoForTesting();
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }
  kuile::test::TempHome home;
};

TEST_F(FileProcessLogReportTest, KeepsTheNewestTwentyOnAddAndReadsTheFileBack) {
  auto store = FileProcessLogReport::init();
  std::vector<std::shared_ptr<ProcessLogRecord>> live;
  for (int i = 1; i <= 21; ++i) {
    live.push_back(record(i));
    store->addObject(live.back());
  }
  // A later step of the login changes its live record; the next write stores that.
  live.back()->fields["rst1"] = "0";
  store->writeTofile();
  store->flush();
  EXPECT_EQ(numbers(store->pendingRecords()), range(2, 21));

  store.reset();  // the next start reads what the file holds
  auto again = FileProcessLogReport::init();
  const auto back = again->pendingRecords();
  EXPECT_EQ(numbers(back), range(2, 21));
  EXPECT_EQ(back.back().fields.at("rst1"), "0");
  ASSERT_EQ(back.front().log.size(), 1u);
  EXPECT_EQ(back.front().log[0].at("cmd"), "0x810");
}

TEST_F(FileProcessLogReportTest, StoreThatGoesWritesWhatIsPending) {
  for (int round = 0; round < 20; ++round) {
    auto store = FileProcessLogReport::init();
    store->addObject(record(round));
    store->writeTofile();
  }
  // Each store read the file of the one before, which wrote on its way out if its write was queued.
  EXPECT_EQ(numbers(FileProcessLogReport::init()->pendingRecords()), range(0, 19));
}

// A change waits its delay before the file is written, and a list the file already holds (a
// sign-in's record that its report carried off again) is not written at all.
TEST_F(FileProcessLogReportTest, ChangesWaitTheirDelayAndAListTheFileHoldsIsNotWritten) {
  platform::ScopedManualClock clock;
  auto store = FileProcessLogReport::init();
  const std::filesystem::path file = store->filePath();
  store->addObject(record(1));
  store->writeTofile();
  clock.advance(FileProcessLogReport::kWriteDelay - std::chrono::milliseconds(1));
  EXPECT_FALSE(std::filesystem::exists(file));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return std::filesystem::exists(file); }, std::chrono::seconds(10)));
  EXPECT_EQ(numbersInFile(file), range(1, 1));

  ASSERT_TRUE(store->startReport());
  store->reportSucc();
  store->flush();
  EXPECT_TRUE(numbersInFile(file).empty());
  const auto ino = inodeOf(file);
  store->addObject(record(2));
  store->writeTofile();
  ASSERT_TRUE(store->startReport());
  store->reportSucc();
  store->flush();
  EXPECT_EQ(inodeOf(file), ino);
  EXPECT_TRUE(numbersInFile(file).empty());
}

TEST_F(FileProcessLogReportTest, UnreadableFileStartsEmpty) {
  {
    auto store = FileProcessLogReport::init();
    ASSERT_TRUE(platform::writeFileAtomically(store->filePath(), std::string_view("not a list")));
  }
  EXPECT_TRUE(FileProcessLogReport::init()->pendingRecords().empty());
}

// A failed report puts its records back after those gathered meanwhile, and the list never holds
// more than 20 (the oldest returned records go first).
TEST_F(FileProcessLogReportTest, FailedReportReturnsItsRecordsAfterTheNewOnesWithinTwenty) {
  struct Case {
    int inFlight, meanwhile;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {5, 3, concat(range(101, 103), range(1, 5))},
      {15, 10, concat(range(101, 110), range(6, 15))},
      {20, 20, range(101, 120)},
      {0, 2, range(101, 102)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inFlight) + "+" + std::to_string(c.meanwhile));
    home.wipeHome();
    auto store = FileProcessLogReport::init();
    for (int i = 1; i <= c.inFlight; ++i) store->addObject(record(i));
    ASSERT_TRUE(store->startReport());
    EXPECT_FALSE(store->startReport());  // one report at a time
    for (int i = 101; i < 101 + c.meanwhile; ++i) store->addObject(record(i));
    store->reportFailed();
    store->flush();
    EXPECT_FALSE(store->inFlight());
    EXPECT_EQ(numbers(store->pendingRecords()), c.expected);
    EXPECT_EQ(numbersInFile(store->filePath()), c.expected);
  }
}

// The records of a report in flight stay in the file until it is acknowledged, after those gathered
// meanwhile and within twenty, as a failure would put them back: a process that ends while its
// report waits sends them at its next start.
TEST_F(FileProcessLogReportTest, AReportInFlightStaysInTheFileUntilAcknowledged) {
  auto store = FileProcessLogReport::init();
  for (int i = 1; i <= 20; ++i) store->addObject(record(i));
  store->writeTofile();
  ASSERT_TRUE(store->startReport());
  store->flush();
  EXPECT_EQ(numbersInFile(store->filePath()), range(1, 20));
  for (int i = 101; i <= 105; ++i) store->addObject(record(i));
  store->writeTofile();
  store->flush();
  const auto kept = concat(range(101, 105), range(6, 20));
  EXPECT_EQ(numbersInFile(store->filePath()), kept);

  store->reportFailed();
  EXPECT_EQ(numbers(store->pendingRecords()), kept);
  ASSERT_TRUE(store->startReport());
  store->reportSucc();
  store->flush();
  EXPECT_TRUE(numbersInFile(store->filePath()).empty());
}

// A store made while another's report is in flight (the pool adds a login process while every one is
// in use) takes none of its records: they are the first store's until acknowledged or put back. And
// whoever writes the file keeps every live store's records in it, so a kill at any point loses none
// that was not acknowledged.
TEST_F(FileProcessLogReportTest, ASecondStoreTakesNoneOfTheRecordsOfAReportInFlight) {
  auto a = FileProcessLogReport::init();
  const std::string file = a->filePath();
  for (int i = 1; i <= 3; ++i) a->addObject(record(i));
  a->writeTofile();
  ASSERT_TRUE(a->startReport());
  auto b = FileProcessLogReport::init();
  EXPECT_TRUE(b->pendingRecords().empty());
  EXPECT_EQ(numbersInFile(file), range(1, 3));

  b->addObject(record(4));
  b->writeTofile();
  b->flush();
  EXPECT_EQ(numbersInFile(file), range(1, 4)) << "the second store's write dropped the report in flight";

  a->reportSucc();
  a->flush();
  EXPECT_EQ(numbersInFile(file), range(4, 4));
  EXPECT_EQ(numbers(b->pendingRecords()), range(4, 4));
  ASSERT_TRUE(b->startReport());
  const auto lst = kuile::test::processReportRecords(kuile::test::readProcessReport(*b->jsonLoginData()));
  ASSERT_TRUE(lst);
  ASSERT_EQ(lst->size(), 1u);
  EXPECT_EQ(*lst->at(0).asObject()->at("n").asString(), "4");
  b->reportSucc();
  b->flush();
  EXPECT_TRUE(numbersInFile(file).empty());
}

// Pending records are their store's too: a store made meanwhile takes none. What a store going away
// held (its report in flight among it) stays in the file, whoever writes it, and goes to the next
// store made, once.
TEST_F(FileProcessLogReportTest, PendingRecordsStayTheirStoresAndAStoreGoneLeavesItsToTheNextMade) {
  auto a = FileProcessLogReport::init();
  const std::string file = a->filePath();
  a->addObject(record(1));
  a->addObject(record(2));
  a->writeTofile();
  auto b = FileProcessLogReport::init();
  EXPECT_TRUE(b->pendingRecords().empty());
  EXPECT_EQ(numbersInFile(file), range(1, 2));

  ASSERT_TRUE(a->startReport());
  a->addObject(record(3));
  a->writeTofile();
  a.reset();  // its report's outcome never comes
  EXPECT_EQ(numbersInFile(file), concat(range(3, 3), range(1, 2)));
  b->addObject(record(4));
  b->writeTofile();
  b->flush();
  EXPECT_EQ(numbersInFile(file), concat(concat(range(3, 3), range(1, 2)), range(4, 4)));
  EXPECT_EQ(numbers(b->pendingRecords()), range(4, 4));

  auto c = FileProcessLogReport::init();
  EXPECT_EQ(numbers(c->pendingRecords()), concat(range(3, 3), range(1, 2)));
  EXPECT_TRUE(FileProcessLogReport::init()->pendingRecords().empty());
  ASSERT_TRUE(c->startReport());
  c->reportSucc();
  c->flush();
  EXPECT_EQ(numbersInFile(file), range(4, 4));
}

TEST_F(FileProcessLogReportTest, SucceededReportDropsItsRecords) {
  auto store = FileProcessLogReport::init();
  store->addObject(record(1));
  ASSERT_TRUE(store->startReport());
  store->addObject(record(2));
  store->reportSucc();
  store->flush();
  EXPECT_EQ(numbers(store->pendingRecords()), range(2, 2));
  EXPECT_EQ(numbersInFile(store->filePath()), range(2, 2));
}

TEST_F(FileProcessLogReportTest, ReportJsonAndBody) {
  auto info = platform::BundleInfo::defaults();
  info.displayName.reset();
  platform::Bundle::setMain(info);
  auto store = FileProcessLogReport::init();
  EXPECT_FALSE(store->jsonLoginString());  // nothing in flight
  EXPECT_FALSE(store->jsonLoginData());

  ASSERT_TRUE(store->startReport());  // no records: an empty list still goes
  auto body = store->jsonLoginData();
  ASSERT_TRUE(body);
  auto json = kuile::test::readProcessReport(*body);
  ASSERT_TRUE(json);
  const auto* o = json->asObject();
  ASSERT_TRUE(o);
  for (const char* key : {"os", "os_v", "app_v", "sdk_v", "ksid", "btime", "bver", "device", "app_n", "lst"})
    EXPECT_TRUE(o->count(key)) << key;
  EXPECT_FALSE(o->count("disp_name"));
  EXPECT_EQ(*o->at("os").asString(), "1");
  EXPECT_EQ(*o->at("ksid").asString(), sorvelPlatformInfo->guidForReport());
  ASSERT_TRUE(o->at("lst").asArray());
  EXPECT_TRUE(o->at("lst").asArray()->empty());
  store->reportSucc();

  info.displayName = "Kuile";
  platform::Bundle::setMain(info);
  store->addObject(record(7));
  ASSERT_TRUE(store->startReport());
  json = kuile::test::readProcessReport(*store->jsonLoginData());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json->asObject()->at("disp_name").asString(), "Kuile");
  const auto& lst = *json->asObject()->at("lst").asArray();
  ASSERT_EQ(lst.size(), 1u);
  EXPECT_EQ(*lst[0].asObject()->at("n").asString(), "7");
  EXPECT_EQ(*lst[0].asObject()->at("log").asArray()->at(0).asObject()->at("sub").asString(), "0x9");
}

TEST_F(FileProcessLogReportTest, BodyOverTheLimitIsRefused) {
  // Random text does not compress: over 10240 bytes of zlib stream is no body.
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245 + 12345;
    text.push_back(static_cast<char>('!' + (x >> 16) % 90));
  }
  EXPECT_FALSE(FileProcessLogReport::reportBody(text));
  auto small = FileProcessLogReport::reportBody(std::string(300, 'a'));
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)[0], 0);
  EXPECT_EQ((*small)[1], 1);
  EXPECT_EQ(size_t{(*small)[2]} << 8 | (*small)[3], small->size() - 4);
}

}  // namespace
}  // namespace sorvel

namespace sorvel {
namespace {

// A store's write still queued when its test ends lands before the home goes, and a write after
// that finds no home to bring back: nothing of the test's folder is left behind.
TEST(FileProcessLogReportHome, QueuedWritesLandBeforeTheHomeGoesAndNoneBringsItBack) {
  sorvel_innerlog_ctl = 0;
  std::shared_ptr<FileProcessLogReport> store;
  std::filesystem::path root, file;
  {
    kuile::test::TempHome home;
    root = home.root();
    InitSorvelPlatformInfo();
    store = FileProcessLogReport::init();
    file = store->filePath();
    store->addObject(record(1));
    store->writeTofile();
  }  // the home waits for the writer, then goes
  EXPECT_FALSE(std::filesystem::exists(root));
  store->addObject(record(2));
  store->writeTofile();
  store->flush();
  store.reset();  // a store going away writes what is pending
  EXPECT_FALSE(std::filesystem::exists(root)) << file;
  ResetSorvelPlatformInfoForTesting();
  sorvel_innerlog_ctl = 1;
}

}  // namespace
}  // namespace sorvel
