// The social-space app in another process places requests on the general pasteboard and opens our
// URL; we decode, refuse or take them, and answer on its pasteboard and URL.

#include <gtest/gtest.h>

#include <thread>

#include "bridges/space/VornexApi.h"
#include "platform/device/BundleInfo.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/TempHome.h"

using namespace vornexapi;
using namespace std::chrono_literals;

namespace {

// Plays our side of an exchange with a space app in another process: the URL it opens is taken
// from our inbox and passed to handleOpenURL, and the receiver's return value decides what happens
// next. False refuses the request and sends -1 back at once; true leaves the answer to the
// receiver, which can keep the request in VornexReqMgr and reply later. That store is process-wide
// and is reset before and after each test.
class SpaceRequestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::resetForTesting();
    VornexReqMgr::resetForTesting();
    ASSERT_TRUE(platform::AppUrls::registerMainBundleSchemes());
    scheme_ = platform::Bundle::main().schemesForURLType("vornexApiIdentifier")->front();
  }
  // The URL the space app opened in this app.
  std::optional<platform::Url> nextUrl() {
    // Expects exactly one URL from the space app's bundle; if none comes within 60 seconds, the
    // result is empty.
    auto got = platform::AppUrls::waitForInbox("com.vornex.tolvadex", 60s);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return std::nullopt;
    EXPECT_EQ(got[0].sourceApplication, "com.example.morvi");
    return platform::Url::parse(got[0].url);
  }
  void TearDown() override { VornexReqMgr::resetForTesting(); }
  kuile::test::TempHome home_;
  std::string scheme_;
};

TEST_F(SpaceRequestE2E, RefusedRequestIsAnsweredWithMinusOne) {
  pid_t space = home_.startSecondApp({"space-request", scheme_, "plain", "60000"});
  ASSERT_GT(space, 0);
  auto u = nextUrl();
  ASSERT_TRUE(u);
  EXPECT_TRUE(VornexApiInterface::canOpenURL(u));
  std::shared_ptr<VornexApiReq> seen;
  VornexApiInterfaceDelegate refuse;
  refuse.onVornexReq = [&](const std::shared_ptr<VornexApiReq>& r) {
    seen = r;
    return false;
  };
  // True means the URL was a request and was dealt with, not that the request was accepted: the
  // receiver has just refused it.
  EXPECT_TRUE(VornexApiInterface::handleOpenURL(u, &refuse));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->nSeq, 77);
  EXPECT_EQ(seen->nPlatform, 1);
  EXPECT_EQ(kuile::test::waitProcess(space), 0);
}

TEST_F(SpaceRequestE2E, ResponseReachesTheSpaceApp) {
  // runSecondApp collects the app's answer lines; it runs beside the test.
  std::string out;
  // runSecondApp returns only when the app has ended, and the app waits for the answer this thread
  // has yet to give, so calling it here directly would stall.
  std::thread runner([&] { home_.runSecondApp({"space-request", scheme_, "newer", "60000"}, &out); });
  auto u = nextUrl();
  std::shared_ptr<VornexApiReq> seen;
  VornexApiInterfaceDelegate refuse;
  refuse.onVornexReq = [&](const std::shared_ptr<VornexApiReq>& r) {
    seen = r;
    return false;
  };
  EXPECT_TRUE(VornexApiInterface::handleOpenURL(u, &refuse));
  // After the join, out is complete and no longer written by the other thread.
  runner.join();
  // The newer item class decoded as its known ancestor.
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->arrMessage.size(), 1u);
  auto text = std::dynamic_pointer_cast<VornexTextMessageObjV1>(seen->arrMessage[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->sText, "hello space");
  // The answer carries the request's sequence number, platform and items along with the code.
  EXPECT_NE(out.find("nRetCode=-1 seq=77 platform=1 items=1 text=hello space\n"), std::string::npos) << out;
  EXPECT_NE(out.find("type-cleared=1\n"), std::string::npos) << out;
}

TEST_F(SpaceRequestE2E, ForgedArchiveDecodesAsNothingAndAReceiverWithoutTheMethodHearsNothing) {
  // With a wait of 0 the app does not stay for an answer, so it can run to its end before the URL
  // is read and no thread is needed.
  ASSERT_EQ(home_.runSecondApp({"space-request", scheme_, "forged", "0"}), 0);
  auto u = nextUrl();
  VornexApiInterfaceDelegate any;
  bool called = false;
  // The assignment is also the return value, so a call would be recorded and count as taking the
  // request.
  any.onVornexReq = [&](const std::shared_ptr<VornexApiReq>&) { return called = true; };
  EXPECT_FALSE(VornexApiInterface::handleOpenURL(u, &any));
  EXPECT_FALSE(called);

  ASSERT_EQ(home_.runSecondApp({"space-request", scheme_, "plain", "0"}), 0);
  u = nextUrl();
  VornexApiInterfaceDelegate none;
  EXPECT_TRUE(VornexApiInterface::handleOpenURL(u, &none));
  // Without onVornexReq the request is neither refused nor taken, so no answer may have been
  // opened in the space app.
  EXPECT_TRUE(platform::AppUrls::takeInbox("com.example.morvi").empty());
}

TEST_F(SpaceRequestE2E, AKeptRequestIsAnsweredLaterFromTheStore) {
  std::string out;
  std::thread runner([&] { home_.runSecondApp({"space-request", scheme_, "plain", "60000"}, &out); });
  auto u = nextUrl();
  // The receiver takes the request and keeps it for a later answer.
  int64_t key = -1;
  VornexApiInterfaceDelegate keep;
  keep.onVornexReq = [&](const std::shared_ptr<VornexApiReq>& r) {
    // The store's key is positive, so the initial -1 shows whether the callback ran. Returning
    // true holds back the automatic refusal.
    key = VornexReqMgr::instance().addReq(r);
    return true;
  };
  EXPECT_TRUE(VornexApiInterface::handleOpenURL(u, &keep));
  ASSERT_GT(key, 0);
  EXPECT_TRUE(VornexReqMgr::instance().isContainMessageClss<VornexTextMessageObjV1>(key));
  // The response is built from the stored request, which is how the later answer still has
  // sequence number 77.
  auto resp = VornexReqMgr::instance().respFromSeq(key);
  ASSERT_TRUE(resp);
  resp->sRetMsg = "taken";
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(resp), 0);
  // Sending does not clear the store here; the entry is removed by hand, and the lookup at the end
  // must find nothing.
  VornexReqMgr::instance().rmSeq(key);
  runner.join();
  EXPECT_NE(out.find("nRetCode=0 seq=77 platform=1 items=1 text=hello space\n"), std::string::npos) << out;
  EXPECT_FALSE(VornexReqMgr::instance().reqFromSeq(key));
}

TEST_F(SpaceRequestE2E, ThirdAppIsOpenedInItsOwnProcess) {
  ASSERT_EQ(home_.runSecondApp({"url-register", "com.example.third", "vornex1101234567.content"}), 0);
  EXPECT_FALSE(VornexApiInterface::openThirdApp(std::string("1101234567.content://x?")));
  EXPECT_TRUE(VornexApiInterface::openThirdApp(std::string("1101234567")));
  std::string out;
  ASSERT_EQ(home_.runSecondApp({"url-wait", "com.example.third", "60000"}, &out), 0);
  EXPECT_EQ(out, "vornex1101234567.content:// com.vornex.tolvadex\n");
}

}  // namespace
