/*
 * Tests crash reports at three stages: decoding report text held in memory, finding, loading and
 * purging the pending report file, and a real crash. For the last, the test binary runs itself
 * again with a filter that selects the child test and an environment variable that says how to
 * die, and the parent then reads what the child left. Both processes must resolve the same report
 * path. The reporter is shared by the whole process, so the fixture resets it around each test.
 */
#include "platform/crash/CrashReporter.h"
#include "platform/fs/AppFolders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/log/SystemLog.h"
#include "tests/support/TempHome.h"

namespace kuile::test {
namespace {

using platform::CrashReport;
using platform::CrashReporter;

// Set for the child process only; without it the child test skips itself, so a plain run of the
// binary does not crash.
constexpr const char* kCrashKind = "KUILE_CRASH_CHILD_KIND";

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { CrashReporter::shared().resetForTesting(); }
  void TearDown() override {
    // Drops the figures a test put in, which would otherwise reach the tests that follow.
    CrashReporter::setHostFiguresForTesting(nullptr, nullptr);
    CrashReporter::shared().resetForTesting();
  }
  // Runs the child test below, which enables the reporter and crashes as `kind` says.
  int crashChild(const std::string& kind) {
    // The sanitizer options leave SIGSEGV and SIGABRT to the reporter's handlers; AddressSanitizer
    // would otherwise take the segfault itself.
    return runProcess({"/proc/self/exe", "--gtest_filter=CrashReporterChild.EnablesAndCrashes"}, nullptr,
                      {{kCrashKind, kind}, {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:allow_user_segv_handler=1"}});
  }
  TempHome home_;
};

TEST_F(CrashReporterTest, DecodesAReportAndFillsTheFigures) {
  CrashReporter::setHostFiguresForTesting([] { return 1536.25; }, [] { return int64_t{20480}; });
  auto report = CrashReporter::decode(bytes("KUILE-CRASH 1\nsignal 11\nsignal-name SIGSEGV\npid 42\nprocess kuile\n"
                                            "time 1700000000\nframe 0x1234\nframe 0x5678\nend\n"),
                                      nullptr);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->signal, 11);
  EXPECT_EQ(report->processName, "kuile");
  EXPECT_EQ(report->frames.size(), 2u);
  EXPECT_TRUE(report->complete);
  // Figures are kept as text: 1536.25 gets no padding zeros and 20480 no decimal point.
  EXPECT_EQ(report->freeMemeory, "1536.25");
  EXPECT_EQ(report->freeSpace, "20480");
  const std::string text = report->text();
  EXPECT_NE(text.find("Process: kuile [42]"), std::string::npos) << text;
  EXPECT_NE(text.find("Signal: SIGSEGV (11)"), std::string::npos) << text;
  // 1700000000 is 19675 whole days after the epoch plus 80000 seconds, which is 22:13:20.
  EXPECT_NE(text.find("2023-11-14 22:13:20 UTC"), std::string::npos) << text;
}

TEST_F(CrashReporterTest, UnreadableFiguresFallBack) {
  CrashReporter::setHostFiguresForTesting([] { return std::nullopt; }, [] { return std::nullopt; });
  // There is no closing end line, which is what makes the report incomplete; a signal and a pid
  // are enough to decode it.
  auto report = CrashReporter::decode(bytes("KUILE-CRASH 1\nsignal 6\npid 1\n"), nullptr);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->complete);  // cut short by the crash: still a report
  EXPECT_EQ(report->freeMemeory, "2147483647");
  EXPECT_EQ(report->freeSpace, "0");
}

TEST_F(CrashReporterTest, RefusesWhatIsNotAReport) {
  // In turn: empty, no header, no signal, a signal that is no number, an unknown line, and a
  // signal too large for 64 bits.
  for (const std::string& text :
       {std::string(), std::string("hello\n"), std::string("KUILE-CRASH 1\npid 1\n"),
        std::string("KUILE-CRASH 1\nsignal x\npid 1\n"), std::string("KUILE-CRASH 1\nsignal 6\npid 1\ngarbage\n"),
        std::string("KUILE-CRASH 1\nsignal 99999999999999999999\npid 1\n")}) {
    // Declared inside the loop, so a message from the previous text cannot satisfy the check.
    std::string error;
    EXPECT_FALSE(CrashReporter::decode(bytes(text), &error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST_F(CrashReporterTest, HostFiguresAreReadable) {
  EXPECT_TRUE(platform::hostFreeMemoryMegabytes());
  EXPECT_TRUE(platform::fileSystemFreeMegabytes("/"));
  EXPECT_FALSE(platform::fileSystemFreeMegabytes("/no/such/folder"));
}

TEST_F(CrashReporterTest, PendingReportIsLoadedAndPurged) {
  auto& reporter = CrashReporter::shared();
  EXPECT_FALSE(reporter.hasPendingReport());
  std::string error;
  EXPECT_FALSE(reporter.loadPendingReportData(&error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(
      platform::writeFileAtomically(reporter.reportPath(), std::string_view("KUILE-CRASH 1\nsignal 6\npid 7\nend\n")));
  EXPECT_TRUE(reporter.hasPendingReport());
  auto data = reporter.loadPendingReportData(&error);
  ASSERT_TRUE(data);
  EXPECT_TRUE(CrashReporter::decode(*data, nullptr));
  EXPECT_TRUE(reporter.purgePendingReport());
  EXPECT_FALSE(reporter.hasPendingReport());
}

// A FIFO or folder where the report goes is no report: it is said, with its path, and left there.
TEST_F(CrashReporterTest, WhatStandsInThePlaceOfTheReportIsSaidAndKept) {
  auto& reporter = CrashReporter::shared();
  // Neither mkfifo nor create_directory makes missing parents, and nothing here has enabled the
  // reporter.
  ASSERT_TRUE(platform::ensureDirectory(reporter.reportPath().parent_path()));
  const std::string path = reporter.reportPath().string();
  for (const auto& [make, reason] :
       {std::pair<std::function<void()>, const char*>{[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                                                      "it is a FIFO, not a regular file"},
        {[&] { ASSERT_TRUE(std::filesystem::create_directory(path)); }, "it is a folder, not a file"}}) {
    SCOPED_TRACE(reason);
    make();
    platform::SystemLogCapture log;
    // Opening a FIFO to read can block until a writer comes, so the kind of file has to be found
    // out without waiting.
    EXPECT_FALSE(reporter.hasPendingReport());
    EXPECT_EQ(log.text(), "cannot read " + path + ": " + reason + "\n");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    // The path must be free before the next round makes a folder there.
    std::filesystem::remove(path);
  }
}

TEST_F(CrashReporterTest, ACrashingChildLeavesAReport) {
  for (const std::string& kind : {std::string("abort"), std::string("segv"), std::string("terminate")}) {
    SCOPED_TRACE(kind);
    // A report left by the previous kind would otherwise pass for this one's.
    CrashReporter::shared().purgePendingReport();
    EXPECT_EQ(crashChild(kind), -1);  // ended by its signal
    ASSERT_TRUE(CrashReporter::shared().hasPendingReport());
    auto data = CrashReporter::shared().loadPendingReportData(nullptr);
    ASSERT_TRUE(data);
    auto report = CrashReporter::decode(*data, nullptr);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->complete);
    // An uncaught exception ends in std::terminate, which aborts, so "terminate" shares SIGABRT
    // with "abort" and is told apart by its reason.
    EXPECT_EQ(report->signal, kind == "segv" ? SIGSEGV : SIGABRT);
    EXPECT_FALSE(report->processName.empty());
    EXPECT_FALSE(report->frames.empty());
    if (kind == "terminate") {
      EXPECT_NE(report->reason.find("boom"), std::string::npos) << report->reason;
    }
  }
}

// Runs only as the child of the test above.
TEST(CrashReporterChild, EnablesAndCrashes) {
  const char* kind = std::getenv(kCrashKind);
  if (kind == nullptr) GTEST_SKIP() << "runs as a child process only";
  std::string error;
  ASSERT_TRUE(CrashReporter::shared().enable(&error)) << error;
  const std::string k = kind;
  if (k == "abort") std::abort();
  if (k == "segv") ::raise(SIGSEGV);
  // Thrown on a thread of its own because GoogleTest would catch it in the test body, and
  // std::terminate would not run.
  if (k == "terminate") std::thread([] { throw std::runtime_error("boom"); }).join();
  // Reached when nothing crashed; status 0 then fails the parent's check for -1.
  std::_Exit(0);
}

}  // namespace
}  // namespace kuile::test
