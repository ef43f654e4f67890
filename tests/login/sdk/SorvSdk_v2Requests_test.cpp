// The public interface's own request checks and its queries: the password-class table, tag and
// nil forms, the open-platform and SMS-verify forms, whether a password is needed, ticket arrays,
// domain limits and the app-group copy.

#include <gtest/gtest.h>

#include "login/core/SorvKeyServices.h"
#include "login/sdk/SorvSdk_v2.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test {
namespace {

// Drives SorvSdk_v2 over a fake transport and checks its codes, its failure count and the state it
// leaves in the login object beneath it. The fixture keeps both objects: tests call api, and use
// sdk within onQueue to prepare or inspect the same processes and stores. storeWithTgt and
// storePasswordTicket plant tickets for one account, so the queries can be asked with each kind
// present, expired or unreadable. A test that needs a second login clears the process and the
// context's in-flight mark first, since either can refuse it.
constexpr uint32_t kAppId = 0x2000;
constexpr uint32_t kUin = 10001;

// The installed services, with a lifetime of an hour for every ticket type.
class HourLifetimes : public SorvKeyServices {
 public:
  explicit HourLifetimes(std::shared_ptr<SorvKeyServices> inner) : inner_(std::move(inner)) {}
  // Passed on unchanged, so tickets encoded in these tests can still be decoded while the fixed
  // lifetime is installed.
  bool tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key, std::vector<uint8_t>& out) override {
    return inner_->tryDecrypt(cipher, key, out);
  }
  // The type is ignored; a ticket issued now stays valid for 3600 seconds whichever type it is.
  uint32_t sigVailidateBySigType(uint32_t) override { return 3600; }
  // Shared ownership keeps the wrapped services alive while this object is the one installed.
  std::shared_ptr<SorvKeyServices> inner_;
};

class RequestsTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    presetKeys();
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    // The login object that api itself works with, so a change made through sdk is seen by the
    // next api call.
    sdk = api->globalSorvelSdk();
    installFakeTransport();
  }
  void TearDown() override {
    // Both references are dropped before the base fixture takes down what they run on.
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
  }
  // Tag 0 is the default process. The context is looked up anew on each call because a reset
  // replaces it.
  std::shared_ptr<SorvelCustomDataForV2> ctx(int32_t tag = 0) { return sdk->customDataByTag(tag); }
  // A store for the account with a TGT of `appid`, issued `age` seconds ago (its lifetime set now).
  std::shared_ptr<MemUserAppidSig> storeWithTgt(uint32_t appid, bool fresh) {
    std::shared_ptr<MemUserAppidSig> store;
    onQueue(api, [&] {
      store = sdk->initMemUserAppidSig();
      store->setUserUin(kUin);
      auto tgt = std::make_shared<MemSig>();
      tgt->sigName = "TGT";
      tgt->dwAppid = appid;
      tgt->sig = Bytes(16, 0x41);
      tgt->sigKey = Bytes(16, 0x42);
      store->setSig(tgt);
      // Only a fresh ticket gets an issue time. Without one it counts as expired, even with the
      // hour-long lifetime, though it can still be fetched.
      if (fresh) store->setPriority(0, static_cast<uint32_t>(std::time(nullptr)), appid);
      // Replaces any earlier store for 10001, so a second call is enough to turn a valid TGT into
      // an expired one. Tickets set on the old store are no longer found.
      sorvelPlatformInfo->sigDictionary()[std::to_string(kUin)] = store;
    });
    return store;
  }
  // Saves a password ticket for kUin in the configuration, separately from the tickets in memory.
  // With decodable false the ticket is present but unreadable; noPic decides whether the extra 8
  // bytes are saved with it.
  void storePasswordTicket(const std::shared_ptr<MemUserAppidSig>& store, bool decodable, bool noPic) {
    onQueue(api, [&] {
      MemSig tgtgt;
      tgtgt.sigName = "TGTGT";
      tgtgt.dwAppid = kAppId;
      tgtgt.sig = Bytes(40, 0x51);
      tgtgt.sigKey = Bytes(16, 0x52);
      Bytes blob;
      // The ticket is encoded with the key from the key chain, the one that has to open it again
      // later.
      const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
      ASSERT_TRUE(store->encodeUserPwdSig(tgtgt, std::span<const uint8_t>(key), blob));
      // Every byte is overwritten but the length stays, so only the decoding can fail, not the
      // lookup.
      if (!decodable) blob.assign(blob.size(), 0x77);
      // The save reports success with 1. The assertion leaves just the lambda, so the calling test
      // would go on.
      ASSERT_EQ(sorvelPlatformInfo->setSavePwdSigToConfig(blob, noPic ? Bytes(8, 0x61) : Bytes{}, kUin), 1);
    });
  }

  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
};

// flag x password class: the interface refuses (16, nothing counted) or passes it on.
TEST_F(RequestsTest, PasswordClassTable) {
  // One value for each class of password. The 16 bytes have the length of a digest, so a refused
  // data row is refused for its class and not for its size.
  const SorvSdk::Password none, text = std::string("secret"), data = Bytes(16, 0x11);
  struct Row {
    int32_t flag;
    const SorvSdk::Password* pwd;
    bool refused;
  };
  // Only flag 1 takes text. The others take data, so {3, &text} is refused while {3, &data}
  // passes. Flag 32 has no row without a password.
  const Row rows[] = {
      {1, &none, false}, {1, &text, false}, {1, &data, true},   {3, &none, false}, {3, &text, true},
      {3, &data, false}, {7, &none, false}, {7, &text, true},   {7, &data, false}, {16, &none, false},
      {16, &text, true}, {16, &data, false}, {32, &text, true}, {32, &data, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "flag " << row.flag << " class " << row.pwd->index());
    // Taken anew for each row, because rows that were passed on may have raised the count.
    const uint32_t before = api->dwFailedCount();
    const int32_t code =
        api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, 0, nullptr, *row.pwd, row.flag, nullptr);
    if (row.refused) {
      EXPECT_EQ(code, 16);
      EXPECT_EQ(api->dwFailedCount(), before);
    } else {
      // Passing the class check doesn't promise success: a ticket login may find no ticket. The
      // failure must then raise the count by exactly one.
      EXPECT_TRUE(code == 0 || api->dwFailedCount() == before + 1) << code;
    }
    // Ends whatever this row started. The context's mark is cleared too, so the next row is judged
    // by its flag and class and not by a busy slot.
    api->resetLoginProcess_v2();
    onQueue(api, [&] { ctx()->isInProcoess_v2 = 0; });
  }
}

TEST_F(RequestsTest, FlagSevenArrivesAsTheTicketLogin) {
  // No remembered ticket: the ticket login (16) ends with 5; a text-password login would not.
  EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, std::monostate{}, 7, nullptr), 5);
  // The direct form of the ticket login, which gives the same 5 as flag 7 above.
  EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, std::monostate{}, 16, nullptr), 5);
}

TEST_F(RequestsTest, TagFormWritesOnlyOnSuccessAndTakesANilPointer) {
  // A value that no request hands out, so an unwanted write would show.
  int32_t tag = -7;
  EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2("", kAppId, 0x40, std::string("s"), 1, nullptr, &tag), 22);
  EXPECT_EQ(tag, -7);
  // A null tag pointer is allowed here; the caller just doesn't learn the tag.
  EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, std::string("s"), 1, nullptr,
                                                  nullptr),
            0);
  // This starts while the login above is still running, which works because the request gets a
  // process of its own. The -7 that goes in is replaced by a positive tag.
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, std::string("s"), 1, nullptr, &tag),
            0);
  EXPECT_GT(tag, 0);
}

TEST_F(RequestsTest, LoginAgainChecksAccountAndClassAndUsesTheContextsSettings) {
  // An empty account gives 22, and flag 1 with 16 bytes of data gives 16. Both are refused before
  // anything starts, so the count at the end of the test is still 0.
  EXPECT_EQ(api->loginWithPasswd_v2("", std::string("s"), 1, nullptr), 22);
  EXPECT_EQ(api->loginWithPasswd_v2(std::to_string(kUin), Bytes(16, 1), 1, nullptr), 16);
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x1040, std::string("s"), 1, nullptr),
            0);
  // The first login ended without a reset of the context (as a refused answer leaves it).
  onQueue(api, [&] {
    auto p = sdk->userLoginProcessManager().defaultUserLoginProcess();
    // The context is kept on purpose, since it holds the app id and bitmap of the first login.
    // Only the process fields and the mark are cleared, so the next start isn't refused as busy.
    p->iInProcess = 0;
    p->iLoginState = kSorvStateIdle;
    ctx()->isInProcoess_v2 = 0;
  });
  EXPECT_EQ(api->loginWithPasswd_v2(std::to_string(kUin), std::string("s2"), 1, nullptr), 0);
  onQueue(api, [&] {
    auto p = sdk->userLoginProcessManager().defaultUserLoginProcess();
    EXPECT_EQ(p->dwTmpAppid, kAppId);
    // loginWithPasswd_v2 takes neither an app id nor a bitmap, so finding kAppId and 0x1040 again
    // shows that they came from the context.
    EXPECT_EQ(p->dwTmpBitmap, 0x1040u);
  });
  EXPECT_EQ(api->dwFailedCount(), 0u);
}

TEST_F(RequestsTest, OpenPlatformRequestExchangesForTheOpenPlatformsAppid) {
  // The exchange starts from a stored TGT, so one must be in place before the request.
  storeWithTgt(kAppId, true);
  EXPECT_EQ(api->getOpenSig_v2(std::to_string(kUin), kAppId, 0x5555, 0x100, nullptr), 0);
  onQueue(api, [&] {
    auto p = sdk->userLoginProcessManager().defaultUserLoginProcess();
    // The open platform's own app id becomes the target, and the caller's 0x5555 moves to the sub
    // app id.
    EXPECT_EQ(p->dwTmpAppid, SorvSdk_v2::kOpenPlatformForAppid);
    EXPECT_EQ(p->dwTmpSubAppid, 0x5555u);
  });
  EXPECT_EQ(ctx()->isInProcoess_v2.load(), 1);
}

TEST_F(RequestsTest, SmsVerifyRegistrationNeedsTheStoredState) {
  // Nothing has gone through the SMS-verify steps yet, so the registration is refused with 6. The
  // refusal leaves the account in the context unset and isn't counted as a failure.
  EXPECT_EQ(api->getUserSigAndBasicInfoBySmsVerifyLoginReg_v2("13800000000", kAppId, 0x40, nullptr), 6);
  EXPECT_FALSE(ctx()->loginUserAccount().has_value());
  EXPECT_EQ(api->dwFailedCount(), 0u);
}

TEST_F(RequestsTest, SmsVerifyAccountStepTagForms) {
  // A negative tag asks for the default process, and 0 comes back.
  int32_t tag = -1;
  ASSERT_EQ(api->checkSmsVerifyLoginAccount_v2("13800000000", kAppId, nullptr, &tag), 0);
  EXPECT_EQ(tag, 0);
  EXPECT_EQ(ctx(0)->isInProcoess_v2.load(), 1);
  int32_t pooled = 0;  // 0 asks for a pooled process too
  // The default process is still busy from the step above. A tag of 0 asks for a pooled process
  // instead, so this succeeds and returns a positive tag.
  ASSERT_EQ(api->checkSmsVerifyLoginAccount_v2("13800000000", kAppId, nullptr, &pooled), 0);
  EXPECT_GT(pooled, 0);
  // Unlike the password form, this step refuses a null tag pointer with 16.
  EXPECT_EQ(api->checkSmsVerifyLoginAccount_v2("13800000000", kAppId, nullptr, nullptr), 16);
  // Refused while the default process has a request out: the slot is not marked by the refusal.
  api->resetLoginProcess_v2();
  onQueue(api, [&] {
    ctx(0)->isInProcoess_v2 = 0;
    // Only the process is marked busy and the context is left free, so a context found at 1
    // afterwards could only have been marked by the refused call.
    sdk->userLoginProcessManager().defaultUserLoginProcess()->iInProcess = 1;
  });
  tag = -1;
  EXPECT_EQ(api->checkSmsVerifyLoginAccount_v2("13800000000", kAppId, nullptr, &tag), 6);
  EXPECT_EQ(ctx(0)->isInProcoess_v2.load(), 0);
}

TEST_F(RequestsTest, IsNeedLoginWithPasswdTable) {
  // The services are shared by the whole process. They are wrapped here and put back at the end,
  // or later tests would run with the fixed lifetime.
  auto previous = sorvKeyServices();
  setSorvKeyServices(std::make_shared<HourLifetimes>(previous));
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2("", kAppId));
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId));  // nothing stored
  // A known number without a store: a password is needed.
  onQueue(api, [&] { ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("me@mail.test", kUin)); });
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2("me@mail.test", kAppId));

  auto store = storeWithTgt(kAppId, true);
  // Spaces around the number are ignored, and a name works once it is mapped to the number.
  EXPECT_FALSE(api->isNeedLoginWithPasswd_v2(" 10001 ", kAppId));
  EXPECT_FALSE(api->isNeedLoginWithPasswd_v2("me@mail.test", kAppId));
  // The TGT belongs to kAppId, so kAppId + 1 gets nothing from it.
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId + 1));

  store = storeWithTgt(kAppId, false);  // expired
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId));
  // An expired TGT alone means a password is needed; a readable password ticket turns the answer
  // round.
  storePasswordTicket(store, true, true);
  EXPECT_FALSE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId));
  // Overwrites the saved ticket with one that can't be decoded. Its mere presence isn't enough.
  storePasswordTicket(store, false, true);
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId));
  setSorvKeyServices(previous);
}

TEST_F(RequestsTest, SwitchUserKeepsThePasswordTicketClearRemovesIt) {
  auto store = storeWithTgt(kAppId, true);
  storePasswordTicket(store, true, false);
  EXPECT_TRUE(api->switchUser_v2(" 10001 "));
  // Switching the user clears the tickets in memory, as the empty array below shows, but not the
  // saved password ticket. Only clearUserLoginData_v2 removes that.
  EXPECT_TRUE(api->hasPasswordSig_v2(" 10001 "));
  EXPECT_TRUE(api->getMemUserSig_v2(std::to_string(kUin), kAppId, 0x40).empty());
  EXPECT_TRUE(api->clearUserLoginData_v2(std::to_string(kUin)));
  EXPECT_FALSE(api->hasPasswordSig_v2(std::to_string(kUin)));
  EXPECT_FALSE(api->hasPasswordSig_v2("nobody@mail.test"));
}

TEST_F(RequestsTest, MemUserSigArrays) {
  // Without a store the answer is an empty array and not an error.
  EXPECT_TRUE(api->getMemUserSig_v2(std::to_string(kUin), kAppId, 0x40).empty());
  storeWithTgt(kAppId, false);  // expired, returned all the same
  auto sigs = api->getMemUserSig_v2(" 10001 ", kAppId, 0x40);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0]->sigName, "TGT");
  // A4 (0x1) is walked first and missing: nothing after it.
  EXPECT_TRUE(api->getMemUserSig_v2(std::to_string(kUin), kAppId, 0x41).empty());
  // TGT is walked last: the ST before it is missing, so only what came before stays.
  onQueue(api, [&] {
    auto a4 = std::make_shared<MemSig>();
    a4->sigName = "A4";
    a4->dwAppid = kAppId;
    a4->sig = Bytes{1};
    sdk->storeOf(std::to_string(kUin))->setSig(a4);
  });
  // A4 is now there and comes first; the other ticket in 0x81 is missing, which ends the walk.
  // What was collected before the gap is returned, so one ticket remains.
  sigs = api->getMemUserSig_v2(std::to_string(kUin), kAppId, 0x81);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0]->sigName, "A4");
}

TEST_F(RequestsTest, DomainLimitsAndLanguage) {
  EXPECT_FALSE(api->addSKeyDomain(""));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(api->addSKeyDomain("d" + std::to_string(i) + ".example"));
  // Refused for the limit of five, not for its text: the same form was accepted five times above.
  EXPECT_FALSE(api->addSKeyDomain("d5.example"));
  api->clearSKeyDomainList();
  EXPECT_TRUE(api->addSKeyDomain("a.example"));
  // A repeated domain returns true but takes no second place in the list.
  EXPECT_TRUE(api->addSKeyDomain("a.example"));
  EXPECT_EQ(sorvelPlatformInfo->domainList().size(), 1u);

  api->setLanguage(2052);
  // Zero doesn't reset the language; 2052 stays in force.
  api->setLanguage(0);
  EXPECT_EQ(sorvelPlatformInfo->lang(), 2052);
}

TEST_F(RequestsTest, ExtensionShareGroupWritesTheSuiteOnceTicketsAreLoaded) {
  const std::string group = "com.vornex.tolvadex.sorvelshare";
  api->setExtensionShareGroupId(group);
  EXPECT_EQ(sorvelPlatformInfo->extensionShareGroupsId(), group);
  auto suite = platform::UserDefaults::initWithSuiteName(group);
  ASSERT_TRUE(suite);
  // Setting the group without tickets stores only its id, so the suite has no entry yet.
  EXPECT_FALSE(suite->dataForKey("sorvelSig"));
  storeWithTgt(kAppId, true);
  api->setExtensionShareGroupId(group);
  // The suite is opened again before reading, so the check sees what the second call wrote.
  suite = platform::UserDefaults::initWithSuiteName(group);
  ASSERT_TRUE(suite);
  EXPECT_TRUE(suite->dataForKey("sorvelSig"));
}

TEST_F(RequestsTest, AccountFlagsRunOnTheQueue) {
  // True before anything was set: a missing flag is read as "has a password". SetUserPasswdTest
  // with 0 turns it off and SetUserHasPasswd turns it on again.
  EXPECT_TRUE(api->IsUserSetPasswd("10001"));
  api->SetUserPasswdTest("10001", 0);
  EXPECT_FALSE(api->IsUserSetPasswd("10001"));
  api->SetUserHasPasswd("10001");
  EXPECT_TRUE(api->IsUserSetPasswd("10001"));
  api->setCanWebVerify(1);
  EXPECT_EQ(sorvelPlatformInfo->cCanWebVerify(), 1);
}

}  // namespace
}  // namespace sorvel::test
