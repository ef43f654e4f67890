/*
 * Checks when a log line is made, what it looks like and where it goes. SORV_LOG first tests two
 * global switches, then hands the finished message to a live delegate or else to the system log,
 * which a capture object reads back here. The switches, the delegate and the main queue are shared
 * by the process, so the fixture restores them after each test. The last test compares the thread
 * number with the kernel's own.
 */
#include "login/core/SorvLog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "login/core/ErrorLogReport.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"
#include "tests/support/TempHome.h"

namespace sorvel {
namespace {

class SorvLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ErrorLogReport::resetForTesting(); }
  void TearDown() override {
    setSorvelLogDelegate(nullptr);
    ErrorLogReport::resetForTesting();
    platform::MainQueue::resetForTesting();
    // Tests below set these switches to 0 or 1; 1 and 2 are the values each later test starts
    // from.
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }
  kuile::test::TempHome home_;
  platform::ScopedManualClock clock_;
};

int gEvaluated = 0;
// The side effect shows whether the macro evaluated its arguments at all, which the absence of
// output alone would not.
int counted() { return ++gEvaluated; }

TEST_F(SorvLogTest, NothingIsFormattedWhenBothSwitchesAreOff) {
  sorvel_innerlog_ctl = 0;
  sorvel_login_level = 0;
  gEvaluated = 0;
  SORV_LOG(1, "%d", counted());
  EXPECT_EQ(gEvaluated, 0);
  // A line is let through when its level is not above this setting: with 1 here, the level 2 line
  // is dropped before its argument is evaluated and the level 1 line is made.
  sorvel_login_level = 1;
  SORV_LOG(2, "%d", counted());
  EXPECT_EQ(gEvaluated, 0);
  SORV_LOG(1, "%d", counted());
  EXPECT_EQ(gEvaluated, 1);
}

TEST_F(SorvLogTest, SystemLogLineNamesFileLineAndFunction) {
  sorvel_innerlog_ctl = 0;
  platform::SystemLogCapture capture;
  // The macro reports its own line, so it must stay directly below this one for at + 1 to match.
  const int at = __LINE__;
  SORV_LOG(2, "code=%d name=%s", -500, "x");
  EXPECT_EQ(capture.text(), SorvFormat("[SorvLog_test.cpp][%d]TestBody code=-500 name=x\n", at + 1));
}

TEST_F(SorvLogTest, DelegateTakesThePlaceOfTheSystemLogWhileItLives) {
  sorvel_innerlog_ctl = 0;
  platform::SystemLogCapture capture;
  std::vector<std::string> got;
  int innerLine = 0;
  auto delegate = std::make_shared<SorvLogDelegate>();
  delegate->log = [&](const char* file, const char* func, int line, const std::string& msg) {
    EXPECT_TRUE(std::string_view(file).ends_with("SorvLog_test.cpp"));
    EXPECT_STREQ(func, "TestBody");
    EXPECT_GT(line, 0);
    got.push_back(msg);
    // Stored from inside the lambda because the nested call reports the line where it stands, the
    // one right after this; keep the two together. Its function name is operator(), that of the
    // lambda.
    innerLine = __LINE__ + 1;
    SORV_LOG(1, "from inside the delegate");  // must not come back here
  };
  setSorvelLogDelegate(delegate);
  SORV_LOG(2, "to delegate %d", 1);
  // A single entry proves that the nested line did not enter the delegate a second time.
  EXPECT_EQ(got, std::vector<std::string>{"to delegate 1"});
  EXPECT_EQ(capture.text(),
            "[SorvLog_test.cpp][" + std::to_string(innerLine) + "]operator() from inside the delegate\n");

  // Held weakly: once the app lets it go, lines go to the system log again.
  delegate.reset();
  SORV_LOG(2, "to system log");
  EXPECT_NE(capture.text().find("to system log"), std::string::npos);
  EXPECT_EQ(got.size(), 1u);

  // A delegate without the method counts as none.
  auto empty = std::make_shared<SorvLogDelegate>();
  setSorvelLogDelegate(empty);
  SORV_LOG(2, "still system log");
  EXPECT_NE(capture.text().find("still system log"), std::string::npos);
}

TEST_F(SorvLogTest, RedactedShowsOnlyTheLength) {
  const std::vector<uint8_t> key(16, 0xAB);
  EXPECT_EQ(SorvRedacted(key), "<16 bytes>");
  EXPECT_EQ(SorvRedacted(std::string_view("secret")), "<6 bytes>");
  EXPECT_EQ(SorvRedacted(std::span<const uint8_t>{}), "<0 bytes>");
}

TEST_F(SorvLogTest, LongMessagesAreNotCut) {
  sorvel_innerlog_ctl = 0;
  platform::SystemLogCapture capture;
  const std::string big(5000, 'z');
  SORV_LOG(1, "%s!", big.c_str());
  EXPECT_NE(capture.text().find(big + "!\n"), std::string::npos);
}

// The number a line carries is the kernel's for the thread that made it: on another thread, and in
// a forked child (whose thread is a new one), after the parent's thread asked for its own.
TEST(SorvThreadIdTest, IsTheKernelsNumberOfTheCallingThread) {
  EXPECT_EQ(SorvThreadId(), static_cast<uint32_t>(::gettid()));
  // The second call checks that a repeated request gives the same number as the first.
  EXPECT_EQ(SorvThreadId(), static_cast<uint32_t>(::gettid()));
  uint32_t other = 0, otherKernel = 0;
  std::thread([&] {
    other = SorvThreadId();
    otherKernel = static_cast<uint32_t>(::gettid());
  }).join();
  EXPECT_EQ(other, otherKernel);
  // The calling thread is still alive, so the kernel cannot have given its number to the finished
  // one.
  EXPECT_NE(other, SorvThreadId());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, and _exit ends it without running the exit handlers
  // it inherited from the parent.
  if (child == 0) ::_exit(SorvThreadId() == static_cast<uint32_t>(::gettid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace sorvel
