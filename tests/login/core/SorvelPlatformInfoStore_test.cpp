// Stored configuration and keys of the platform information, in this process: the key-trying
// decipher, the sig file, remembered password tickets, names and flags, the user login info, the
// secure-GUID values and device blob, the share key and the extension copy's refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "platform/keychain/Keychain.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"
#include "platform/text/Hex.h"
#include "tests/login/core/SorvelPlatformInfoFixture.h"

namespace sorvel::test {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// SorvKey is given a pointer and the length 16, so the key passed in must hold at least 16 bytes.
// That is why the 15-byte key below is only offered to tryDecrypt and never used to encipher.
Bytes encipher(std::span<const uint8_t> plain, const Bytes& key) {
  return SorvelRuvoEncrypt(plain, SorvKey(key.data(), 16));
}

// Asks for the current key on each call, because the fixture can replace or reset it between
// tests.
Bytes builtInKey() {
  const auto k = SorvBuiltInKey::current();
  return Bytes(k.begin(), k.end());
}

// Lists the uins in the dictionary and checks each entry against what userWithTicket builds: 24
// bytes of the uin's low byte, so 10001 (0x2711) must carry 24 times 0x11. Callers compare the
// list in order and so rely on the dictionary iterating in ascending key order.
std::vector<std::string> usersOf(SorvelPlatformInfo& info) {
  std::vector<std::string> out;
  for (const auto& [uin, user] : info.sigDictionary()) {
    EXPECT_EQ(std::to_string(user->userUin()), uin);
    auto t = user->sigByAppid(16, "TGT");
    EXPECT_TRUE(t && t->sig == Bytes(24, static_cast<uint8_t>(user->userUin())));
    out.push_back(uin);
  }
  return out;
}

// Puts a folder where the file is, so every write of it fails (root ignores modes, this not).
void makeUnwritable(const fs::path& file) {
  // The file has to go first, since create_directory cannot replace an existing file. If there was
  // no file, remove just returns false.
  fs::remove(file);
  fs::create_directory(file);
}

// Adds an item in the layout the start-up code looks for: the file key sits in the account
// attribute and the ksid in the value data, found through the generic attribute "Ksid". A failed
// ASSERT leaves only this helper, so the calling test still runs on.
void addKeychainItem(const Bytes& account, const Bytes& ksid) {
  platform::KeychainItem item;
  item.emplace(std::string(platform::kSecClass), platform::keychainBytes(platform::kSecClassGenericPassword));
  item.emplace(std::string(platform::kSecAttrGeneric), platform::keychainBytes("Ksid"));
  item.emplace(std::string(platform::kSecAttrAccount), account);
  item.emplace(std::string(platform::kSecValueData), ksid);
  ASSERT_EQ(platform::Keychain::add(item), platform::KeychainStatus::Success);
}

class PlatformStoreTest : public PlatformInfoTest {};

// ----- File key

TEST_F(PlatformStoreTest, FirstStartMakesARandomFileKeyThatStays) {
  auto first = start();
  const Bytes key = first->tgtgtKeyFromKeyChain();
  EXPECT_EQ(key.size(), 16u);
  // A fresh key must differ from the GUID and the built-in key, because the decipher tries those
  // as separate fallbacks; if they were equal, the tests below could not tell which key fitted.
  EXPECT_NE(key, first->guid());
  EXPECT_NE(key, builtInKey());
  EXPECT_EQ(first->shareAccountListKey(), first->guid());
  // The second object shares no memory with the first, so an equal key can only have come from
  // what the first start stored.
  auto second = start();
  EXPECT_EQ(second->tgtgtKeyFromKeyChain(), key);
  // The store holding it is owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(confFile("Ksid").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PlatformStoreTest, AKeyAndKsidLeftInTheKeychainMoveIntoTheStore) {
  const Bytes oldKey(16, 0xC1), ksid = {1, 2, 3};
  // The item has to be there before the first start. Once the store has a file key of its own, a
  // later keychain item does not replace it.
  addKeychainItem(oldKey, ksid);
  auto info = start();
  EXPECT_EQ(info->tgtgtKeyFromKeyChain(), oldKey);
  EXPECT_EQ(info->ksidFromKeyChain(), ksid);
  // No ksid was stored for alice, so she gets the shared one. After the next call her own entry
  // wins over it.
  EXPECT_EQ(info->ksidForUser("alice"), ksid);
  EXPECT_TRUE(info->setKsidToConfig(Bytes{9, 9}, "alice"));
  EXPECT_EQ(info->ksidForUser("alice"), (Bytes{9, 9}));
  // This replaces the shared ksid, which bob then sees because he has no entry of his own. The
  // temporary vector lives until the end of the statement, so the span is valid for the call. The
  // result is 1 when stored and 0 when no ksid is given.
  EXPECT_EQ(info->setKsidToKeyChain(std::span<const uint8_t>(Bytes{7})), 1);
  EXPECT_EQ(info->ksidForUser("bob"), Bytes{7});
  EXPECT_EQ(info->setKsidToKeyChain(std::nullopt), 0);
}

TEST_F(PlatformStoreTest, ResettingTheKeychainForgetsTheKeyAndKsidButKeepsAKey) {
  addKeychainItem(Bytes(16, 0xC1), Bytes{1, 2, 3});
  auto info = start();
  const Bytes oldKey = info->tgtgtKeyFromKeyChain();
  // The reset drops the old key and ksid, then makes a new random key at once, so the object is
  // never left without a file key.
  info->resetKeyChain();
  const Bytes newKey = info->tgtgtKeyFromKeyChain();
  EXPECT_EQ(newKey.size(), 16u);
  EXPECT_NE(newKey, oldKey);
  EXPECT_NE(newKey, builtInKey());
  EXPECT_FALSE(info->ksidFromKeyChain());
  EXPECT_EQ(
      platform::Keychain::load({{std::string(platform::kSecAttrGeneric), platform::keychainBytes("Ksid")}}, nullptr),
      platform::KeychainStatus::ItemNotFound);
  // A fresh start finds the same new key, which shows that the reset stored it and did not just
  // hold it in memory.
  EXPECT_EQ(start()->tgtgtKeyFromKeyChain(), newKey);
}

TEST_F(PlatformStoreTest, WithoutSecureRandomNoFileKeyIsMadeUp) {
  // The failure is switched on only around the start. The built-in key then stands in for the
  // missing file key but is not stored as one; if it were, the next start would keep it instead of
  // making a random key.
  platform::setSecureRandomFailureForTesting(true);
  auto info = start();
  platform::setSecureRandomFailureForTesting(false);
  EXPECT_EQ(info->tgtgtKeyFromKeyChain(), builtInKey());
  // The next start, with the generator back, makes one.
  EXPECT_NE(start()->tgtgtKeyFromKeyChain(), builtInKey());
}

// ----- Key-trying decipher

TEST_F(PlatformStoreTest, TryDecryptTriesTheKeysInTheirOrder) {
  const Bytes chainKey(16, 0xC1);
  start();  // the file key is made before the keychain item exists, so the two differ
  addKeychainItem(chainKey, {});
  const Bytes plain = {'t', 'i', 'c', 'k', 'e', 't', 's'};
  // The given key is tried first, but only with its full 16 bytes. The foreign key belongs to none
  // of the stored keys, so nothing can open what it enciphers.
  const Bytes given(16, 0x11), shortGiven(15, 0x11), foreign(16, 0xEE);

  enum class Under { Given, File, Chain, Guid, BuiltIn, Foreign };
  struct Case {
    const char* name;
    Under under;
    // The key handed to tryDecrypt, which need not be the one the data is enciphered under; the
    // last two cases pass a key that does not fit.
    std::optional<Bytes> key;
    bool ok;
    // Expected read-fail flags. 0x04 says that a file key was tried and did not fit, 0x08 that no
    // key fitted at all. A keychain, GUID or built-in key that works therefore leaves 0x04, and
    // total failure leaves 0x04 | 0x08 = 0x0C.
    uint8_t bits;
  } cases[] = {
      {"given key", Under::Given, given, true, 0},
      {"short given key skipped, file key", Under::File, shortGiven, true, 0},
      {"file key", Under::File, std::nullopt, true, 0},
      {"keychain key", Under::Chain, std::nullopt, true, 0x04},
      {"old GUID key", Under::Guid, std::nullopt, true, 0x04},
      {"built-in key", Under::BuiltIn, given, true, 0x04},
      {"no key fits", Under::Foreign, given, false, 0x0C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new object, so its flags start at 0 and bits from an earlier case cannot
    // hide a wrong result.
    auto info = start();
    ASSERT_EQ(info->cReadFailFlag(), 0);
    const Bytes key = c.under == Under::Given     ? given
                      : c.under == Under::File    ? info->tgtgtKeyFromKeyChain()
                      : c.under == Under::Chain   ? chainKey
                      : c.under == Under::Guid    ? info->guid()
                      : c.under == Under::BuiltIn ? builtInKey()
                                                  : foreign;
    const Bytes cipher = encipher(plain, key);
    Bytes out = {0xAA};  // deciphered bytes are appended
    std::optional<std::span<const uint8_t>> arg;
    // The span points into the case's own key, which outlives the call. Without a key the argument
    // stays empty, and the search begins at the file key.
    if (c.key) arg = std::span<const uint8_t>(*c.key);
    EXPECT_EQ(info->tryDecrypt(cipher, arg, out), c.ok);
    // On success the 7 plain bytes follow the 0xAA already there, 8 bytes in all. On failure the
    // output must still be that single byte, with no trace of the failed attempts.
    Bytes expected = {0xAA};
    if (c.ok) expected.insert(expected.end(), plain.begin(), plain.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(info->cReadFailFlag(), c.bits);
  }
}

TEST_F(PlatformStoreTest, TryDecryptWithoutAFileKeySetsOnlyTheLastBit) {
  // With no file key made, none can fail, so 0x04 stays clear and only 0x08 is set when the
  // remaining keys do not fit.
  platform::setSecureRandomFailureForTesting(true);
  auto info = start();
  platform::setSecureRandomFailureForTesting(false);
  Bytes out;
  EXPECT_FALSE(info->tryDecrypt(encipher(Bytes{1, 2, 3}, Bytes(16, 0xEE)), std::nullopt, out));
  EXPECT_EQ(info->cReadFailFlag(), 0x08);
}

TEST_F(PlatformStoreTest, TryDecryptHasNoSizeLimit) {
  auto info = start();
  Bytes big(300 * 1024);
  // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, so a result shifted by
  // a few bytes would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Bytes out;
  ASSERT_TRUE(info->tryDecrypt(encipher(big, info->tgtgtKeyFromKeyChain()), std::nullopt, out));
  EXPECT_EQ(out, big);
}

// The first message opens with the device key, the second only with a key from the fallback
// search. Both calls append to the same buffer, which gives {5, 6}.
TEST_F(PlatformStoreTest, DecryptWithDeviceKeyFallsBackToTheStoredKeys) {
  auto info = start();
  Bytes out;
  ASSERT_TRUE(info->decryptWithDeviceKey(encipher(Bytes{5}, info->deviceKey()), out));
  ASSERT_TRUE(info->decryptWithDeviceKey(encipher(Bytes{6}, builtInKey()), out));
  EXPECT_EQ(out, (Bytes{5, 6}));
}

// ----- Sig file

TEST_F(PlatformStoreTest, SigFileIsEncipheredUnderTheFileKeyAndReadBack) {
  auto info = start();
  // sigDictionary hands out the live map, so these entries exist only in memory until
  // writeSigDataTofile puts them on disk.
  info->sigDictionary()["10001"] = userWithTicket(10001);
  info->sigDictionary()["10002"] = userWithTicket(10002);
  ASSERT_TRUE(info->writeSigDataTofile());

  const auto file = platform::readFile(confFile("sorvel_login_sig_file"));
  ASSERT_TRUE(file);
  // Deciphers the file directly with the file key instead of through tryDecrypt, whose fallbacks
  // would hide a file written under another key.
  auto plain = SorvelRuvoDecrypt(*file, SorvKey(info->tgtgtKeyFromKeyChain().data(), 16));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(SorvelPlatformInfo::decodeSigArchive(*plain));
  struct stat st {};
  ASSERT_EQ(::stat(confFile("sorvel_login_sig_file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = start();
  EXPECT_EQ(usersOf(*again), (std::vector<std::string>{"10001", "10002"}));
  // Flags of 0 mean that the file key opened the file without any fallback.
  EXPECT_EQ(again->cReadFailFlag(), 0);

  // An empty ticket map archives shorter than the cipher's overhead; it still round-trips.
  again->sigDictionary().clear();
  ASSERT_TRUE(again->writeSigDataTofile());
  EXPECT_TRUE(start()->sigDictionary().empty());
}

TEST_F(PlatformStoreTest, SigFilesOfOtherKindsAndDamagedOnes) {
  // Puts a file key into the store before the cases run. Their 0x04 bit depends on a file key that
  // was tried and did not fit.
  start();
  struct Case {
    const char* name;
    // A function rather than bytes, so the content is built inside the loop, with the built-in key
    // as it is at that moment.
    std::function<Bytes()> file;
    std::vector<std::string> users;
    // Opening a file and understanding it are separate steps. The plain archive fails under every
    // key (0x0C), yet its users are read from the bytes as they are. The junk opens with the
    // built-in key (0x04) but is no archive and gives no users. An empty file sets no flag.
    uint8_t bits;
  } cases[] = {
      {"built-in key", [] { return encipher(ticketArchive({10001}), builtInKey()); }, {"10001"}, 0x04},
      {"plain archive",
       [] {
         return ticketArchive({10001, 10003});
       },
       {"10001", "10003"},
       0x0C},
      {"random bytes", [] { return Bytes(333, 0x5C); }, {}, 0x0C},
      {"empty file", [] { return Bytes{}; }, {}, 0},
      {"deciphers to junk", [] { return encipher(Bytes(40, 1), builtInKey()); }, {}, 0x04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the previous case's file, and must come before the start, which is when the sig
    // file is read.
    ASSERT_TRUE(platform::writeFileAtomically(confFile("sorvel_login_sig_file"), c.file()));
    auto info = start();
    EXPECT_EQ(usersOf(*info), c.users);
    EXPECT_EQ(info->cReadFailFlag(), c.bits);
  }
}

TEST_F(PlatformStoreTest, AFailedSigWriteIsReported) {
  auto info = start();
  info->sigDictionary()["10001"] = userWithTicket(10001);
  makeUnwritable(confFile("sorvel_login_sig_file"));
  EXPECT_FALSE(info->writeSigDataTofile());
}

// ----- Config dictionary and remembered password tickets

TEST_F(PlatformStoreTest, ConfigEntriesAreWrittenWholeAndReportFailures) {
  auto info = start();
  EXPECT_TRUE(info->setConfigObject(Bytes{1, 2}, "extra"));
  // Read through a new object, so the value must have come from the file.
  EXPECT_EQ(start()->configObjectForKey("extra"), platform::PlistValue(Bytes{1, 2}));
  struct stat st {};
  ASSERT_EQ(::stat(confFile("sorvel_config_file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  makeUnwritable(confFile("sorvel_config_file"));
  // The entry changes in memory before the write is tried and is not rolled back when that fails,
  // unlike a password ticket that replaces an older one.
  EXPECT_FALSE(info->setConfigObject(Bytes{3}, "extra"));
  EXPECT_EQ(info->configObjectForKey("extra"), platform::PlistValue(Bytes{3}));  // memory has it
}

// A durable write costs disk flushes: a config that already holds the bytes is not rewritten.
TEST_F(PlatformStoreTest, AnUnchangedConfigIsNotRewritten) {
  auto info = start();
  ASSERT_TRUE(info->setConfigObject(Bytes{1, 2}, "extra"));
  // The inode number identifies the file itself, so it shows a replacement even when name and
  // content are the same.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(confFile("sorvel_config_file").c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = inode();
  EXPECT_TRUE(info->setConfigObject(Bytes{1, 2}, "extra"));
  EXPECT_EQ(inode(), first);  // an atomic rewrite would have put a new file in its place
  EXPECT_TRUE(info->setConfigObject(Bytes{3}, "extra"));
  // The old file still exists while its replacement is written, so the new one cannot be given the
  // same inode number.
  EXPECT_NE(inode(), first);
  EXPECT_EQ(start()->configObjectForKey("extra"), platform::PlistValue(Bytes{3}));
}

TEST_F(PlatformStoreTest, PasswordTicketsAreSavedAndRolledBackWhenTheWriteFails) {
  auto info = start();
  const Bytes pwd1(40, 1), noPic1(8, 2), pwd2(40, 3), noPic2(8, 4);
  EXPECT_EQ(info->setSavePwdSigToConfig(pwd1, std::span<const uint8_t>(noPic1), 10001), 1);
  EXPECT_EQ(start()->pwdSigUser(10001), pwd1);
  EXPECT_EQ(start()->noPicSigUser(10001), noPic1);
  // A new ticket without a no-picture ticket drops the old one.
  EXPECT_EQ(info->setSavePwdSigToConfig(pwd2, std::nullopt, 10001), 1);
  EXPECT_EQ(info->noPicSigUser(10001), std::nullopt);
  // Restores the full first pair, so that the failing write below has two old values to go back
  // to.
  EXPECT_EQ(info->setSavePwdSigToConfig(pwd1, std::span<const uint8_t>(noPic1), 10001), 1);

  makeUnwritable(confFile("sorvel_config_file"));
  // The write fails after the new pair was put in, and both old values must return together; a new
  // ticket beside an old no-picture ticket would be a mismatched pair.
  EXPECT_EQ(info->setSavePwdSigToConfig(pwd2, std::span<const uint8_t>(noPic2), 10001), 0);
  EXPECT_EQ(info->pwdSigUser(10001), pwd1);
  EXPECT_EQ(info->noPicSigUser(10001), noPic1);
  // A uin without an old ticket keeps the new one in memory.
  EXPECT_EQ(info->setSavePwdSigToConfig(pwd2, std::span<const uint8_t>(noPic2), 10002), 0);
  EXPECT_EQ(info->pwdSigUser(10002), pwd2);
  // The folder still blocks the file, so clearing fails as well: its result reports the write.
  EXPECT_FALSE(info->clearPwdSigUser(10002));
}

TEST_F(PlatformStoreTest, ClearingAPasswordTicketRewritesTheConfig) {
  auto info = start();
  const Bytes pwd(40, 1), noPic(8, 2);
  ASSERT_EQ(info->setSavePwdSigToConfig(pwd, std::span<const uint8_t>(noPic), 10001), 1);
  ASSERT_EQ(info->setSavePwdSigToConfig(pwd, std::span<const uint8_t>(noPic), 10002), 1);
  EXPECT_TRUE(info->clearPwdSigUser(10001));
  EXPECT_TRUE(info->clearPwdSigUser(10009));  // nothing to remove: written all the same
  auto again = start();
  EXPECT_FALSE(again->pwdSigUser(10001));
  EXPECT_FALSE(again->noPicSigUser(10001));
  EXPECT_EQ(again->pwdSigUser(10002), pwd);
  // Removing one user's tickets writes the whole dictionary again, and unrelated entries such as
  // the GUID must survive that.
  EXPECT_TRUE(again->configObjectForKey("GUID"));
}

// ----- Names, flags and facts

TEST(PlatformStoreNames, IsPlatNameAccount) {
  struct Case {
    const char* account;
    // 1 when the text counts as a name, 0 when it counts as a number. The cases fix the limits: 5
    // digits pass and 4 do not, 3999999999 passes and 4000000000 does not. White space around the
    // digits is ignored but not between them, and full-width digits make a name.
    uint8_t name;
  } cases[] = {
      {"12345", 0},       {"1234567890", 0}, {"3999999999", 0}, {"  10001\t", 0}, {"\n10001\n", 0}, {"1234", 1},
      {"12345678901", 1}, {"4000000000", 1}, {"9876543210", 1}, {"1234a", 1},     {"alice", 1},     {"", 1},
      {"   ", 1},         {"12 345", 1},     {"１２３４５", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(SorvelPlatformInfo::isPlatNameAccount(c.account), c.name);
  }
}

TEST_F(PlatformStoreTest, NamesAndNoPasswordFlags) {
  auto info = start();
  // An account with nothing stored reads as 1, so 0 is the value that has to be set explicitly.
  EXPECT_EQ(info->getNoPwdFlagForUser("10001"), 1u);
  EXPECT_TRUE(info->setNoPwdFlagToConfig(0, "10001"));
  EXPECT_EQ(info->getNoPwdFlagForUser("10001"), 0u);
  // The getter answers 0 or 1, so a stored 2 reads back as 1.
  EXPECT_TRUE(info->setNoPwdFlagToConfig(2, "10001"));
  EXPECT_EQ(info->getNoPwdFlagForUser("10001"), 1u);

  // A name is keyed by its uin; without one nothing is stored.
  EXPECT_FALSE(info->setNoPwdFlagToConfig(0, "alice"));
  EXPECT_EQ(info->getNoPwdFlagForUser("alice"), 1u);
  // From here alice resolves to 10005. Her flag is stored under that uin, which is why asking for
  // "10005" gives the same 0.
  EXPECT_TRUE(info->setNameToConfig("alice", 10005));
  EXPECT_TRUE(info->setNoPwdFlagToConfig(0, "alice"));
  EXPECT_EQ(info->getNoPwdFlagForUser("alice"), 0u);
  EXPECT_EQ(info->getNoPwdFlagForUser("10005"), 0u);
  EXPECT_EQ(*info->nameDictionary().at("alice").string(), "10005");

  auto again = start();
  EXPECT_EQ(again->getNoPwdFlagForUser("alice"), 0u);
  again->clearNameToUin("alice");
  EXPECT_TRUE(start()->nameDictionary().empty());
}

TEST_F(PlatformStoreTest, ClearingANameWithoutNameDictionaryWritesNothing) {
  auto info = start();
  // With the file gone, its return shows that something wrote the config, so a clear that has
  // nothing to do can be told from one that writes.
  fs::remove(confFile("sorvel_config_file"));
  info->clearNameToUin("alice");
  EXPECT_FALSE(fs::exists(confFile("sorvel_config_file")));
  EXPECT_TRUE(info->nameDictionary().empty());  // made and written on first use
  EXPECT_TRUE(fs::exists(confFile("sorvel_config_file")));
}

TEST_F(PlatformStoreTest, TicketValidityAndLastLoginFacts) {
  // The clock is fixed before the start, so the login time recorded below is exactly 1700000000.
  platform::ScopedManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  auto info = start();
  EXPECT_EQ(info->sigVailidateBySigType(0x40), 0u);
  // The largest 32-bit value must come back unchanged, neither negative nor cut short.
  EXPECT_TRUE(info->setSigVailidateTime(0xFFFFFFFF, 0x40));
  EXPECT_TRUE(info->setSigVailidateTime(86400, 0x20000));
  EXPECT_EQ(info->sigVailidateBySigType(0x40), 0xFFFFFFFFu);
  EXPECT_EQ(start()->sigVailidateBySigType(0x20000), 86400u);
  // Several types at once (a reply's lifetime record) keep the others.
  EXPECT_TRUE(info->setSigVailidateTime(std::map<uint32_t, uint32_t>{{0x40, 60}, {0x10a, 3600}}));
  auto reread = start();
  EXPECT_EQ(reread->sigVailidateBySigType(0x40), 60u);
  EXPECT_EQ(reread->sigVailidateBySigType(0x10a), 3600u);
  EXPECT_EQ(reread->sigVailidateBySigType(0x20000), 86400u);

  EXPECT_EQ(info->lastLoginTime(), 0u);
  EXPECT_EQ(info->lastLoginSdkVer(), "");
  // Despite its name this clears nothing: it records the current time and the SDK and app versions
  // as those of the last login.
  EXPECT_TRUE(info->resetLastLoginInfo());
  auto again = start();
  EXPECT_EQ(again->lastLoginTime(), 1700000000u);
  EXPECT_EQ(again->lastLoginSdkVer(), "5.3.0.665");
  EXPECT_EQ(again->lastLoginAppVer(), again->appBundleShortVersionString());
}

TEST_F(PlatformStoreTest, UserLoginInfoNeverTurnsTheLastUserIntoAnEntry) {
  auto info = start();
  EXPECT_FALSE(info->lastLoginUserAccount());
  EXPECT_TRUE(info->setLastLoginUserAccount("alice"));
  EXPECT_TRUE(info->setLastLoginUserAccount("10001"));
  // The account text equals the reserved key under which the last user is kept. It may be
  // remembered as the last user, but must not become an entry that overwrites that key.
  EXPECT_TRUE(info->setLastLoginUserAccount("lastUser"));
  auto again = start();
  EXPECT_EQ(again->lastLoginUserAccount(), "lastUser");
  // The list comes in key order, not in the order of the calls, where alice was first.
  EXPECT_EQ(again->loginUserList(), (std::vector<std::string>{"10001", "alice"}));

  // A file of an earlier version where the reserved key became a dictionary.
  platform::PlistValue::Dictionary old;
  old.emplace("lastUser", platform::PlistValue::Dictionary{});
  old.emplace("bob", platform::PlistValue::Dictionary{});
  ASSERT_TRUE(platform::writeFileAtomically(confFile("userLoginInfo"),
                                            *platform::writePropertyList(old, platform::PlistFormat::Binary)));
  auto old1 = start();
  // A dictionary under the reserved key is no account name, so there is no last user, and the key
  // is left out of the list as well.
  EXPECT_FALSE(old1->lastLoginUserAccount());
  EXPECT_EQ(old1->loginUserList(), std::vector<std::string>{"bob"});
}

// ----- Secure GUID

class PlatformSecGuidTest : public PlatformStoreTest {
 protected:
  // As a member, the clock is already fixed when the test body runs and is released before the
  // base fixture's clean-up. The device blob contains the time, so its checks need an exact value.
  platform::ScopedManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
};

TEST_F(PlatformSecGuidTest, SecGIsTheDigestOfGuidDevPwdAndSalt) {
  auto info = start();
  const Bytes salt(32, 0x5A), seed(8, 0x77);
  auto secG = info->generateSecGUID_SecG(salt, seed);
  ASSERT_TRUE(secG);
  ASSERT_TRUE(info->DevPwd());
  EXPECT_EQ(info->DevPwd()->size(), 16u);
  // Rebuilds the digest input in its order: 16 bytes of GUID, 16 of DevPwd, then the salt, here 16
  // + 16 + 32 = 64 bytes. The DevPwd is made by the call itself, so it can only be read
  // afterwards.
  Bytes input = info->guid();
  const Bytes devPwd = *info->DevPwd();
  input.insert(input.end(), devPwd.begin(), devPwd.end());
  input.insert(input.end(), salt.begin(), salt.end());
  EXPECT_EQ(*secG, md5Bytes(std::string_view(reinterpret_cast<const char*>(input.data()), input.size())));
  EXPECT_EQ(info->SecG(), secG);
  EXPECT_EQ(info->Salt(), salt);
  EXPECT_EQ(info->RandSeed(), seed);

  // A salt beyond 480 bytes is refused and changes nothing.
  EXPECT_FALSE(info->generateSecGUID_SecG(Bytes(481, 1), seed));
  EXPECT_EQ(info->SecG(), secG);
  EXPECT_EQ(info->Salt(), salt);
  // 480 is the largest salt accepted and gives a digest input of 16 + 16 + 480 = 512 bytes.
  EXPECT_TRUE(info->generateSecGUID_SecG(Bytes(480, 1), seed));
}

TEST_F(PlatformSecGuidTest, DeviceBlobLayout) {
  auto info = start();
  EXPECT_FALSE(info->generateSecGUID_DA1(10001, 16, 1));  // nothing stored yet
  EXPECT_EQ(info->setSaveSecGUIDInfoToConfig(10001), 0);  // nothing held yet
  auto secG = info->generateSecGUID_SecG(Bytes(20, 0x5A), Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(secG);
  const Bytes devPwd = *info->DevPwd();
  EXPECT_EQ(info->setSaveSecGUIDInfoToConfig(10001), 1);
  info->setDwDiffTime(-100);

  // A new object builds the blob, so its values come from the config saved for this uin and not
  // from the negotiation held above.
  auto blob = start()->generateSecGUID_DA1(10001, 0x11223344, 0x55667788);
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), 72u);
  auto plain = SorvelRuvoDecrypt(*blob, SorvKey(secG->data(), 16));
  ASSERT_TRUE(plain);
  // The fields add up as 2 + 4 + 4 + 16 + 16 + 4 + 4 + 4 + 8 = 62 bytes; enciphering brings that
  // to 72.
  ASSERT_EQ(plain->size(), 62u);
  std::span<const uint8_t> in(*plain);
  uint16_t version = 0;
  // hi starts at 1 because 0 is expected; a read that left it untouched would otherwise go
  // unnoticed.
  uint32_t hi = 1, uin = 0, app = 0, sub = 0, time = 0;
  // The Swq_Get calls return 0 on success and move the span past what they read, so the reads must
  // follow the blob's field order. The raw 16-byte fields are skipped by hand.
  ASSERT_EQ(Swq_GetWord(in, version), 0);
  ASSERT_EQ(Swq_GetDWord(in, hi), 0);
  ASSERT_EQ(Swq_GetDWord(in, uin), 0);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 16), info->guid());
  in = in.subspan(16);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 16), devPwd);
  in = in.subspan(16);
  ASSERT_EQ(Swq_GetDWord(in, app), 0);
  ASSERT_EQ(Swq_GetDWord(in, sub), 0);
  ASSERT_EQ(Swq_GetDWord(in, time), 0);
  EXPECT_EQ(Bytes(in.begin(), in.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(version, 1);
  EXPECT_EQ(hi, 0u);
  EXPECT_EQ(uin, 10001u);
  EXPECT_EQ(app, 0x11223344u);
  EXPECT_EQ(sub, 0x55667788u);
  EXPECT_EQ(time, 1700000000u);  // a new start has no time offset
  info->setDwDiffTime(-100);
  auto withOffset = SorvelRuvoDecrypt(*info->generateSecGUID_DA1(10001, 1, 1), SorvKey(secG->data(), 16));
  // The time follows 2 + 4 + 4 + 16 + 16 + 4 + 4 = 50 bytes. With the offset of -100 it reads
  // 1699999900.
  std::span<const uint8_t> t = std::span<const uint8_t>(*withOffset).subspan(50);
  ASSERT_EQ(Swq_GetDWord(t, time), 0);
  EXPECT_EQ(time, 1700000000u - 100);
  EXPECT_FALSE(info->generateSecGUID_DA1(10002, 16, 1));  // another uin has no values
}

TEST_F(PlatformSecGuidTest, DeviceBlobLeavesAPendingNegotiationAlone) {
  auto info = start();
  ASSERT_TRUE(info->generateSecGUID_SecG(Bytes(20, 1), Bytes(8, 1)));
  ASSERT_EQ(info->setSaveSecGUIDInfoToConfig(10001), 1);
  // A 7-byte seed stored for another user.
  ASSERT_TRUE(info->generateSecGUID_SecG(Bytes(20, 2), Bytes(8, 2)));
  ASSERT_EQ(info->setSaveSecGUIDInfoToConfig(10002), 1);
  // Overwrites only the seed of 10002. A seed of 7 bytes instead of 8 makes its blob fail, which
  // gives the test a failing build as well as a working one.
  ASSERT_EQ(info->setSaveRandSeedToConfig(std::span<const uint8_t>(Bytes(7, 9)), 10002), 1);
  EXPECT_EQ(info->setSaveRandSeedToConfig(std::nullopt, 10002), 0);

  // A new negotiation waits to be saved while blobs are built for other logins.
  ASSERT_TRUE(info->generateSecGUID_SecG(Bytes(20, 3), Bytes(8, 3)));
  // const auto makes copies, so these snapshots cannot change along with the object.
  const auto secG = info->SecG(), devPwd = info->DevPwd(), seed = info->RandSeed();
  // Building a blob loads the stored values of that uin. Neither the success nor the refusal after
  // it may leave them in place of the held ones, or the save for 10003 would store another user's
  // values.
  EXPECT_TRUE(info->generateSecGUID_DA1(10001, 16, 1));
  EXPECT_FALSE(info->generateSecGUID_DA1(10002, 16, 1));
  EXPECT_EQ(info->SecG(), secG);
  EXPECT_EQ(info->DevPwd(), devPwd);
  EXPECT_EQ(info->RandSeed(), seed);
  ASSERT_EQ(info->setSaveSecGUIDInfoToConfig(10003), 1);
  // What is saved is the negotiation's own values.
  const auto saved = start()->sorvelConfigDic().at("SorvelSecGUIDG");
  // saved is a copy, so it remains valid although the object it came from is already gone.
  ASSERT_TRUE(saved.find("10003") && saved.find("10003")->data());
  EXPECT_EQ(*saved.find("10003")->data(), *secG);
}

// ----- Share key and extension copy

TEST_F(PlatformStoreTest, TheFirstShareKeyPairStays) {
  auto info = start();
  const Bytes shortKey(15, 1), key1(16, 1), pub1(25, 2), key2(16, 3), pub2(25, 4);
  // A 15-byte key, or a key without its public part, is refused whole, and the server flag stays
  // 0.
  info->setECDHShareKey(std::span<const uint8_t>(shortKey), std::span<const uint8_t>(pub1));
  info->setECDHShareKey(std::span<const uint8_t>(key1), std::nullopt);
  EXPECT_FALSE(info->ecdhShareKey());
  EXPECT_EQ(info->dwEcdhSvrEnable(), 0u);
  info->setECDHShareKey(std::span<const uint8_t>(key1), std::span<const uint8_t>(pub1));
  // Once a pair is held, another complete one is ignored, so key and public key cannot come from
  // different calls.
  info->setECDHShareKey(std::span<const uint8_t>(key2), std::span<const uint8_t>(pub2));
  EXPECT_EQ(info->ecdhShareKey(), key1);
  EXPECT_EQ(info->ecdhCliPubKey(), pub1);
  EXPECT_EQ(info->dwEcdhSvrEnable(), 1u);
  info->disableECDH();
  EXPECT_EQ(info->dwEcdhSvrEnable(), 0u);
  info->enableECDH();
  EXPECT_EQ(info->dwEcdhSvrEnable(), 1u);
}

TEST_F(PlatformStoreTest, ExtensionCopyNeedsAGroupAndSystem8) {
  auto info = start();
  info->sigDictionary()["10001"] = userWithTicket(10001);
  // The fixture's system is 9.0, so only the missing group id can cause this refusal.
  EXPECT_FALSE(info->writeExtensionShareSig());
  info->setExtensionShareGroupsId("com.vornex.tolvadex.sorvelshare");
  setDevice([](platform::DeviceOverrides& o) { o.systemVersion = "7.1"; });
  EXPECT_FALSE(info->writeExtensionShareSig());
  // The refusal must also leave nothing behind in the group's shared defaults.
  EXPECT_FALSE(platform::UserDefaults::initWithSuiteName("com.vornex.tolvadex.sorvelshare")->dataForKey("sorvelSig"));
  // 8.0 is the lowest system accepted. The group id set earlier still applies, as only the device
  // profile changes.
  setDevice([](platform::DeviceOverrides& o) { o.systemVersion = "8.0"; });
  EXPECT_TRUE(info->writeExtensionShareSig());
}

// ----- The log

TEST_F(PlatformStoreTest, NoKeyOrTicketBytesInTheLog) {
  // The lock lets the delegate be called from more than one thread while it adds to the shared
  // string.
  std::mutex mutex;
  std::string logged;
  auto delegate = std::make_shared<SorvLogDelegate>();
  delegate->log = [&](const char*, const char*, int, const std::string& msg) {
    std::lock_guard lock(mutex);
    logged += msg + "\n";
  };
  setSorvelLogDelegate(delegate);
  // The fixture's destructor touches neither the level nor the delegate, so this test sets both
  // back itself before the checks.
  sorvel_login_level = 4;

  const Bytes chainKey(16, 0xC1);
  // This key moves into the store at the start and becomes the file key, so it is in use for the
  // sig file written below.
  addKeychainItem(chainKey, Bytes(12, 0xD7));
  auto info = start();
  info->sigDictionary()["10001"] = userWithTicket(10001);
  ASSERT_TRUE(info->writeSigDataTofile());
  auto again = start();
  Bytes out;
  (void)again->tryDecrypt(encipher(Bytes{1}, Bytes(16, 0xEE)), std::nullopt, out);
  auto secG = again->generateSecGUID_SecG(Bytes(20, 0x5A), Bytes(8, 0x77));
  ASSERT_TRUE(secG);
  EXPECT_EQ(again->setSaveSecGUIDInfoToConfig(10001), 1);
  again->generateSecGUID_DA1(10001, 16, 1);
  again->resetKeyChain();

  sorvel_login_level = 2;
  setSorvelLogDelegate(nullptr);
  // With an empty log every search below would succeed without proving anything.
  ASSERT_FALSE(logged.empty());
  // Includes the ticket's signature, 24 times 0x11 for uin 10001, and its 0x42 session key. Each
  // value is searched as raw bytes and as hex text, also in upper case, since either form would
  // reveal it.
  const Bytes secrets[] = {chainKey,        Bytes(12, 0xD7), Bytes(24, static_cast<uint8_t>(10001)),
                           Bytes(16, 0x42), *secG,           *again->DevPwd()};
  for (const auto& secret : secrets) {
    EXPECT_EQ(logged.find(std::string(secret.begin(), secret.end())), std::string::npos);
    EXPECT_EQ(logged.find(platform::hexString(secret)), std::string::npos);
    EXPECT_EQ(logged.find(platform::hexString(secret, platform::HexCase::Upper)), std::string::npos);
  }
}

}  // namespace
}  // namespace sorvel::test
