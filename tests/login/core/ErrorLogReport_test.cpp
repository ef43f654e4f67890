/*
 * Checks the day log: lines gather in memory, a background queue writes them as compressed
 * records, and each day has its own file. A batch goes to the writer at its hundredth line or five
 * seconds after its first, while syncLog writes at once. The clock is manual and the main queue
 * runs when a test asks, so a test must advance time, run the queue and wait for the writer before
 * reading what a timer wrote. Posting the foreground notification switches to a new day's file and
 * removes old ones; starting the logger removes old ones too.
 */
#include "login/core/ErrorLogReport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "login/core/SorvLog.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"
#include "tests/support/TempHome.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tm counts years from 1900 and months from 0. The -1 in tm_isdst lets mktime work out daylight
// saving for the date, so the result is that local time in the machine's own zone.
platform::Clock::WallTime localWall(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Reads a day file the way the log server does: u32 big-endian length, then a zlib stream.
std::vector<std::string> readRecords(const fs::path& path) {
  // A missing file reads as no records, which lets tests assert that nothing has been written yet.
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) {
      ADD_FAILURE() << "torn length at " << at;
      break;
    }
    // The cast comes before the shift, as a byte of 0x80 or more moved 24 places would not fit a
    // signed int. Bytes 00 00 00 10 give 16.
    const uint32_t n = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
                       uint32_t{bytes[at + 3]};
    at += 4;
    if (bytes.size() - at < n) {
      ADD_FAILURE() << "torn record at " << at;
      break;
    }
    std::string out(1024, '\0');
    uLongf outLength = 0;
    int rc = Z_BUF_ERROR;
    while (rc == Z_BUF_ERROR) {
      // uncompress overwrites outLength with the size it produced, so the capacity is set again on
      // each pass. A line over 1024 bytes doubles the buffer until it fits.
      outLength = out.size();
      rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &outLength, &bytes[at], n);
      if (rc == Z_BUF_ERROR) out.resize(out.size() * 2);
    }
    EXPECT_EQ(rc, Z_OK) << "record at " << at;
    out.resize(outLength);
    lines.push_back(out);
    at += n;
  }
  return lines;
}

// The message part of each line, found after the account field (always 0).
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // The account is padded to ten places, so the marker has 13 characters: two brackets, ten for
    // the number and a space. The length also drops the closing newline, hence 14.
    const size_t at = line.find("[         0] ");
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\n")) << line;
    if (at == std::string::npos || line.empty()) continue;
    out.push_back(line.substr(at + 13, line.size() - at - 14));
  }
  return out;
}

std::vector<std::string> numbered(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Starting at noon on 5 January 2014 fixes the default day file's name. The logger and the main
// queue are process-wide, so both are reset around each test. TearDown also puts the two log
// switches back to 1 and 2, since one test changes them and the others rely on lines reaching the
// file.
class ErrorLogReportTest : public ::testing::Test {
 protected:
  ErrorLogReportTest() : clock_(localWall(2014, 1, 5, 12, 0, 0)) {}

  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }
  static void reset() {
    ErrorLogReport::resetForTesting();
    platform::MainQueue::resetForTesting();
  }

  static void drain() { ErrorLogReport::sharedQueue()->waitUntilAllOperationsAreFinished(); }
  // Moves time on, runs what fell due on the main queue, then lets the writer finish.
  void pass(platform::Clock::Duration by) {
    clock_.advance(by);
    platform::MainQueue::runUntilIdle();
    drain();
  }

  fs::path folder() const { return home_.home() / "Library" / "Caches" / "SorvelCache"; }
  fs::path dayFile(const char* name = "MjAxNDAxMDU=") const { return folder() / name; }

  kuile::test::TempHome home_;
  platform::ScopedManualClock clock_;
};

TEST(ErrorLogItemTest, TextForm) {
  ErrorLogItem item;
  item.date = "2014-01-05 12:00:00.007";
  item.thread = 0x1a2b;
  item.file = "SorvTlv.cpp";
  item.line = 42;
  item.func = "encode";
  item.uin = 0;
  item.msg = "len=16";
  EXPECT_EQ(item.outputString(), "[2014-01-05 12:00:00.007][1a2b][SorvTlv.cpp][42]encode[         0] len=16\n");
}

TEST_F(ErrorLogReportTest, RecordsInflateBackToTheLinesInOrder) {
  platform::SystemLogCapture quiet;
  clock_.advance(7ms);
  // Must stay directly above the first SORV_LOG: the expected line number is at + 1.
  const int at = __LINE__;
  SORV_LOG(4, "first %d", 1);
  SORV_LOG(1, "%s", "second");
  SORV_LOG(3, "third: \xE4\xB8\xAD");
  auto log = ErrorLogReport::singleton();
  // Calls the writer without the macro to fix the thread and path; the record keeps just the file
  // name, SorvSdk.cpp.
  log->writeLog(0xbeef, "/src/login/sdk/SorvSdk.cpp", 77, "login", "n=%u", 3u);
  EXPECT_EQ(log->syncLog(), 0);

  // The name of 5 January 2014 is the base64 of "20140105".
  EXPECT_EQ(ErrorLogReport::_curDay(), "20140105");
  EXPECT_EQ(ErrorLogReport::_dayByBase64("20140105"), "MjAxNDAxMDU=");
  EXPECT_EQ(log->logFile(), dayFile().string());

  const auto lines = readRecords(dayFile());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            SorvFormat("[2014-01-05 12:00:00.007][%x][ErrorLogReport_test.cpp][%d]TestBody[         0] first 1\n",
                       SorvThreadId(), at + 1));
  EXPECT_EQ(lines[3], "[2014-01-05 12:00:00.007][beef][SorvSdk.cpp][77]login[         0] n=3\n");
  EXPECT_EQ(messages(lines), (std::vector<std::string>{"first 1", "second", "third: \xE4\xB8\xAD", "n=3"}));
}

// One byte grows when compressed, since zlib's header and checksum alone take six, so the output
// cannot be assumed to fit the input's size.
TEST_F(ErrorLogReportTest, ShortDataIsStoredWhateverItCompressesTo) {
  auto log = ErrorLogReport::singleton();
  const uint8_t one[] = {'a'};
  log->_writeDataToFile(one);
  log->_writeDataToFile({});  // nothing for empty data
  log->clearFileHandle();
  EXPECT_EQ(readRecords(dayFile()), std::vector<std::string>{"a"});
}

// The timer runs from the first line and later lines do not restart it: 3 s + 1.9 s = 4.9 s is too
// early, and 0.1 s more reaches five. With 99 lines the batch stays one short of the handover by
// count.
TEST_F(ErrorLogReportTest, NinetyNineLinesAreWrittenFiveSecondsAfterTheFirst) {
  SORV_LOG(4, "line 0");
  clock_.advance(3s);
  for (int i = 1; i < 99; ++i) SORV_LOG(4, "line %d", i);
  auto log = ErrorLogReport::singleton();
  EXPECT_TRUE(log->hasTimer());

  pass(1900ms);  // 4.9 s after the first line
  EXPECT_TRUE(readRecords(dayFile()).empty());
  EXPECT_EQ(log->caches().size(), 99u);

  pass(100ms);
  EXPECT_EQ(messages(readRecords(dayFile())), numbered("line ", 0, 99));
  EXPECT_FALSE(log->hasTimer());
  EXPECT_TRUE(log->caches().empty());
}

TEST_F(ErrorLogReportTest, TheHundredthLineHandsOverAtOnceWithNoTimerLeft) {
  for (int i = 0; i < 100; ++i) SORV_LOG(4, "line %d", i);
  auto log = ErrorLogReport::singleton();
  EXPECT_FALSE(log->hasTimer());
  // The delayed call must be cancelled, not just forgotten, or it would fire early into the next
  // batch.
  EXPECT_EQ(platform::DelayedCalls::pendingCount(log.get()), 0u);
  EXPECT_TRUE(log->caches().empty());
  drain();  // no time passes
  EXPECT_EQ(messages(readRecords(dayFile())), numbered("line ", 0, 100));

  // The next line starts a new batch with its own timer.
  SORV_LOG(4, "line 100");
  EXPECT_TRUE(log->hasTimer());
  pass(5s);
  EXPECT_EQ(readRecords(dayFile()).size(), 101u);
}

// 0x100000 is 1 MiB and 0xF0000 is 983040. The check follows the write, so a file that started at
// the limit ends at size 0 and the line just logged goes with it. The x bytes are not records, so
// the smaller case compares sizes only.
TEST_F(ErrorLogReportTest, SizeLimitIsCheckedAfterEachBatch) {
  struct Case {
    size_t before;
    bool emptied;
  };
  for (const Case c : {Case{0x100000, true}, Case{0xF0000, false}}) {
    SCOPED_TRACE(c.before);
    reset();
    fs::create_directories(folder());
    {
      std::ofstream out(dayFile(), std::ios::binary | std::ios::trunc);
      out << std::string(c.before, 'x');
    }
    SORV_LOG(4, "after");
    pass(5s);
    const auto size = fs::file_size(dayFile());
    if (c.emptied) {
      EXPECT_EQ(size, 0u);
      // The file carries on from empty.
      SORV_LOG(4, "next");
      ErrorLogReport::singleton()->syncLog();
      EXPECT_EQ(messages(readRecords(dayFile())), std::vector<std::string>{"next"});
    } else {
      EXPECT_GT(size, c.before);
    }
  }
}

// The file sevenless is one second short of seven days and survives the start; two seconds later
// it is one second over and goes at the next foreground. A file's stamp in .created is deleted
// along with it.
TEST_F(ErrorLogReportTest, DayFilesOlderThanSevenDaysAreDeletedAtStartAndOnForeground) {
  fs::create_directories(folder());
  const auto now = clock_.clock().wallNow();
  const auto make = [&](const char* name, platform::Clock::WallTime created) {
    std::ofstream(folder() / name) << "old";
    ASSERT_TRUE(ErrorLogReport::setCreationTime((folder() / name).string(), created));
  };
  make("eight", now - 24h * 8);
  make("six", now - 24h * 6);
  make("sevenless", now - 24h * 7 + 1s);

  ErrorLogReport::singleton();  // start
  drain();
  EXPECT_FALSE(fs::exists(folder() / "eight"));
  EXPECT_FALSE(fs::exists(folder() / ".created" / "eight"));
  EXPECT_TRUE(fs::exists(folder() / "six"));
  EXPECT_TRUE(fs::exists(folder() / "sevenless"));
  EXPECT_TRUE(fs::exists(dayFile()));

  pass(2s);
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillEnterForegroundNotification);
  drain();
  EXPECT_FALSE(fs::exists(folder() / "sevenless"));
  EXPECT_TRUE(fs::exists(folder() / "six"));

  // The day file made at start is stamped then, and goes eight days later.
  pass(24h * 8);
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillEnterForegroundNotification);
  drain();
  EXPECT_FALSE(fs::exists(folder() / "six"));
  EXPECT_FALSE(fs::exists(dayFile()));
}

// The 5 s pass takes 23:59:58 to 00:00:03 on the 6th, yet the open file stays in use: a new line
// does not switch the day, the foreground notification does.
TEST_F(ErrorLogReportTest, LinesAfterMidnightStayInThePreviousFileUntilForeground) {
  clock_.clock().setWallNow(localWall(2014, 1, 5, 23, 59, 58));
  SORV_LOG(4, "before midnight");
  pass(5s);
  SORV_LOG(4, "after midnight");
  auto log = ErrorLogReport::singleton();
  log->syncLog();
  const fs::path nextDay = dayFile("MjAxNDAxMDY=");  // 20140106
  EXPECT_EQ(messages(readRecords(dayFile())), (std::vector<std::string>{"before midnight", "after midnight"}));
  EXPECT_FALSE(fs::exists(nextDay));

  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillEnterForegroundNotification);
  SORV_LOG(4, "next day");
  log->syncLog();
  EXPECT_EQ(log->logFile(), nextDay.string());
  EXPECT_EQ(messages(readRecords(nextDay)), std::vector<std::string>{"next day"});
  EXPECT_EQ(readRecords(dayFile()).size(), 2u);
}

// Holds the day log's write job at its third line until released.
class HeldJob {
 public:
  // Only the third call waits; later ones pass straight through. The wait lets go of m_, which
  // waitHeld and release need, and ends after 10 s so a failed test cannot hang on it.
  HeldJob() {
    ErrorLogReport::setLineWriteHookForTesting([this] {
      std::unique_lock lock(m_);
      if (++calls_ != 3) return;
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return released_; });
    });
  }
  bool waitHeld() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  ~HeldJob() {
    // Needed when a failed ASSERT leaves the test before its own release, which would otherwise
    // hold the writer for up to 10 s.
    release();
    ErrorLogReport::setLineWriteHookForTesting(nullptr);
  }
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool held_ = false, released_ = false;
};

// A write job held by the test after two of its lines: syncLog must write the rest of it and the
// batch, and the job, once let go, must write nothing more.
TEST_F(ErrorLogReportTest, SyncLogDuringARunningJobWritesEachLineOnce) {
  HeldJob job;

  // A hundred lines hand over at once, so the job starts without moving the clock. The five after
  // them form a new batch, which syncLog has to write behind the job's remaining lines.
  for (int i = 0; i < 100; ++i) SORV_LOG(4, "job %d", i);
  ASSERT_TRUE(job.waitHeld());
  for (int i = 0; i < 5; ++i) SORV_LOG(4, "batch %d", i);

  auto log = ErrorLogReport::singleton();
  EXPECT_EQ(log->syncLog(), 0);
  auto expected = numbered("job ", 0, 100);
  for (const auto& s : numbered("batch ", 0, 5)) expected.push_back(s);
  EXPECT_EQ(messages(readRecords(dayFile())), expected);  // written while the job still waits
  EXPECT_FALSE(log->hasTimer());

  job.release();
  drain();
  EXPECT_EQ(messages(readRecords(dayFile())), expected);
}

// A job's lines go to the file together once it ends; the day changing while it runs still leaves
// the lines it made before in the day they were made, and the rest in the new day's file.
TEST_F(ErrorLogReportTest, LinesOfARunningJobStayInTheirDayWhenTheDayChanges) {
  clock_.clock().setWallNow(localWall(2014, 1, 5, 23, 59, 58));
  HeldJob job;
  for (int i = 0; i < 100; ++i) SORV_LOG(4, "job %d", i);
  ASSERT_TRUE(job.waitHeld());
  const fs::path firstDay = dayFile();
  clock_.advance(5s);  // the writer is held: nothing to wait for
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillEnterForegroundNotification);
  EXPECT_EQ(messages(readRecords(firstDay)), numbered("job ", 0, 2));
  job.release();
  drain();
  EXPECT_EQ(messages(readRecords(firstDay)), numbered("job ", 0, 2));
  EXPECT_EQ(messages(readRecords(dayFile("MjAxNDAxMDY="))), numbered("job ", 2, 100));  // 20140106
}

// The clock never moves here, so no timer fires; the hundred-line handovers and syncLog compete
// for the same lines. Each message is unique, 4 * 300 = 1200 in all: a smaller map means a lost
// line, a count above 1 a repeated one. Order is not checked.
TEST_F(ErrorLogReportTest, SyncLogWhileThreadsLogLosesNothingAndRepeatsNothing) {
  constexpr int kThreads = 4, kLines = 300;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &done] {
      for (int i = 0; i < kLines; ++i) SORV_LOG(4, "t%d-%d", t, i);
      ++done;
    });
  }
  auto log = ErrorLogReport::singleton();
  while (done.load() < kThreads) log->syncLog();
  for (auto& th : threads) th.join();
  log->syncLog();
  drain();

  std::map<std::string, int> seen;
  for (const auto& msg : messages(readRecords(dayFile()))) ++seen[msg];
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
  for (const auto& [msg, count] : seen) EXPECT_EQ(count, 1) << msg;
}

// ctl decides whether the file gets the line, and level is the highest line level that reaches the
// system log; neither affects the other. Level 0 stops even a level 1 line.
TEST_F(ErrorLogReportTest, SwitchesChooseWhereALineGoes) {
  struct Case {
    int ctl, level, lineLevel;
    bool inFile, inSystemLog;
  };
  const Case cases[] = {
      {1, 2, 3, true, false},  // level 2: a level-3 line reaches only the file
      {1, 2, 2, true, true},  {1, 2, 1, true, true},   {0, 2, 2, false, true},
      {0, 4, 4, false, true}, {0, 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ctl << "/" << c.level << "/" << c.lineLevel);
    reset();
    // The folder goes after reset and before the next logger starts, so records of the previous
    // case are not counted.
    fs::remove_all(folder());
    sorvel_innerlog_ctl = c.ctl;
    sorvel_login_level = c.level;
    platform::SystemLogCapture capture;
    SORV_LOG(c.lineLevel, "marker %d", c.lineLevel);
    ErrorLogReport::singleton()->syncLog();
    const auto lines = readRecords(dayFile());
    EXPECT_EQ(!lines.empty(), c.inFile);
    EXPECT_EQ(capture.text().find("marker") != std::string::npos, c.inSystemLog) << capture.text();
  }
}

// An account counts only if it is all digits and fits 32 bits: 12ab fails despite its leading
// digits, 99999999999 exceeds 4294967295, so 7 is taken. Once set, the number stays, hence the
// reset for each case, while userAccount follows the latest value.
TEST_F(ErrorLogReportTest, TheFirstNumericAccountStaysTheUploadNumber) {
  struct Case {
    std::vector<std::string> accounts;
    uint32_t uin;
  };
  const Case cases[] = {
      {{"10001", "20002"}, 10001},
      {{"name@example", "20002"}, 20002},
      {{"12ab", "99999999999", "7"}, 7},
      {{"4294967295"}, 4294967295u},
  };
  for (const Case& c : cases) {
    reset();
    auto log = ErrorLogReport::singleton();
    for (const auto& a : c.accounts) log->setUserAccount(a);
    EXPECT_EQ(log->uin(), c.uin);
    EXPECT_EQ(log->userAccount(), c.accounts.back());
  }
}

}  // namespace
}  // namespace sorvel

// A day file's creation stamp is whatever another process or a damaged disk left: a count of
// seconds past the clock's range is held to it, never an overflow.
TEST(ErrorLogCreationStamp, AnyNumberReadsAsATimeWithinTheClock) {
  kuile::test::TempHome home;
  const std::filesystem::path day = home.home() / "day.log";
  std::filesystem::create_directories(home.home() / ".created");
  std::ofstream(day) << "x";
  // The ordinary stamp comes last because the check after the loop reads back the file it leaves.
  for (const char* stamp : {"170001700000000", "-9223372036854775807", "1700000000"}) {
    std::ofstream(home.home() / ".created" / "day.log", std::ios::trunc) << stamp;
    const auto when = sorvel::ErrorLogReport::creationTime(day.string());
    ASSERT_TRUE(when) << stamp;
  }
  const auto normal = sorvel::ErrorLogReport::creationTime(day.string());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(normal->time_since_epoch()).count(), 1700000000);
}
