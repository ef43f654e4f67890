/*
 * Runs the log from writing to arrival: lines go into day files under a temporary home, are
 * uploaded over HTTP to a local peer, and are compared with what the peer unpacked. A manual clock
 * fixes the current day, and hand-written files stand for the other days. The fixture resets the
 * process-wide log, main queue and settings around each test, because the tests share them. Return
 * codes and arrivals are checked separately, since a return of 0 does not show that a package was
 * sent.
 */
#include "login/transport/ErrorLogUpload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>

#include "login/core/ErrorLogReport.h"
#include "login/core/SorvLog.h"
#include "login/transport/SorvTransportSettings.h"
#include "login/transport/UploadLogFile.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "tests/peers/LogServerPeer.h"
#include "tests/support/TempHome.h"

namespace {

using kuile::test::LogServerPeer;
using sorvel::ErrorLogReport;
using sorvel::ErrorLogUpload;
using namespace std::chrono_literals;

// Converts to the offsets std::tm uses, years from 1900 and months from 0: 5 January 2014 becomes
// tm_year 114 and tm_mon 0. The -1 in tm_isdst lets mktime decide whether summer time applies, so
// the hour is the local wall hour.
platform::Clock::WallTime localWall(int year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

int64_t seconds(platform::Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The day must be one for which both calls give a value, because their results are dereferenced
// without a check.
std::string dayPath(const std::string& day) {
  return *ErrorLogReport::_filePathWithDirName(ErrorLogReport::_dirPath(), *ErrorLogReport::_dayByBase64(day));
}

// A day file written as the log writes it: big-endian length, then zlib's compression of the line.
void writeDayFile(const std::string& day, const std::vector<std::string>& lines) {
  std::vector<uint8_t> out;
  for (const auto& line : lines) {
    // compressBound gives the worst-case size for the buffer; compress then overwrites n with the
    // real size. The header and the copy below must therefore use n, not z.size().
    uLongf n = compressBound(line.size());
    std::vector<uint8_t> z(n);
    ASSERT_EQ(compress(z.data(), &n, reinterpret_cast<const Bytef*>(line.data()), line.size()), Z_OK);
    // Writes the highest byte first: n = 300 gives 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
  }
  ASSERT_TRUE(platform::writeFileAtomically(dayPath(day), out));
}

// The messages of the log's lines, in order, after the account field.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // The marker is 13 characters long, and one more is taken off for the newline at the end. With
    // the marker at 20 and "len=16\n" after it, the line has 40 characters and 40 - 20 - 14 = 6
    // are kept. A line without the marker is returned whole, so it shows up in a failure message.
    const auto at = line.find("[         0] ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 13, line.size() - at - 14));
  }
  return out;
}

class LogUploadE2E : public ::testing::Test {
 protected:
  // Noon on 5 January 2014 local time makes 20140105 the current day, the name the tests use for
  // the file being logged to.
  LogUploadE2E() : clock_(localWall(2014, 1, 5, 12)) {}

  void SetUp() override {
    reset();
    sorvel::sorvel_innerlog_ctl = 1;
    sorvel::sorvel_login_level = 0;
    auto s = sorvel::SorvTransportSettings::builtIn();
    s.logServerBaseUrl = peer_.baseUrl();
    ASSERT_TRUE(sorvel::SorvTransportSettings::setCurrent(s));
  }
  void TearDown() override {
    sorvel::UploadLogFile::resetQueueForTesting();
    reset();
    sorvel::SorvTransportSettings::setCurrent(std::nullopt);
    sorvel::sorvel_login_level = 2;
  }
  static void reset() {
    ErrorLogReport::resetForTesting();
    platform::MainQueue::resetForTesting();
  }

  kuile::test::TempHome home_;
  platform::ScopedManualClock clock_;
  LogServerPeer peer_{"127.0.0.2"};
};

TEST_F(LogUploadE2E, DayFileLinesAreRecoveredByTheLogServer) {
  auto log = ErrorLogReport::singleton();
  log->setUserAccount("12345");
  log->setUserAccount("67890");  // the first numeric account stays
  log->setAppid(77);
  SORV_LOG(1, "login started for %s", "12345");
  SORV_LOG(4, "len=%d", 16);
  SORV_LOG(3, "reply \xE4\xB8\xAD");

  ErrorLogUpload upload(log);
  EXPECT_EQ(upload.uploadLogWithDay("20140105"), 0);
  ASSERT_TRUE(peer_.waitForPackages(1, 10s));
  const auto p = peer_.packages()[0];
  ASSERT_TRUE(p.outerOk);
  EXPECT_EQ(p.uin, 12345u);
  EXPECT_EQ(p.appid, 77u);
  EXPECT_TRUE(p.ticket.empty());
  ASSERT_TRUE(p.innerOk);
  EXPECT_TRUE(p.builtInKey);
  EXPECT_EQ(p.type, 1);
  EXPECT_EQ(p.innerUin, 12345u);
  const auto created = ErrorLogReport::creationTime(dayPath("20140105"));
  ASSERT_TRUE(created);
  EXPECT_EQ(p.createTime, static_cast<uint32_t>(seconds(*created)));
  ASSERT_TRUE(p.recordsOk);
  const auto got = messages(p.lines);
  const std::vector<std::string> ours = {"login started for 12345", "len=16", "reply \xE4\xB8\xAD"};
  // Each search starts at the previous match, which proves the order while allowing other lines in
  // between. The match itself is not skipped, so two equal neighbours in the expected list would
  // both match one line.
  auto at = got.begin();
  for (const auto& line : ours) {
    at = std::find(at, got.end(), line);
    ASSERT_NE(at, got.end()) << "missing or out of order: " << line << "\n" << ::testing::PrintToString(got);
  }
}

TEST_F(LogUploadE2E, CodesAndDayRanges) {
  auto log = ErrorLogReport::singleton();
  ErrorLogUpload upload(log);
  EXPECT_EQ(upload.uploadLogWithDay("20140101"), ErrorLogUpload::kErrNoFile);
  EXPECT_EQ(upload.uploadLogWithDay(std::string(100, '1')), ErrorLogUpload::kErrNoFileName);
  // Two bytes cannot even hold the four-byte length in front of a record.
  ASSERT_TRUE(platform::writeFileAtomically(dayPath("20140102"), std::string_view("ab")));
  EXPECT_EQ(upload.uploadLogWithDay("20140102"), 0);  // 2 bytes: nothing is sent

  writeDayFile("20140106", {"day six\n"});
  writeDayFile("20140107", {"day seven\n"});
  writeDayFile("20140108", {"day eight\n", "and more\n"});
  const int64_t from = seconds(localWall(2014, 1, 6, 10));
  EXPECT_EQ(upload.uploadLogFromDay(from, from - 1), ErrorLogUpload::kErrRange);
  EXPECT_EQ(upload.uploadLogFromDay(from, from), 0);
  ASSERT_TRUE(peer_.waitForPackages(1, 10s));
  // The end falls at 22:00 on 7 January, yet the file of the 8th is expected as well: the range is
  // not cut off at the calendar day of its end. The 6th is sent a second time, which brings the
  // total to 1 + 3 = 4 packages.
  EXPECT_EQ(upload.uploadLogFromDay(from, from + 36 * 3600), 0);
  ASSERT_TRUE(peer_.waitForPackages(4, 10s));

  SORV_LOG(2, "today's line");
  EXPECT_EQ(upload.uploadLog(), 0);
  ASSERT_TRUE(peer_.waitForPackages(5, 10s));
  // The empty block waits its turn behind the uploads already queued, so the exact count below is
  // not taken too early.
  sorvel::UploadLogFile::uploadQueue()->sync([] {});

  std::vector<std::vector<std::string>> lines;
  for (const auto& p : peer_.packages()) lines.push_back(p.lines);
  ASSERT_EQ(lines.size(), 5u) << "the empty and the missing day sent nothing";
  EXPECT_EQ(lines[0], (std::vector<std::string>{"day six\n"}));
  EXPECT_EQ(lines[1], (std::vector<std::string>{"day six\n"}));
  EXPECT_EQ(lines[2], (std::vector<std::string>{"day seven\n"}));
  EXPECT_EQ(lines[3], (std::vector<std::string>{"day eight\n", "and more\n"}));
  const auto today = messages(lines[4]);
  // The library may add its own lines to today's file, so the line is searched for instead of
  // comparing the whole list.
  EXPECT_NE(std::find(today.begin(), today.end(), "today's line"), today.end());
}

}  // namespace
