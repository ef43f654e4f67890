/*
 * Checks the error record that login callbacks carry: how its fields store values, how its
 * factories turn a server answer or a local failure into code and texts, and that it can be read
 * while another thread writes. The factory texts depend on the process-wide wording object, so the
 * test that picks a language also resets it.
 */
#include "login/protocol/SorvErrInfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "login/protocol/SorvWording.h"

namespace {

using sorvel::SorvErrInfo;
using sorvel::SorvWording;

TEST(SorvErrInfoTest, FreshRecordHoldsNothing) {
  SorvErrInfo info;
  EXPECT_EQ(info.wErrorCode(), 0);
  EXPECT_EQ(info.wErrorAddType(), 0);
  EXPECT_EQ(info.sErrorUserAccount(), std::nullopt);
  EXPECT_EQ(info.sErrorTitle(), std::nullopt);
  EXPECT_EQ(info.sErrorMsg(), std::nullopt);
  EXPECT_EQ(info.sErrorAdd(), std::nullopt);
}

TEST(SorvErrInfoTest, CodesKeepTheirLow16BitsAndTextsAreTheRecordsOwn) {
  SorvErrInfo info;
  // Both setters take 32 bits and keep 16: 0x12345 becomes 0x2345, and -1, cast to 0xFFFFFFFF,
  // becomes 0xFFFF.
  const uint32_t wide = 0x12345;
  const int32_t negative = -1;
  info.setWErrorCode(wide);
  info.setWErrorAddType(static_cast<uint32_t>(negative));
  EXPECT_EQ(info.wErrorCode(), 0x2345);
  EXPECT_EQ(info.wErrorAddType(), 0xFFFF);

  std::string msg = "wrong password";
  info.setSErrorMsg(msg);
  // Changing the caller's string afterwards must not reach the text already stored.
  msg[0] = 'W';
  EXPECT_EQ(info.sErrorMsg(), "wrong password");
  info.setSErrorAdd("");  // empty is a value, unlike none
  EXPECT_EQ(info.sErrorAdd(), "");
}

TEST(SorvErrInfoTest, ServerInformationIsKeptAsSent) {
  const auto info = SorvErrInfo::fromServer(1, "server title", "server message", 3, "https://help");
  EXPECT_EQ(info->wErrorCode(), 1);
  EXPECT_EQ(info->sErrorTitle(), "server title");
  EXPECT_EQ(info->sErrorMsg(), "server message");
  EXPECT_EQ(info->wErrorAddType(), 3);
  EXPECT_EQ(info->sErrorAdd(), "https://help");
  EXPECT_EQ(info->sErrorUserAccount(), std::nullopt);
}

TEST(SorvErrInfoTest, LibraryRecordsTakeCodeAndTextsFromTheirSituation) {
  // Set before the table is built, because the factories run while it is initialised and the
  // expected texts are English.
  SorvWording::singleton().setLangSource([] { return 1033; });
  struct Case {
    const char* situation;
    std::shared_ptr<SorvErrInfo> info;
    uint16_t code;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"damaged reply", SorvErrInfo::forReturnPkgErr(), 6, "Pack error"},
      {"no network (65)", SorvErrInfo::forSocketError(65), 5, "No network connection"},
      {"no network (51)", SorvErrInfo::forSocketError(51), 5, "No network connection"},
      {"no network (Linux)", SorvErrInfo::forSocketError(ENETUNREACH), 5, "No network connection"},
      {"no route (Linux)", SorvErrInfo::forSocketError(EHOSTUNREACH), 5, "No network connection"},
      {"other socket error", SorvErrInfo::forSocketError(ECONNRESET), 1, "Network error"},
      {"step cannot start", SorvErrInfo::forStepFailure(0), 0, "Unable to login, please try again."},
      {"step result", SorvErrInfo::forStepFailure(0x10013), 0x13, "Unable to login, please try again."},
      {"reply code", SorvErrInfo::makeByLibrary(18, sorvel::kWordingAccountOrPasswordError), 18,
       "Wrong account or password."},
  };
  // The checks use EXPECT, so a failing case neither hides the later ones nor skips the reset
  // after the loop. Step result 0x10013 expects 0x13, again the low 16 bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    EXPECT_EQ(c.info->wErrorCode(), c.code);
    EXPECT_EQ(c.info->sErrorTitle(), "Unable to login");
    EXPECT_EQ(c.info->sErrorMsg(), c.msg);
    EXPECT_EQ(c.info->wErrorAddType(), 0);
    EXPECT_EQ(c.info->sErrorAdd(), std::nullopt);
  }
  // After the reset a new record takes the default Chinese wording, which shows the language
  // choice did not stick.
  SorvWording::resetForTesting();
  EXPECT_EQ(SorvErrInfo::forReturnPkgErr()->sErrorMsg(), "回包错误");
}

TEST(SorvErrInfoTest, ReadsDuringWritesSeeWholeValues) {
  // The record is made on the run queue and read on the caller's queue.
  SorvErrInfo info;
  // Different letters and lengths, so a value mixed from two writes equals neither string.
  const std::string a(200, 'a'), b(300, 'b');
  // Stored before the thread starts, so even the first read finds a text rather than none.
  info.setSErrorMsg(a);
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      info.setSErrorMsg(i % 2 ? a : b);
      info.setWErrorCode(static_cast<uint32_t>(i));
    }
  });
  for (int i = 0; i < 5000; ++i) {
    // Held as a copy, so both comparisons look at the same value while the writer carries on.
    const std::optional<std::string> seen = info.sErrorMsg();
    ASSERT_TRUE(seen == a || seen == b);
  }
  // The writer uses info, a and b by reference, so it must finish before they go out of scope.
  writer.join();
}

}  // namespace
