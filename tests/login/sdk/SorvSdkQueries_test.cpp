// The ticket queries of the main login object: the bit table, the walk order of userSigArray with
// its expiry test and further app ids, open and domain tickets, and the failure forwarders.

#include <gtest/gtest.h>

#include "login/sdk/SorvSdk.h"
#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test {
namespace {

constexpr uint32_t kAppId = 0x2000;

// Makes a ticket whose bytes are its own name, stamped with the present time. The default validity
// of 0xFFFFFF lies far above the 3600 used by the expiry rows, so a ticket made this way does not
// run out during a test.
std::shared_ptr<MemSig> named(const std::string& name, uint32_t appid, uint32_t validity = 0xFFFFFF) {
  auto s = std::make_shared<MemSig>();
  s->sigName = name;
  s->dwAppid = appid;
  s->sig = Bytes(name.begin(), name.end());
  s->sigKey = Bytes(16, 1);
  s->dwSigTime = static_cast<uint32_t>(std::time(nullptr));
  s->dwValidTime = validity;
  return s;
}

// A ticket without a name becomes "?", so it shows up as a mismatch in a comparison instead of
// shortening the list.
std::vector<std::string> namesOf(const std::vector<std::shared_ptr<MemSig>>& sigs) {
  std::vector<std::string> out;
  for (const auto& s : sigs) out.push_back(s->sigName.value_or("?"));
  return out;
}

// Gives the queries one account, 10001, with four kinds of ticket for kAppId and a lone ST for
// each of two further app ids. The store is shared with the platform's dictionary, so a ticket
// that a test adds through the store member is seen by the next query.
class QueriesTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    sdk = api->globalSorvelSdk();
    onQueue(api, [&] {
      store = sdk->initMemUserAppidSig();
      store->setUserUin(10001);
      for (const char* n : {"TGT", "ACCESSTOKEN", "OPENKEY", "ST"}) store->setSig(named(n, kAppId));
      store->setSig(named("ST", 0x3001));
      store->setSig(named("ST", 0x3002));
      store->setPriority(1, static_cast<uint32_t>(std::time(nullptr)), kAppId);
      sorvelPlatformInfo->sigDictionary()["10001"] = store;
    });
  }
  void TearDown() override {
    // The test's references go before the base class takes its own state down, the inner object
    // ahead of the interface it was obtained from.
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
  }
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
  std::shared_ptr<MemUserAppidSig> store;
};

TEST(SorvSdkBits, NameAndTagTable) {
  EXPECT_EQ(SorvSdk::sigTypeToName(0x8), std::nullopt);
  EXPECT_EQ(SorvSdk::sigTypeToTlvT(0x8), 0);
  // Names and tags are not unique: 0x2000 and 0x4000 share tag 0x121, and 0x80 and 0x400 share a
  // name. Neither can be mapped back to a single bit.
  EXPECT_EQ(SorvSdk::sigTypeToTlvT(0x2000), 0x121);
  EXPECT_EQ(SorvSdk::sigTypeToTlvT(0x4000), 0x121);
  EXPECT_EQ(SorvSdk::sigTypeToName(0x80), SorvSdk::sigTypeToName(0x400));
  EXPECT_EQ(SorvSdk::sigTypeToName(0x200000), std::optional<std::string>("AQSIG"));
  for (uint32_t bit : {0x8u, 0x100u, 0x800u, 0x100000u}) EXPECT_EQ(SorvSdk::sigTypeToName(bit), std::nullopt);
  // Every walked bit has a name.
  for (uint32_t bit : SorvSdk::sigWalkOrder()) EXPECT_TRUE(SorvSdk::sigTypeToName(bit)) << bit;
}

TEST_F(QueriesTest, UserSigArrayTable) {
  const uint32_t others[] = {0x3001, 0x3002};
  // 0x3999 has no tickets. The query takes the ST of kAppId and of 0x3001, then fails on 0x3999,
  // which is why that row expects two tickets together with false.
  const uint32_t missingOther[] = {0x3001, 0x3999};
  struct Case {
    const char* name;
    std::string account;
    uint32_t bitmap;
    uint32_t n;
    const uint32_t* list;
    // -1 turns the expiry test off; 0 and above turn it on.
    int32_t expiry;
    bool ok;
    // The list is checked for failing rows too, because tickets found before the failure stay in
    // the output. In the first row the walk stops at the missing ST_NEW, so TGT, which comes last
    // in the order, is not reached although the store has it. A caller must look at the result and
    // not at whether the list is empty.
    std::vector<std::string> got;
  } cases[] = {
      {"walk order, ST_NEW missing",
       "10001",
       0x40 | 0x4000 | 0x8000 | 0x10000,
       0,
       nullptr,
       -1,
       false,
       {"ACCESSTOKEN", "OPENKEY"}},
      {"walk order", "10001", 0x40 | 0x4000 | 0x8000, 0, nullptr, -1, true, {"ACCESSTOKEN", "OPENKEY", "TGT"}},
      {"0x400 alone", "10001", 0x400, 0, nullptr, -1, true, {}},
      {"others with 0x80", "10001", 0x80, 2, others, -1, true, {"ST", "ST", "ST"}},
      {"others without 0x80", "10001", 0x40, 2, others, -1, true, {"TGT"}},
      {"a missing other", "10001", 0x80, 2, missingOther, -1, false, {"ST", "ST"}},
      {"spaces trimmed", " 10001 ", 0x40, 0, nullptr, -1, true, {"TGT"}},
      {"expiry 0", "10001", 0x40, 0, nullptr, 0, true, {"TGT"}},
      {"expiry in the future", "10001", 0x40, 0, nullptr, 3600, true, {"TGT"}},
      {"unknown name", "nobody@mail.test", 0x40, 0, nullptr, -1, false, {}},
      {"unknown number", "10009", 0x40, 0, nullptr, -1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so that a list cannot hold tickets from the row before.
    std::vector<std::shared_ptr<MemSig>> out;
    bool ok = false;
    // The query runs inside onQueue and the results are compared outside, which relies on onQueue
    // returning after the block has finished.
    onQueue(api, [&] { ok = sdk->userSigArray(out, c.account, kAppId, c.bitmap, c.n, c.list, c.expiry); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(namesOf(out), c.got);
  }
  // An app id without any tickets counts as expired once an expiry is given.
  std::vector<std::shared_ptr<MemSig>> out;
  // Bit 0x400 yields no ticket and does not count as missing, as its row in the table shows. The
  // two calls therefore differ in nothing but the expiry: 0 fails for the app id without tickets
  // and -1 passes.
  onQueue(api, [&] {
    EXPECT_FALSE(sdk->userSigArray(out, "10001", 0x9999, 0x400, 0, nullptr, 0));
    EXPECT_TRUE(sdk->userSigArray(out, "10001", 0x9999, 0x400, 0, nullptr, -1));
  });
}

TEST_F(QueriesTest, OpenAndDomainTickets) {
  onQueue(api, [&] {
    // An open ticket is filed under the key text of its app id, so the name has to be SorvAppidKey
    // of the same number.
    auto open = named(SorvAppidKey(0x3001), 0x3001);
    store->setOpenSig(open);
    auto super = named("SUPER_SKEY", 0);
    auto domain = named("a.test", 0);
    store->setSKeySig(super);
    store->setSKeySig(domain);
    std::vector<std::shared_ptr<MemSig>> out;
    // 0x3002 has no open ticket and is passed over without failing the query, unlike a missing
    // further app id in userSigArray.
    const uint32_t list[] = {0x3002, 0x3001};
    EXPECT_TRUE(sdk->userOpenSigArray(out, "10001", 2, list));
    ASSERT_EQ(out.size(), 1u);
    // This compares pointers: the query hands out the stored ticket itself and not a copy, so a
    // change made through the result also changes the store.
    EXPECT_EQ(out[0], open);
    out.clear();
    EXPECT_TRUE(sdk->userSKeySigArray(out, "10001", {"b.test", "a.test"}));
    // SUPER_SKEY comes first although it was not asked for, b.test is passed over because it has
    // no ticket, and a.test follows.
    EXPECT_EQ(out, (std::vector<std::shared_ptr<MemSig>>{super, domain}));
    EXPECT_FALSE(sdk->userSKeySigArray(out, "nobody@mail.test", {}));
  });
}

TEST_F(QueriesTest, RememberedPasswordTicketAndServerTime) {
  EXPECT_FALSE(sdk->hasRememberPwdSig("10001"));
  // The ticket is kept under the number. " 10001 " finds it after trimming, while a name with no
  // number known for it finds nothing.
  ASSERT_EQ(sorvelPlatformInfo->setSavePwdSigToConfig(Bytes{1, 2, 3}, std::nullopt, 10001), 1);
  EXPECT_TRUE(sdk->hasRememberPwdSig(" 10001 "));
  EXPECT_FALSE(sdk->hasRememberPwdSig("nobody@mail.test"));
  sdk->clearRememberPwdSig("10001");
  EXPECT_FALSE(sdk->hasRememberPwdSig("10001"));
  sorvelPlatformInfo->setDwDiffTime(100);
  // The clock is read before serverTime reads it again, so the answer may be a little later than
  // now + 100. With now at 1000, values from 1100 to 1102 pass.
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_GE(sdk->serverTime(), now + 100);
  EXPECT_LE(sdk->serverTime(), now + 102);
  EXPECT_EQ(sdk->serverReplyErrorCode(), 0);
  EXPECT_EQ(sdk->serverReplyErrorActionType(), 0);
}

// A receiver that lacks the failure methods gets nothing from the forwarders.
class MuteMainReceiver : public SorvCallbackProtocol {
 public:
  // Every method is reported as missing. The three failure methods count their calls, so a
  // forwarder that calls without asking shows up in calls; the other overrides are empty.
  bool answers(Method) const override { return false; }
  void loginSuccessSig(std::vector<std::shared_ptr<MemSig>>, std::shared_ptr<SorvUserInfo>, std::optional<SorvBytes>,
                       int32_t) override {}
  void loginFailed(int32_t, std::shared_ptr<SorvErrInfo>, int32_t) override { ++calls; }
  void showPicture(SorvBytes, SorvWordingDict, int32_t) override {}
  void inputSmsCode(std::shared_ptr<SorvMbPhoneInfo>, int32_t) override {}
  void inputSmsCodeError(std::shared_ptr<SorvErrInfo>, int32_t) override {}
  void inputSmsCodeBySmsVerifyLogin(uint16_t, uint16_t, std::string, int32_t) override {}
  void inputSmsCodeErrorBySmsVerifyLogin(std::shared_ptr<SorvErrInfo>, int32_t) override {}
  void SmsCodeSuccessBySmsVerifyLogin(int32_t) override {}
  void SmsVerifyLoginFailed(int32_t, std::shared_ptr<SorvErrInfo>, int32_t) override { ++calls; }
  void quickLoginSuccess(uint64_t, uint32_t, SorvBytes, int32_t) override {}
  void quickLoginFailed(int32_t, std::shared_ptr<SorvErrInfo>, int32_t) override { ++calls; }
  void showWebVerify(std::string, int32_t) override {}
  int calls = 0;
};

TEST_F(QueriesTest, ForwardersAskTheReceiverFirst) {
  auto mute = std::make_shared<MuteMainReceiver>();
  onQueue(api, [&] {
    sdk->setDelegate(mute);
    auto p = sdk->userLoginProcessManager().emptyUserLoginProcess();
    sdk->forwardLoginFailed(*p, 1, nullptr);
    sdk->forwardQuickLoginFailed(*p, 1, nullptr);
    sdk->forwardSmsVerifyLoginFailed(*p, 1, nullptr);
    // With no one to tell, the process must still end up at state 0.
    EXPECT_EQ(p->iLoginState, 0);
  });
  EXPECT_EQ(mute->calls, 0);
}

}  // namespace
}  // namespace sorvel::test
