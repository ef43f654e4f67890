// The public interface's queries and settings: whether a password is needed, ticket arrays, domain
// limits, the app-group copy and the account flags.

#include "tests/login/sdk/RequestsFixture.h"

namespace sorvel::test {
namespace {

using namespace requests;

// Asks the public interface about stored tickets and settings, and changes the stores between the
// questions to show what each answer depends on. Tests plant tickets for account 10001, query by
// number or by name, and compare the answer with the platform info. The key services are
// process-wide, so this test installs a fixed lifetime for its own duration and puts the previous
// services back at the end.
TEST_F(RequestsTest, IsNeedLoginWithPasswdTable) {
  auto previous = sorvKeyServices();
  setSorvKeyServices(std::make_shared<HourLifetimes>(previous));
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2("", kAppId));
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId));  // nothing stored
  // A known number without a store: a password is needed.
  onQueue(api, [&] { ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("me@mail.test", kUin)); });
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2("me@mail.test", kAppId));

  auto store = storeWithTgt(kAppId, true);
  EXPECT_FALSE(api->isNeedLoginWithPasswd_v2(" 10001 ", kAppId));
  EXPECT_FALSE(api->isNeedLoginWithPasswd_v2("me@mail.test", kAppId));
  // A valid TGT counts only for its own app id; the next number up still needs a password.
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId + 1));

  store = storeWithTgt(kAppId, false);  // expired
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId));
  // With the TGT expired, a stored password ticket that can be decoded takes the place of the
  // password.
  storePasswordTicket(store, true, true);
  EXPECT_FALSE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId));
  // The ticket is still stored but its bytes no longer decode, so the user has to type the
  // password again.
  storePasswordTicket(store, false, true);
  EXPECT_TRUE(api->isNeedLoginWithPasswd_v2(std::to_string(kUin), kAppId));
  setSorvKeyServices(previous);
}

TEST_F(RequestsTest, SwitchUserKeepsThePasswordTicketClearRemovesIt) {
  auto store = storeWithTgt(kAppId, true);
  storePasswordTicket(store, true, false);
  EXPECT_TRUE(api->switchUser_v2(" 10001 "));
  EXPECT_TRUE(api->hasPasswordSig_v2(" 10001 "));
  // The switch dropped the tickets in memory but kept the password ticket, so the account can log
  // in again without typing.
  EXPECT_TRUE(api->getMemUserSig_v2(std::to_string(kUin), kAppId, 0x40).empty());
  EXPECT_TRUE(api->clearUserLoginData_v2(std::to_string(kUin)));
  EXPECT_FALSE(api->hasPasswordSig_v2(std::to_string(kUin)));
  // A name with no known number gives false.
  EXPECT_FALSE(api->hasPasswordSig_v2("nobody@mail.test"));
}

TEST_F(RequestsTest, MemUserSigArrays) {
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
  // 0x81 asks for A4 and one more ticket that isn't stored. The walk stops there and returns the
  // A4 it already had.
  sigs = api->getMemUserSig_v2(std::to_string(kUin), kAppId, 0x81);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0]->sigName, "A4");
}

TEST_F(RequestsTest, DomainLimitsAndLanguage) {
  EXPECT_FALSE(api->addSKeyDomain(""));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(api->addSKeyDomain("d" + std::to_string(i) + ".example"));
  EXPECT_FALSE(api->addSKeyDomain("d5.example"));
  api->clearSKeyDomainList();
  // The list has room again after clearing. A domain that is already there is accepted but not
  // stored twice, so the count stays 1.
  EXPECT_TRUE(api->addSKeyDomain("a.example"));
  EXPECT_TRUE(api->addSKeyDomain("a.example"));
  EXPECT_EQ(sorvelPlatformInfo->domainList().size(), 1u);

  api->setLanguage(2052);
  // Zero leaves the language at 2052.
  api->setLanguage(0);
  EXPECT_EQ(sorvelPlatformInfo->lang(), 2052);
}

TEST_F(RequestsTest, ExtensionShareGroupWritesTheSuiteOnceTicketsAreLoaded) {
  const std::string group = "com.vornex.tolvadex.sorvelshare";
  api->setExtensionShareGroupId(group);
  EXPECT_EQ(sorvelPlatformInfo->extensionShareGroupsId(), group);
  auto suite = platform::UserDefaults::initWithSuiteName(group);
  ASSERT_TRUE(suite);
  // The group id is remembered, but with no tickets loaded nothing is written to the suite.
  EXPECT_FALSE(suite->dataForKey("sorvelSig"));
  storeWithTgt(kAppId, true);
  // The same call again, now with a store loaded, writes the tickets.
  api->setExtensionShareGroupId(group);
  suite = platform::UserDefaults::initWithSuiteName(group);
  ASSERT_TRUE(suite);
  EXPECT_TRUE(suite->dataForKey("sorvelSig"));
}

TEST_F(RequestsTest, AccountFlagsRunOnTheQueue) {
  // An account without a recorded flag counts as having a password; only the 0 set below turns it
  // off.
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
