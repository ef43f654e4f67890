// The main login object and its login states, driven on the run queue with a capturing network
// adapter that never answers; the requests are read back on the test side's own codec.

#include "login/sdk/SorvSdk.h"

#include <gtest/gtest.h>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvServerTlvs.h"
#include "login/sdk/RemortServerList.h"
#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test {
namespace {

constexpr uint32_t kAppId = 0x2000;
constexpr uint32_t kOtherAppId = 0x3000;

std::shared_ptr<MemSig> ticket(const char* name, uint32_t appid) {
  auto s = std::make_shared<MemSig>();
  s->sigName = name;
  s->dwAppid = appid;
  s->sig = Bytes{1, 2, 3, 4};
  s->sigKey = Bytes(16, 0x42);
  s->dwSigTime = 1;
  s->dwValidTime = 0xFFFFFF;
  return s;
}

class SorvSdkTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    presetKeys();
    // The records are read back from the in-memory store.
    ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    sdk = api->globalSorvelSdk();
    installFakeTransport();
  }
  void TearDown() override {
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
  }
  // Runs on the run queue and hands back the result.
  template <typename F>
  auto q(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      onQueue(api, f);
    } else {
      R r{};
      onQueue(api, [&] { r = f(); });
      return r;
    }
  }
  std::shared_ptr<UserLoginProcess> process(int32_t tag = 0) {
    return sdk->userLoginProcessManager().userLoginProcessByTag(tag);
  }
  void seedStore(const std::string& number, uint32_t appid) {
    q([&] {
      auto store = sdk->initMemUserAppidSig();
      store->setUserUin(static_cast<uint32_t>(std::stoul(number)));
      store->setSig(ticket("TGT", appid));
      sorvelPlatformInfo->sigDictionary()[number] = store;
    });
  }
  std::optional<DecodedFrame> lastFrame() {
    auto all = frames(api);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  std::vector<std::shared_ptr<ProcessLogRecord>> records(int32_t tag = 0) {
    return q([&] {
      auto report = std::dynamic_pointer_cast<MemoryProcessLogReport>(process(tag)->processLog());
      return report ? report->records() : std::vector<std::shared_ptr<ProcessLogRecord>>{};
    });
  }
  static std::string field(const std::shared_ptr<ProcessLogRecord>& r, const char* key) {
    auto it = r->fields.find(key);
    return it == r->fields.end() ? std::string() : it->second;
  }
  // The ticket bitmap of a request's 0x100.
  static uint32_t getSig(const DecodedFrame& f) {
    const auto* r = f.find(0x100);
    if (!r || r->value.size() < 22) return 0;
    const auto& v = r->value;
    return (uint32_t{v[18]} << 24) | (uint32_t{v[19]} << 16) | (uint32_t{v[20]} << 8) | v[21];
  }

  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
};

TEST(SorvSdkVersion, InetNetworkRules) {
  EXPECT_EQ(SorvSdk::versionNumber("1.0.0.0"), 0x01000000u);
  EXPECT_EQ(SorvSdk::versionNumber("1.2"), 0x0102u);
  EXPECT_EQ(SorvSdk::versionNumber("0x10.1"), 0x1001u);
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
    for (int r = 0; r < 256; ++r) {
      p->iInProcess = 0;
      const int32_t code = sdk->returnValue(static_cast<uint8_t>(r), *p);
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
    EXPECT_EQ(process()->dwTmpSubAppid, 1u);
    EXPECT_EQ(sdk->userLoginProcessManager().defaultUserLoginProcess()->dwTmpSubAppid, 5u);
    EXPECT_EQ(sdk->userLoginProcessManager().dwTmpSubAppid(), 0u);
    sdk->setFaceImgType(3);
    EXPECT_EQ(process()->basicTlvByTag(0x166), nullptr);
    auto pooled = sdk->userLoginProcessManager().emptyUserLoginProcess();
    auto face = std::dynamic_pointer_cast<SorvTlv_0x166>(pooled->basicTlvByTag(0x166));
    ASSERT_TRUE(face);
    EXPECT_EQ(face->cImgType, 3);
  });
}

TEST_F(SorvSdkTest, ResetLoginProcessByTag) {
  EXPECT_FALSE(q([&] { return sdk->resetLoginProcess(12345); }));
  const size_t before = records().size();
  EXPECT_TRUE(q([&] { return sdk->resetLoginProcess(0); }));
  EXPECT_EQ(records().size(), before);
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1); }), 0);
  q([&] { process()->iInProcess = 0; });  // waiting for a picture
  auto ctx = sdk->customDataByTag(0);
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
  const char* names[] = {"password", "exchange", "d2", "follow-up", "sms-verify account"};
  for (int kind = Passwd; kind <= SmsAccount; ++kind) {
    for (int32_t state : {0, 1, 2, 3, 6, 9, 10, 11, 12}) {
      for (int32_t inFlight : {0, 1}) {
        SCOPED_TRACE(std::string(names[kind]) + " state " + std::to_string(state) + " in flight " +
                     std::to_string(inFlight));
        const int32_t code = q([&] {
          auto p = process();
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
            default: return sdk->checkSmsVerifyLoginAccount("13800000000", kAppId);
          }
        });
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
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1); }), 0);
  auto ctx = sdk->customDataByTag(0);
  const size_t recordsBefore = records().size();
  const auto lastBefore = sorvelPlatformInfo->lastLoginUserAccount();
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
    EXPECT_EQ(sorvelPlatformInfo->lastLoginUserAccount(), lastBefore);
    EXPECT_EQ(ctx->cSmsVerifyLoginFlag.load(), 0);
    EXPECT_EQ(records().size(), recordsBefore);
    EXPECT_EQ(q([&] { return process()->iLoginState; }), 1);
  }
}

TEST_F(SorvSdkTest, PasswordLoginRequest) {
  ASSERT_EQ(q([&] {
              return sdk->loginWithPasswd(" 10001 ", kAppId, std::string("abcdefghijklmnopqrst"), 0x40, 1);
            }),
            0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 9);
  EXPECT_EQ(f->uin, 10001u);
  EXPECT_EQ(getSig(*f), 0x40u | 0xC0u);
  EXPECT_EQ(f->find(0x8), nullptr);  // no language set
  q([&] {
    auto p = process();
    EXPECT_EQ(p->iLoginState, 1);
    EXPECT_EQ(p->iInProcess, 1);  // in flight while the request is out
    EXPECT_EQ(std::get<std::string>(p->tmpUserPasswd()), "abcdefghijklmnop");
  });
  EXPECT_EQ(sorvelPlatformInfo->lastLoginUserAccount(), std::optional<std::string>("10001"));
  // A follow-up while it is out is refused.
  EXPECT_EQ(q([&] { return sdk->checkPictureAndLogin("10001", "abcd"); }), 6);
}

TEST_F(SorvSdkTest, LanguageAndDomainsGoIntoTheRequest) {
  sorvelPlatformInfo->setLang(1033);
  ASSERT_TRUE(sdk->addSKeyDomain("a.test"));
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(getSig(*f), 0x40u | 0xC0u | 0x100000u);
  EXPECT_NE(f->find(0x8), nullptr);
  EXPECT_NE(f->find(0x16b), nullptr);
}

TEST_F(SorvSdkTest, UnmappedNameAsksForItsNumberFirst) {
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("someone@mail.test", kAppId, std::string("pw"), 0x40, 1); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 4);
  EXPECT_EQ(f->uin, 0u);
  ASSERT_NE(f->find(0x112), nullptr);
  EXPECT_EQ(std::string(f->find(0x112)->value.begin(), f->find(0x112)->value.end()), "someone@mail.test");
  q([&] {
    EXPECT_EQ(process()->iLoginState, 2);
    EXPECT_EQ(process()->iInProcess, 1);
  });
}

TEST_F(SorvSdkTest, UndecodableRememberedTicketEndsTheLoginWith5) {
  const Bytes garbage(40, 0x33);
  ASSERT_EQ(sorvelPlatformInfo->setSavePwdSigToConfig(garbage, std::nullopt, 10001), 1);
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::monostate{}, 0x40, 16); }), 5);
  q([&] { EXPECT_EQ(process()->iLoginState, 0); });
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(field(recs.back(), "type"), "login");
  EXPECT_EQ(field(recs.back(), "ltype"), "2");
  EXPECT_EQ(field(recs.back(), "rst1"), "5");
}

TEST_F(SorvSdkTest, ExchangeChoosesItsTicket) {
  // An unknown name: 16, reset, record ended with 16.
  EXPECT_EQ(q([&] { return sdk->loginByExchangeSig("nobody@mail.test", 0, kAppId, 0x40); }), 16);
  q([&] { EXPECT_EQ(process()->iLoginState, 0); });
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(field(recs.back(), "type"), "exchg");
  EXPECT_EQ(field(recs.back(), "rst1"), "16");

  // Source 0 without a TGT for the destination: the store's top-priority app id.
  seedStore("10001", kOtherAppId);
  ASSERT_EQ(q([&] { return sdk->loginByExchangeSig("10001", 0, kAppId, 0x40); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 10);
  EXPECT_EQ(f->uin, 10001u);
  q([&] {
    EXPECT_EQ(process()->dwTmpByAppid, kOtherAppId);
    EXPECT_EQ(process()->iLoginState, 3);
  });
}

TEST_F(SorvSdkTest, JumpBufferMustDecodeAndBeForTheAccount) {
  const auto dictSize = [&] { return q([&] { return sorvelPlatformInfo->sigDictionary().size(); }); };
  const size_t before = dictSize();
  EXPECT_EQ(q([&] { return sdk->loginByExchangeSig(Bytes(64, 0x5A), "10001", kAppId, 0x40, 0, nullptr); }), 5);
  EXPECT_EQ(dictSize(), before);
  q([&] { EXPECT_EQ(process()->iLoginState, 0); });

  seedStore("10002", kAppId);
  auto buffer = q([&] { return sdk->userSigBuff("10002", kAppId); });
  ASSERT_TRUE(buffer);
  EXPECT_EQ(q([&] { return sdk->loginByExchangeSig(*buffer, "10001", kAppId, 0x40, 0, nullptr); }), 16);
  EXPECT_FALSE(q([&] { return sorvelPlatformInfo->sigDictionary().count("10001") != 0; }));
  EXPECT_EQ(q([&] { return sdk->loginByExchangeSig(*buffer, "10002", kAppId, 0x40, 0, nullptr); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 10);
  EXPECT_EQ(f->uin, 10002u);
}

TEST_F(SorvSdkTest, D2ExchangeSendsNoStaleSourceAndItsOwnFaceType) {
  q([&] { process()->dwTmpByAppid = 0x7777; });
  ASSERT_EQ(q([&] {
              return sdk->loginByExchangeSig(ticket("TGT", 16), ticket("D2", 16), "10001", 16, 0x40, 0, nullptr);
            }),
            0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 11);
  EXPECT_NE(f->find(0x166), nullptr);
  q([&] { EXPECT_EQ(process()->dwTmpByAppid, 0u); });
  EXPECT_EQ(q([&] {
              process()->resetLoginProcess();
              return sdk->loginByExchangeSig(ticket("TGT", 16), nullptr, "10001", 16, 0x40, 0, nullptr);
            }),
            16);
}

TEST_F(SorvSdkTest, PictureCheckAndFailedStep) {
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1); }), 0);
  q([&] {
    auto p = process();
    p->iInProcess = 0;  // the picture prompt arrived
    auto picture = std::make_shared<SorvTlv_0x105>();
    picture->acSig = Bytes{0xAB, 0xCD};
    p->addBasicTlv(picture);
    p->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x104, Bytes{1, 2}));
  });
  ASSERT_EQ(q([&] { return sdk->checkPictureAndLogin("10001", "wxyz"); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 2);
  const auto* code = f->find(0x2);
  ASSERT_NE(code, nullptr);
  const Bytes expected{0x00, 0x02, 0x00, 0x04, 'w', 'x', 'y', 'z', 0x00, 0x02, 0xAB, 0xCD};
  EXPECT_EQ(code->value, expected);

  // A step whose send fails keeps the state and records a step.
  q([&] {
    process()->iInProcess = 0;
    std::lock_guard lock(adaptersMutex);
    for (auto& a : adapters) {
      a->connected = false;
      a->connectOk = false;
    }
  });
  servers->available = false;
  EXPECT_EQ(q([&] { return sdk->refreshPictureData("10001"); }), 19);
  q([&] { EXPECT_EQ(process()->iLoginState, 1); });
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(field(recs.back(), "rst1"), "19");
}

TEST_F(SorvSdkTest, SmsVerifyCodeStepMakesANewPasswordEachTime) {
  sorvelPlatformInfo->setDdwSmsVerifyLoginMUin(0x0102030405060708ULL);
  std::vector<Bytes> stored;
  for (int round = 0; round < 2; ++round) {
    q([&] {
      auto p = process();
      p->iInProcess = 0;
      auto given = std::make_shared<SorvTlv_0x126>();
      given->wVer = 3;
      given->randData = Bytes{9, 8, 7};
      p->addBasicTlv(given);
    });
    ASSERT_EQ(q([&] { return sdk->checkSmsVerifyLoginCode("13800000000", "123456"); }), 0);
    auto p = sorvelPlatformInfo->mVerifyLoginPassWordMd5();
    ASSERT_TRUE(p && p->size() == 16);
    stored.push_back(*p);
    auto f = lastFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->subCmd, 18);
    Bytes joined = *p;
    for (int shift = 56; shift >= 0; shift -= 8) joined.push_back(static_cast<uint8_t>(0x0102030405060708ULL >> shift));
    const auto s = kuile::test::testMd5(joined);
    ASSERT_NE(f->find(0x184), nullptr);
    EXPECT_EQ(f->find(0x184)->value, Bytes(s.begin(), s.end()));
    const auto* rec127 = f->find(0x127);
    ASSERT_NE(rec127, nullptr);
    EXPECT_EQ(rec127->value[0], 0x00);
    EXPECT_EQ(rec127->value[1], 0x03);
    EXPECT_EQ(sorvelPlatformInfo->cSmsVerifyLoginFlag(), 1);
    EXPECT_EQ(sorvelPlatformInfo->SmsVerifyLoginPhone(), std::optional<std::string>("13800000000"));
    q([&] { EXPECT_EQ(process()->iLoginState, 12); });
  }
  EXPECT_NE(stored[0], stored[1]);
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
  SorvSdk::setAccountListRemover([&](const std::string& a) { removed.push_back(a); });
  ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("me@mail.test", 10001));
  q([&] { EXPECT_TRUE(sdk->clearUserLoginData(" me@mail.test ")); });
  EXPECT_EQ(q([&] { return sorvelPlatformInfo->sigDictionary().count("10001"); }), 0u);
  EXPECT_EQ(sorvelPlatformInfo->nameDictionary().count("me@mail.test"), 0u);
  q([&] { EXPECT_TRUE(sdk->clearUserLoginData("ghost@mail.test")); });
  EXPECT_EQ(removed, (std::vector<std::string>{"me@mail.test", "ghost@mail.test"}));
  SorvSdk::setAccountListRemover(nullptr);
}

TEST_F(SorvSdkTest, DomainsAndLanguageSettings) {
  EXPECT_FALSE(sdk->addSKeyDomain(""));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sdk->addSKeyDomain("d" + std::to_string(i) + ".test"));
  EXPECT_FALSE(sdk->addSKeyDomain("d5.test"));
  EXPECT_EQ(sorvelPlatformInfo->domainList().size(), 5u);
  sdk->clearSKeyDomainList();
  EXPECT_TRUE(sorvelPlatformInfo->domainList().empty());
  sdk->setLanguage(1028);
  sdk->setLanguage(0);
  EXPECT_EQ(sorvelPlatformInfo->lang(), 1028);
}

TEST_F(SorvSdkTest, RemortServerPostsTheTestEnvironmentAlert) {
  sdk->setRemortServer(std::string("127.0.0.1"), 9000);
  EXPECT_EQ(RemortServerList::shared()->wHostType(), 20);
  EXPECT_TRUE(platform::AlertView::shownAlerts().empty());  // posted on the main queue
  platform::MainQueue::runUntilIdle();
  ASSERT_EQ(platform::AlertView::shownAlerts().size(), 1u);
  EXPECT_EQ(platform::AlertView::shownAlerts()[0]->buttonTitles().size(), 1u);

  // No host, or one the list refuses: the host type and the alert still follow.
  RemortServerList::shared()->setWHostType(RemortServerList::kHostTypeWifi);
  sdk->setRemortServer(std::nullopt, 9000);
  EXPECT_EQ(RemortServerList::shared()->wHostType(), 20);
  RemortServerList::shared()->setWHostType(RemortServerList::kHostTypeWifi);
  sdk->setRemortServer(std::string(40, 'h'), 9000);
  EXPECT_EQ(RemortServerList::shared()->wHostType(), 20);
  platform::MainQueue::runUntilIdle();
  EXPECT_EQ(platform::AlertView::shownAlerts().size(), 3u);
}

}  // namespace
}  // namespace sorvel::test
