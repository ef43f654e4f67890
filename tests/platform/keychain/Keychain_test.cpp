#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/text/Hex.h"
#include "tests/support/TempHome.h"
#include "tests/support/WithoutReadOverride.h"

namespace {
using kuile::test::modeOf;
using platform::hexString;
using platform::Keychain;
using platform::keychainBytes;
using platform::KeychainItem;
using platform::KeychainStatus;
namespace fs = std::filesystem;

using S = KeychainStatus;

std::string k(std::string_view name) { return std::string(name); }

KeychainItem item(std::string_view service, std::string_view account, std::string_view data) {
  return {{k(platform::kSecAttrService), keychainBytes(service)},
          {k(platform::kSecAttrAccount), keychainBytes(account)},
          {k(platform::kSecValueData), keychainBytes(data)}};
}

KeychainItem byGeneric(std::string_view generic) {
  return {{k(platform::kSecClass), keychainBytes(platform::kSecClassGenericPassword)},
          {k(platform::kSecAttrGeneric), keychainBytes(generic)}};
}

std::string text(const KeychainItem& i, std::string_view name) {
  auto it = i.find(name);
  return it == i.end() ? "<absent>" : std::string(it->second.begin(), it->second.end());
}

class KeychainTest : public ::testing::Test {
 protected:
  void TearDown() override { Keychain::setReadFailureForTesting(false); }
  kuile::test::TempHome home_;
};

TEST_F(KeychainTest, AddLoadUpdateDeleteOneItem) {
  // The login library's item: found by its generic attribute, the file key in the account.
  KeychainItem ksid = byGeneric("Ksid");
  ksid[k(platform::kSecAttrAccount)] = {0x00, 0x01, 0x02, 0xff};
  ksid[k(platform::kSecAttrLabel)] = keychainBytes("");
  ksid[k(platform::kSecAttrDescription)] = keychainBytes("");
  ksid[k(platform::kSecValueData)] = keychainBytes("ksid-bytes");
  ASSERT_EQ(Keychain::add(ksid), S::Success);

  KeychainItem found;
  ASSERT_EQ(Keychain::load(byGeneric("Ksid"), &found), S::Success);
  EXPECT_EQ(found, ([&] {
              auto expected = ksid;
              expected[k(platform::kSecAttrService)] = {};  // defaulted on add
              return expected;
            }()));

  KeychainItem changes{{k(platform::kSecValueData), keychainBytes("new ksid")}};
  ASSERT_EQ(Keychain::update(byGeneric("Ksid"), changes), S::Success);
  ASSERT_EQ(Keychain::load(byGeneric("Ksid"), &found), S::Success);
  EXPECT_EQ(text(found, platform::kSecValueData), "new ksid");
  EXPECT_EQ(found[k(platform::kSecAttrAccount)], (std::vector<uint8_t>{0x00, 0x01, 0x02, 0xff}));

  ASSERT_EQ(Keychain::remove(byGeneric("Ksid")), S::Success);
  EXPECT_EQ(Keychain::load(byGeneric("Ksid"), &found), S::ItemNotFound);
  EXPECT_EQ(Keychain::remove(byGeneric("Ksid")), S::ItemNotFound);
  EXPECT_EQ(Keychain::update(byGeneric("Ksid"), changes), S::ItemNotFound);
}

TEST_F(KeychainTest, QueriesMatchEveryGivenAttributeAndAnySubset) {
  ASSERT_EQ(Keychain::add(item("push.token", "push.token", "t1")), S::Success);
  auto grouped = item("push.token", "push.token", "t2");
  grouped[k(platform::kSecAttrAccessGroup)] = keychainBytes("team.shared");
  ASSERT_EQ(Keychain::add(grouped), S::Success);  // another access group: another item
  ASSERT_EQ(Keychain::add(item("other", "acct", "t3")), S::Success);

  struct Case {
    KeychainItem query;
    std::string data;  // empty: not found
  };
  const Case cases[] = {
      {{}, "t1"},  // first in order of adding
      {{{k(platform::kSecAttrService), keychainBytes("push.token")}}, "t1"},
      {{{k(platform::kSecAttrAccessGroup), keychainBytes("team.shared")}}, "t2"},
      {{{k(platform::kSecAttrAccount), keychainBytes("acct")}}, "t3"},
      {{{k(platform::kSecValueData), keychainBytes("t2")}}, "t2"},
      {{{k(platform::kSecAttrService), keychainBytes("other")}, {k(platform::kSecAttrAccount), keychainBytes("x")}},
       ""},
      {{{k(platform::kSecAttrLabel), keychainBytes("")}}, ""},  // an attribute the items lack
  };
  for (const auto& c : cases) {
    KeychainItem found;
    const auto status = Keychain::load(c.query, &found);
    if (c.data.empty()) {
      EXPECT_EQ(status, S::ItemNotFound);
    } else {
      ASSERT_EQ(status, S::Success);
      EXPECT_EQ(text(found, platform::kSecValueData), c.data);
    }
  }

  // Delete takes every match.
  ASSERT_EQ(Keychain::remove({{k(platform::kSecAttrService), keychainBytes("push.token")}}), S::Success);
  KeychainItem found;
  ASSERT_EQ(Keychain::load({}, &found), S::Success);
  EXPECT_EQ(text(found, platform::kSecValueData), "t3");
}

TEST_F(KeychainTest, ServiceAccountAndGroupAreUnique) {
  ASSERT_EQ(Keychain::add(item("s", "a", "first")), S::Success);
  auto sameKey = item("s", "a", "second");
  sameKey[k(platform::kSecAttrGeneric)] = keychainBytes("different generic");
  EXPECT_EQ(Keychain::add(sameKey), S::DuplicateItem);
  ASSERT_EQ(Keychain::add(item("s", "b", "other")), S::Success);

  // An update that would make two items alike changes nothing.
  EXPECT_EQ(Keychain::update({{k(platform::kSecAttrAccount), keychainBytes("b")}},
                             {{k(platform::kSecAttrAccount), keychainBytes("a")}}),
            S::DuplicateItem);
  KeychainItem found;
  ASSERT_EQ(Keychain::load({{k(platform::kSecAttrAccount), keychainBytes("b")}}, &found), S::Success);
  EXPECT_EQ(text(found, platform::kSecValueData), "other");
}

TEST_F(KeychainTest, BadParametersAreRefused) {
  const KeychainItem cases[] = {
      {{"kSecAttrAccount", keychainBytes("x")}},  // not a name of ours
      {{k(platform::kSecClass), keychainBytes("internetPassword")}},
      {{k(platform::kSecValueData), std::vector<uint8_t>(platform::KeychainFileLimits::kMaxValueBytes + 1)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Keychain::add(c), S::Param);
    EXPECT_EQ(Keychain::load(c, nullptr), S::Param);
    EXPECT_EQ(Keychain::remove(c), S::Param);
  }
  ASSERT_EQ(Keychain::add(item("s", "a", "d")), S::Success);
  EXPECT_EQ(Keychain::update({}, {}), S::Param);
}

TEST_F(KeychainTest, ItemsLiveOwnerOnlyInTheSharedFolderAndOutliveTheHome) {
  ASSERT_EQ(Keychain::add(item("s", "a", "secret")), S::Success);
  EXPECT_EQ(Keychain::folder(), home_.shared() / "Keychain");
  EXPECT_EQ(modeOf(Keychain::folder()), 0700u);
  for (auto& e : fs::directory_iterator(Keychain::folder())) EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();

  home_.wipeHome();
  KeychainItem found;
  ASSERT_EQ(Keychain::load({}, &found), S::Success);
  EXPECT_EQ(text(found, platform::kSecValueData), "secret");
}

TEST_F(KeychainTest, InjectedReadFailureFailsLoadsOnly) {
  ASSERT_EQ(Keychain::add(item("s", "a", "d")), S::Success);
  Keychain::setReadFailureForTesting(true);
  KeychainItem found{{"left", {1}}};
  EXPECT_EQ(Keychain::load({}, &found), S::Failure);
  EXPECT_EQ(found.count("left"), 1u);  // untouched
  Keychain::setReadFailureForTesting(false);
  EXPECT_EQ(Keychain::load({}, &found), S::Success);
}

TEST_F(KeychainTest, DamagedFileFailsReadsAndIsMovedAsideByTheNextWrite) {
  ASSERT_EQ(Keychain::add(item("s", "a", "d")), S::Success);
  ASSERT_TRUE(platform::writeFileAtomically(Keychain::folder() / "items", std::string_view("KKC1\xff garbage")));
  {
    platform::SystemLogCapture log;
    EXPECT_EQ(Keychain::load({}, nullptr), S::Failure);
    EXPECT_EQ(log.text(), "cannot use the keychain file " + (Keychain::folder() / "items").string() +
                              ": it does not decode as one\n");
  }
  EXPECT_EQ(Keychain::load({}, nullptr), S::Failure);  // reading alone never discards it

  platform::SystemLogCapture log;
  ASSERT_EQ(Keychain::add(item("s", "a", "fresh")), S::Success);
  EXPECT_NE(log.text().find("damaged"), std::string::npos);
  KeychainItem found;
  ASSERT_EQ(Keychain::load({}, &found), S::Success);
  EXPECT_EQ(text(found, platform::kSecValueData), "fresh");
  auto aside = platform::readFile(Keychain::folder() / "items.damaged");
  ASSERT_TRUE(aside);
  EXPECT_EQ(std::string(aside->begin(), aside->end()), "KKC1\xff garbage");
}

// An item file that is there but cannot be read is not damage: it is neither moved aside nor written
// over, and every call fails until it can be read again.
TEST_F(KeychainTest, AnItemFileThatCannotBeReadIsLeftAsItIs) {
  ASSERT_EQ(Keychain::add(item("s", "a", "kept")), S::Success);
  const fs::path items = Keychain::folder() / "items";
  ASSERT_EQ(::chmod(items.c_str(), 0200), 0);
  std::vector<S> answers;
  {
    kuile::test::WithoutReadOverride asOwner;
    ASSERT_TRUE(asOwner.holds());
    answers = {Keychain::load({}, nullptr), Keychain::add(item("s", "b", "new"))};
  }
  EXPECT_EQ(answers, (std::vector<S>{S::Failure, S::Failure}));
  EXPECT_FALSE(fs::exists(Keychain::folder() / "items.damaged"));
  ASSERT_EQ(::chmod(items.c_str(), 0600), 0);
  KeychainItem found;
  ASSERT_EQ(Keychain::load({}, &found), S::Success);
  EXPECT_EQ(text(found, platform::kSecValueData), "kept");
}

// --- The second app on the same machine: its own home, the same shared folder. ---

class KeychainCrossProcess : public KeychainTest {
 protected:
  int second(std::vector<std::string> args, std::string* out = nullptr) {
    return home_.runSecondApp(std::move(args), out);
  }
};

TEST_F(KeychainCrossProcess, EachAppSeesTheOthersItemsAlsoAfterAWipedHome) {
  ASSERT_EQ(Keychain::add(item("ours", "me", "our secret")), S::Success);

  std::string out;
  ASSERT_EQ(second({"kc-get", "service=" + hexString("ours")}, &out), 0);
  EXPECT_NE(out.find("valueData=" + hexString("our secret") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("account=" + hexString("me") + "\n"), std::string::npos) << out;

  ASSERT_EQ(second({"kc-add", "service=" + hexString("theirs"), "generic=" + hexString("Ksid"), "valueData=0001ff"}),
            0);
  ASSERT_EQ(second({"kc-update", "service=" + hexString("ours"), "--", "valueData=" + hexString("changed by them")}),
            0);
  EXPECT_EQ(second({"kc-add", "service=" + hexString("ours"), "account=" + hexString("me")}), 3);  // duplicate

  home_.wipeHome();
  KeychainItem found;
  ASSERT_EQ(Keychain::load(byGeneric("Ksid"), &found), S::Success);
  EXPECT_EQ(found[k(platform::kSecValueData)], (std::vector<uint8_t>{0x00, 0x01, 0xff}));
  ASSERT_EQ(Keychain::load({{k(platform::kSecAttrService), keychainBytes("ours")}}, &found), S::Success);
  EXPECT_EQ(text(found, platform::kSecValueData), "changed by them");

  ASSERT_EQ(Keychain::remove(byGeneric("Ksid")), S::Success);
  out.clear();
  EXPECT_EQ(second({"kc-get", "generic=" + hexString("Ksid")}, &out), 1);
  EXPECT_EQ(out, "itemNotFound\n");
}

TEST_F(KeychainCrossProcess, ConcurrentAddsFromManyProcessesLoseNone) {
  constexpr int kApps = 6;
  std::vector<pid_t> apps;
  for (int i = 0; i < kApps; ++i) {
    apps.push_back(
        home_.startSecondApp({"kc-add", "service=" + hexString("app"), "account=" + hexString(std::to_string(i))}));
    ASSERT_GT(apps.back(), 0);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Keychain::add(item("us", std::to_string(i), "d")), S::Success);
  }
  for (int i = 0; i < kApps; ++i) {
    EXPECT_EQ(kuile::test::waitProcess(apps[i]), 0);
    EXPECT_EQ(Keychain::load({{k(platform::kSecAttrAccount), keychainBytes(std::to_string(i))},
                              {k(platform::kSecAttrService), keychainBytes("app")}},
                             nullptr),
              S::Success)
        << i;
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Keychain::load({{k(platform::kSecAttrAccount), keychainBytes(std::to_string(i))},
                              {k(platform::kSecAttrService), keychainBytes("us")}},
                             nullptr),
              S::Success)
        << i;
  }
}

}  // namespace
