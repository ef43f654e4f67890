// The main login object: construction, the pool, the guards, settings and account helpers.

#include "tests/login/sdk/MainObjectFixture.h"

namespace sorvel::test {
namespace {

using namespace main_object;

// Drives the main login object directly and compares return codes with the state each call leaves
// behind. Tests reach a login process through q, start or force a login there, then look at the
// process, the records, the tag's custom data and the platform info. Several tests force
// iInProcess and iLoginState by hand, because the guards decide on these two. Alerts are posted
// and not shown at once, so the main queue has to run before they can be counted.
TEST(SorvSdkVersion, InetNetworkRules) {
  EXPECT_EQ(SorvSdk::versionNumber("1.0.0.0"), 0x01000000u);
  EXPECT_EQ(SorvSdk::versionNumber("1.2"), 0x0102u);
  // A part may be hexadecimal: 0x10 and 1 pack to 0x1001.
  EXPECT_EQ(SorvSdk::versionNumber("0x10.1"), 0x1001u);
  // Text that is no number and a fifth part both give all ones, the failure value.
  EXPECT_EQ(SorvSdk::versionNumber("abc"), 0xFFFFFFFFu);
  EXPECT_EQ(SorvSdk::versionNumber("1.2.3.4.5"), 0xFFFFFFFFu);
}

TEST_F(SorvSdkTest, ConstructionSetsTheIdentity) {
  EXPECT_EQ(sdk->sdkVerForApp(), 0x01000000u);
  EXPECT_EQ(sdk->sdkPubNoForApp(), 0x01000000u);
  EXPECT_EQ(sdk->sdkClientTypeForApp(), 1u);
}

TEST_F(SorvSdkTest, ReturnValueTable) {
  q([&] {
    auto p = process();
    // All 256 byte values are walked, so the fallback code is checked for each result without a
    // mapping of its own.
    for (int r = 0; r < 256; ++r) {
      // Result 0 sets this to 1, so without clearing it here round 1 would start with the mark of
      // round 0.
      p->iInProcess = 0;
      const int32_t code = sdk->returnValue(static_cast<uint8_t>(r), *p);
      // 0, 1 and 2 come back unchanged, 5 becomes 19 and the rest become 16; 3, for example, gives
      // 16.
      const int32_t expected = r == 0 ? 0 : (r == 1 || r == 2) ? r : r == 5 ? 19 : 16;
      EXPECT_EQ(code, expected) << r;
      EXPECT_EQ(p->iInProcess, r == 0 ? 1 : 0) << r;
    }
    p->iInProcess = 0;
  });
}

TEST_F(SorvSdkTest, PoolSettingsAreOneShotAndLookupsApplyNothing) {
  sdk->setLoginSubAppid(5);  // from the caller's thread, under the pool's lock
  q([&] {
    // The looked-up process still has its own value 1, and the pending 5 stays in the pool. Asking
    // for the default process takes the 5 and leaves 0 behind, so a later start doesn't inherit
    // it.
    EXPECT_EQ(process()->dwTmpSubAppid, 1u);
    EXPECT_EQ(sdk->userLoginProcessManager().defaultUserLoginProcess()->dwTmpSubAppid, 5u);
    EXPECT_EQ(sdk->userLoginProcessManager().dwTmpSubAppid(), 0u);
    sdk->setFaceImgType(3);
    // The lookup adds no 0x166 field. Only the process handed out for a new login below carries
    // the image type.
    EXPECT_EQ(process()->basicTlvByTag(0x166), nullptr);
    auto pooled = sdk->userLoginProcessManager().emptyUserLoginProcess();
    // The cast gives null when the field is absent or of another type, so the assertion must come
    // before the read.
    auto face = std::dynamic_pointer_cast<SorvTlv_0x166>(pooled->basicTlvByTag(0x166));
    ASSERT_TRUE(face);
    EXPECT_EQ(face->cImgType, 3);
  });
}

TEST_F(SorvSdkTest, ResetLoginProcessByTag) {
  // A tag that no process has is reported as false.
  EXPECT_FALSE(q([&] { return sdk->resetLoginProcess(12345); }));
  // Resetting an idle process succeeds but writes no record; the count is compared to show it.
  const size_t before = records().size();
  EXPECT_TRUE(q([&] { return sdk->resetLoginProcess(0); }));
  EXPECT_EQ(records().size(), before);
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1); }), 0);
  q([&] { process()->iInProcess = 0; });  // waiting for a picture
  // Holding the old context keeps its memory in use, so a new context can't get the same address
  // and the later pointer comparison is meaningful.
  auto ctx = sdk->customDataByTag(0);
  // iLoginState is still set although no request is out, so this reset ends a login midway: it
  // leaves a record with rst1 18, returns the state to 0 and replaces the context.
  EXPECT_TRUE(q([&] { return sdk->resetLoginProcess(0); }));
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(field(recs.back(), "rst1"), "18");
  EXPECT_EQ(q([&] { return process()->iLoginState; }), 0);
  EXPECT_NE(sdk->customDataByTag(0), ctx);
  EXPECT_EQ(sdk->tmpProcess(), nullptr);
}

// Guard table: every start and step in every state, with and without a request out.
TEST_F(SorvSdkTest, GuardTable) {
  seedStore("10001", kAppId);
  enum Kind { Passwd, Exchange, D2, FollowUp, SmsAccount };
  // Indexed by Kind, so the order must follow the enum.
  const char* names[] = {"password", "exchange", "d2", "follow-up", "sms-verify account"};
  for (int kind = Passwd; kind <= SmsAccount; ++kind) {
    for (int32_t state : {0, 1, 2, 3, 6, 9, 10, 11, 12}) {
      for (int32_t inFlight : {0, 1}) {
        SCOPED_TRACE(std::string(names[kind]) + " state " + std::to_string(state) + " in flight " +
                     std::to_string(inFlight));
        const int32_t code = q([&] {
          auto p = process();
          // An accepted start in the previous row moves the process on, so each row resets it
          // first and then forces the state and in-flight values under test.
          p->resetLoginProcess();
          p->iLoginState = state;
          p->iInProcess = inFlight;
          switch (kind) {
            case Passwd: return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1);
            case Exchange: return sdk->loginByExchangeSig("10001", kAppId, kAppId, 0x40);
            case D2:
              return sdk->loginByExchangeSig(ticket("TGT", kAppId), ticket("D2", kAppId), "10001", kAppId, 0x40, 0,
                                             nullptr);
            case FollowUp:
              p->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x104, Bytes{1, 2}));  // the login context
              return sdk->refreshPictureData("10001");
            // Covers SmsAccount and also gives the lambda a return value on every path.
            default: return sdk->checkSmsVerifyLoginAccount("13800000000", kAppId);
          }
        });
        // A request in flight refuses every kind. Otherwise a password login starts from 0 or 12,
        // an exchange from 0 only, a follow-up from any state but 0, and the SMS-verify account
        // step from each state. In state 12 with nothing out, password gives 0, exchange 6 and
        // follow-up 0.
        bool accepted = inFlight == 0;
        if (kind == Passwd) accepted = accepted && (state == 0 || state == 12);
        if (kind == Exchange || kind == D2) accepted = accepted && state == 0;
        if (kind == FollowUp) accepted = accepted && state != 0;
        EXPECT_EQ(code, accepted ? 0 : 6);
      }
    }
  }
  q([&] { process()->resetLoginProcess(); });
}

TEST_F(SorvSdkTest, RefusedStartChangesNothing) {
  ASSERT_TRUE(q([&] { return sorvelPlatformInfo->setLastLoginUserAccount("10001"); }));
  // This login stays in flight, so every start below meets a busy process in state 1.
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1); }), 0);
  auto ctx = sdk->customDataByTag(0);
  const size_t recordsBefore = records().size();
  const auto lastBefore = sorvelPlatformInfo->lastLoginUserAccount();
  // The arguments are checked before the busy guard: with a request out, a valid 16-byte digest
  // gives 6, while a wrong class, a missing password or a 15-byte digest gives 16.
  struct Case {
    const char* name;
    std::function<int32_t()> start;
    int32_t code;
  } cases[] = {
      {"busy", [&] { return sdk->loginWithPasswd("20002", kAppId, Bytes(16, 1), 0x40, 32); }, 6},
      {"wrong class", [&] { return sdk->loginWithPasswd("20002", kAppId, Bytes(16, 1), 0x40, 1); }, 16},
      {"missing password", [&] { return sdk->loginWithPasswd("20002", kAppId, std::monostate{}, 0x40, 32); }, 16},
      {"short digest", [&] { return sdk->loginWithPasswd("20002", kAppId, Bytes(15, 1), 0x40, 3); }, 16},
      {"exchange busy", [&] { return sdk->loginByExchangeSig("20002", kAppId, kAppId, 0x40); }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q(c.start), c.code);
    // A refused start for 20002 must not replace the last account, write a record or disturb the
    // state of the login that is running.
    EXPECT_EQ(sorvelPlatformInfo->lastLoginUserAccount(), lastBefore);
    EXPECT_EQ(ctx->cSmsVerifyLoginFlag.load(), 0);
    EXPECT_EQ(records().size(), recordsBefore);
    EXPECT_EQ(q([&] { return process()->iLoginState; }), 1);
  }
}

TEST_F(SorvSdkTest, LanguageAndDomainsGoIntoTheRequest) {
  sorvelPlatformInfo->setLang(1033);
  ASSERT_TRUE(sdk->addSKeyDomain("a.test"));
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  // The caller asked for 0x40 only. The request adds 0xC0, which already contains 0x40, and
  // 0x100000, so the sum is 0x1000C0.
  EXPECT_EQ(getSig(*f), 0x40u | 0xC0u | 0x100000u);
  EXPECT_NE(f->find(0x8), nullptr);
  EXPECT_NE(f->find(0x16b), nullptr);
}

TEST_F(SorvSdkTest, AccountHelpers) {
  seedStore("10001", kOtherAppId);
  q([&] {
    EXPECT_FALSE(sdk->isNeedLoginWithPasswd(" 10001 ", kAppId));  // the top-priority app id's TGT
    EXPECT_TRUE(sdk->isNeedLoginWithPasswd("nobody@mail.test", kAppId));
    EXPECT_TRUE(sdk->isNeedLoginWithPasswd("10009", kAppId));
    EXPECT_NE(sdk->getBasicUserInfo("10001"), nullptr);
    EXPECT_EQ(sdk->getBasicUserInfo("nobody@mail.test"), nullptr);
  });
  std::vector<std::string> removed;
  // The remover is static and captures a local vector by reference, so it has to be taken out
  // again before this test returns.
  SorvSdk::setAccountListRemover([&](const std::string& a) { removed.push_back(a); });
  ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("me@mail.test", 10001));
  q([&] { EXPECT_TRUE(sdk->clearUserLoginData(" me@mail.test ")); });
  // The name was resolved to 10001 first, so the tickets under the number go as well as the name
  // entry.
  EXPECT_EQ(q([&] { return sorvelPlatformInfo->sigDictionary().count("10001"); }), 0u);
  EXPECT_EQ(sorvelPlatformInfo->nameDictionary().count("me@mail.test"), 0u);
  // An account that nothing is known about still clears with true, and the remover is still told.
  q([&] { EXPECT_TRUE(sdk->clearUserLoginData("ghost@mail.test")); });
  EXPECT_EQ(removed, (std::vector<std::string>{"me@mail.test", "ghost@mail.test"}));
  SorvSdk::setAccountListRemover(nullptr);
}

TEST_F(SorvSdkTest, DomainsAndLanguageSettings) {
  EXPECT_FALSE(sdk->addSKeyDomain(""));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sdk->addSKeyDomain("d" + std::to_string(i) + ".test"));
  // Five domains fit; the sixth is refused and the list stays as it was.
  EXPECT_FALSE(sdk->addSKeyDomain("d5.test"));
  EXPECT_EQ(sorvelPlatformInfo->domainList().size(), 5u);
  sdk->clearSKeyDomainList();
  EXPECT_TRUE(sorvelPlatformInfo->domainList().empty());
  sdk->setLanguage(1028);
  // Zero is ignored, so 1028 stays.
  sdk->setLanguage(0);
  EXPECT_EQ(sorvelPlatformInfo->lang(), 1028);
}

TEST_F(SorvSdkTest, RemortServerPostsTheTestEnvironmentAlert) {
  EXPECT_TRUE(sdk->setRemortServer(std::string("127.0.0.1"), 9000));
  EXPECT_EQ(RemortServerList::shared()->wHostType(), 20);
  EXPECT_TRUE(platform::AlertView::shownAlerts().empty());  // posted on the main queue
  platform::MainQueue::runUntilIdle();
  ASSERT_EQ(platform::AlertView::shownAlerts().size(), 1u);
  EXPECT_EQ(platform::AlertView::shownAlerts()[0]->buttonTitles().size(), 1u);

  // No host: the server held before, with the alert.
  RemortServerList::shared()->setWHostType(RemortServerList::kHostTypeWifi);
  EXPECT_TRUE(sdk->setRemortServer(std::nullopt, 9000));
  // The host type was moved away just before, so 20 here comes from the call without a host.
  EXPECT_EQ(RemortServerList::shared()->wHostType(), 20);
  platform::MainQueue::runUntilIdle();
  EXPECT_EQ(platform::AlertView::shownAlerts().size(), 2u);
}

// A host longer than the list's field is refused and changes nothing: host type 20 alone would send
// every request to the server held before (the built-in default), which the caller never named.
TEST_F(SorvSdkTest, ARemortServerTheListRefusesChangesNothing) {
  // One byte over the limit is refused; the same call with exactly kMaxHostBytes is accepted at
  // the end.
  const std::string tooLong(ServerHost::kMaxHostBytes + 1, 'h');
  RemortServerList::shared()->setWHostType(RemortServerList::kHostTypeWifi);
  const ServerHost before = RemortServerList::shared()->stDefaultHost();
  EXPECT_FALSE(sdk->setRemortServer(tooLong, 9000));
  EXPECT_EQ(RemortServerList::shared()->wHostType(), RemortServerList::kHostTypeWifi);
  EXPECT_EQ(RemortServerList::shared()->stDefaultHost(), before);
  // An alert would only be posted, so the empty list proves something only after the queue has
  // run.
  platform::MainQueue::runUntilIdle();
  EXPECT_TRUE(platform::AlertView::shownAlerts().empty());
  EXPECT_TRUE(sdk->setRemortServer(std::string(ServerHost::kMaxHostBytes, 'h'), 9000));
  EXPECT_EQ(RemortServerList::shared()->wHostType(), 20);
}

}  // namespace
}  // namespace sorvel::test
