/*
 * Exercises a two-value store, a file key under the account attribute and a ksid under the value
 * data, kept as a property list in the library folder. Construction settles which file is used: it
 * reads the library file, or takes over one from the Documents folder, moving it if it can. The
 * keychain item is a separate, older source that the store reads and deletes on reset but does not
 * write. Tests therefore arrange files and keychain first, construct the store next, and often
 * construct another to see what reached the disk. The last test covers the keychain wrapper on its
 * own.
 */
#include "login/core/SafeSingleItemWrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/plist/PropertyList.h"
#include "tests/support/TempHome.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using platform::kSecAttrAccount;
using platform::kSecValueData;
using Bytes = std::vector<uint8_t>;

Bytes b(std::string_view s) { return {s.begin(), s.end()}; }

class SafeSingleItemWrapperTest : public ::testing::Test {
 protected:
  // The failure switch is static, so without this it would stay on for the tests that follow.
  void TearDown() override { platform::Keychain::setReadFailureForTesting(false); }

  fs::path conf() const { return home_.home() / "Library" / "SorvelConf"; }
  fs::path storeFile() const { return conf() / "Ksid"; }
  fs::path documentsFile() const { return home_.home() / "Documents" / "Ksid"; }

  // A store file as the library writes it: a property list of bytes.
  static void writePlist(const fs::path& path, const std::map<std::string, Bytes>& values) {
    // The ASSERT checks below leave only this helper when they fail; the calling test is marked
    // failed but carries on.
    platform::PlistValue::Dictionary d;
    for (const auto& [k, v] : values) d.emplace(k, platform::PlistValue(v));
    auto bytes = platform::writePropertyList(platform::PlistValue(std::move(d)), platform::PlistFormat::Xml);
    ASSERT_TRUE(bytes);
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::writeFileAtomically(path, *bytes));
  }

  // The item an earlier version of the library left in the keychain.
  static void seedKeychainItem(const Bytes& fileKey, const Bytes& ksid) {
    // The generic attribute is what lookups search by; the other two attributes carry the values.
    platform::KeychainItem item{{std::string(platform::kSecAttrGeneric), b("Ksid")},
                                {std::string(kSecAttrAccount), fileKey},
                                {std::string(kSecValueData), ksid}};
    ASSERT_EQ(platform::Keychain::add(item), platform::KeychainStatus::Success);
  }

  // Passing nullptr asks for the status alone. A read error also counts as no item, so this says
  // something only while the failure switch is off.
  static bool keychainHasItem() {
    platform::KeychainItem query{{std::string(platform::kSecAttrGeneric), b("Ksid")}};
    return platform::Keychain::load(query, nullptr) == platform::KeychainStatus::Success;
  }

  kuile::test::TempHome home_;
  const Bytes fileKey_ = Bytes(16, 0xA7);
  const Bytes ksid_ = b("ksid-0123456789");
};

// Missing values look different by source: the file side gives nullopt, the keychain side gives
// empty bytes.
TEST_F(SafeSingleItemWrapperTest, FreshStartIsEmptyAndTheMissingKeychainItemReadsAsEmptyValues) {
  SafeSingleItemWrapper store("Ksid", std::nullopt);
  EXPECT_EQ(store.filePath(), storeFile());
  EXPECT_FALSE(fs::exists(storeFile()));
  EXPECT_EQ(store.fileStoreForKey(kSecAttrAccount), std::nullopt);
  EXPECT_EQ(store.fileStoreForKey(kSecValueData), std::nullopt);
  EXPECT_EQ(store.keyChainStoreForKey(kSecAttrAccount), Bytes{});
  EXPECT_EQ(store.keyChainStoreForKey(kSecValueData), Bytes{});
  // Construction makes the folder, with mode 0700, but not the file. The mask leaves out the
  // set-id and sticky bits.
  EXPECT_EQ((fs::status(conf()).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST_F(SafeSingleItemWrapperTest, KeychainItemIsReadButNeverWritten) {
  seedKeychainItem(fileKey_, ksid_);
  SafeSingleItemWrapper store("Ksid", std::nullopt);
  EXPECT_EQ(store.keyChainStoreForKey(kSecAttrAccount), fileKey_);
  EXPECT_EQ(store.keyChainStoreForKey(kSecValueData), ksid_);

  // Writes under the same attribute the keychain item uses, so a write that leaked through would
  // replace the old file key found below.
  ASSERT_EQ(store.setFileStoreObject(Bytes(16, 0x01), kSecAttrAccount), 1);
  platform::KeychainItem found;
  ASSERT_EQ(platform::Keychain::load({{std::string(platform::kSecAttrGeneric), b("Ksid")}}, &found),
            platform::KeychainStatus::Success);
  EXPECT_EQ(found[std::string(kSecAttrAccount)], fileKey_);
}

// nullopt keeps a failed read apart from a missing item, which reads as empty bytes. The switch
// goes on before construction so that no earlier read can succeed.
TEST_F(SafeSingleItemWrapperTest, KeychainReadErrorGivesNone) {
  seedKeychainItem(fileKey_, ksid_);
  platform::Keychain::setReadFailureForTesting(true);
  SafeSingleItemWrapper store("Ksid", std::nullopt);
  EXPECT_EQ(store.keyChainStoreForKey(kSecAttrAccount), std::nullopt);
  EXPECT_EQ(store.keyChainStoreForKey(kSecValueData), std::nullopt);
}

TEST_F(SafeSingleItemWrapperTest, ValuesGoToAnOwnerOnlyFileThatTheNextStartReads) {
  {
    SafeSingleItemWrapper store("Ksid", std::nullopt);
    EXPECT_EQ(store.setFileStoreObject(fileKey_, kSecAttrAccount), 1);
    EXPECT_EQ(store.setFileStoreObject(ksid_, kSecValueData), 1);
    // nullopt is refused with 0 and does not erase the value already stored.
    EXPECT_EQ(store.setFileStoreObject(std::nullopt, kSecValueData), 0);
    EXPECT_EQ(store.fileStoreForKey(kSecValueData), ksid_);
  }
  // The inner store is gone by now, so what follows depends on the file alone.
  EXPECT_EQ((fs::status(storeFile()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  SafeSingleItemWrapper again("Ksid", std::nullopt);
  EXPECT_EQ(again.fileStoreForKey(kSecAttrAccount), fileKey_);
  EXPECT_EQ(again.fileStoreForKey(kSecValueData), ksid_);

  // An equal value is a success that writes nothing: a file removed behind the store's back stays gone.
  fs::remove(storeFile());
  EXPECT_EQ(again.setFileStoreObject(ksid_, kSecValueData), 1);
  EXPECT_FALSE(fs::exists(storeFile()));
  // A different value rewrites the whole store.
  EXPECT_EQ(again.setFileStoreObject(b("ksid-2"), kSecValueData), 1);
  SafeSingleItemWrapper third("Ksid", std::nullopt);
  // Only the ksid was set since the file was removed, so finding the file key here proves that
  // both values were written.
  EXPECT_EQ(third.fileStoreForKey(kSecAttrAccount), fileKey_);
  EXPECT_EQ(third.fileStoreForKey(kSecValueData), b("ksid-2"));
}

// The result 0 tells only that the disk write failed: the new value is still served from memory
// for as long as this store lives.
TEST_F(SafeSingleItemWrapperTest, FailedWriteGivesZeroAndKeepsTheValueInMemory) {
  SafeSingleItemWrapper store("Ksid", std::nullopt);
  // The folder becomes a plain file: nothing can be written inside it.
  fs::remove_all(conf());
  std::ofstream(conf()) << "x";
  EXPECT_EQ(store.setFileStoreObject(ksid_, kSecValueData), 0);
  EXPECT_EQ(store.fileStoreForKey(kSecValueData), ksid_);
}

TEST_F(SafeSingleItemWrapperTest, DamagedFileReadsAsEmptyAndIsReplacedByTheNextStore) {
  fs::create_directories(conf());
  // The property list breaks off after a key, so it cannot be parsed. It must count as no values
  // and not block later writes.
  std::ofstream(storeFile()) << "<plist><dict><key>account</key>";
  SafeSingleItemWrapper store("Ksid", std::nullopt);
  EXPECT_EQ(store.fileStoreForKey(kSecAttrAccount), std::nullopt);
  EXPECT_EQ(store.setFileStoreObject(ksid_, kSecValueData), 1);
  SafeSingleItemWrapper again("Ksid", std::nullopt);
  EXPECT_EQ(again.fileStoreForKey(kSecValueData), ksid_);
}

TEST_F(SafeSingleItemWrapperTest, DocumentsFileMovesToTheLibraryFolder) {
  writePlist(documentsFile(), {{std::string(kSecAttrAccount), fileKey_}});
  SafeSingleItemWrapper store("Ksid", std::nullopt);
  EXPECT_EQ(store.filePath(), storeFile());
  EXPECT_TRUE(fs::exists(storeFile()));
  EXPECT_FALSE(fs::exists(documentsFile()));
  // The moved file must end up with mode 0600, whatever mode the one in Documents had.
  EXPECT_EQ((fs::status(storeFile()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store.fileStoreForKey(kSecAttrAccount), fileKey_);
}

TEST_F(SafeSingleItemWrapperTest, DocumentsFileThatCannotBeCopiedIsUsedInPlace) {
  writePlist(documentsFile(), {{std::string(kSecAttrAccount), fileKey_}});
  // The Library folder has to exist before a plain file can be created in it under the conf
  // folder's name.
  fs::create_directories(conf().parent_path());
  std::ofstream(conf()) << "x";  // no folder can be made, so no copy
  SafeSingleItemWrapper store("Ksid", std::nullopt);
  EXPECT_EQ(store.filePath(), documentsFile());
  EXPECT_EQ(store.fileStoreForKey(kSecAttrAccount), fileKey_);
  EXPECT_EQ(store.setFileStoreObject(ksid_, kSecValueData), 1);
  // With the conf path still blocked, this store falls back to Documents too and finds the ksid
  // written there.
  SafeSingleItemWrapper again("Ksid", std::nullopt);
  EXPECT_EQ(again.fileStoreForKey(kSecValueData), ksid_);
}

// A FIFO or folder where an earlier version kept the file is no file: said with its path, and left.
TEST_F(SafeSingleItemWrapperTest, WhatStandsInThePlaceOfTheDocumentsFileIsSaidAndLeft) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    fs::create_directories(documentsFile().parent_path());
    if (fifo) ASSERT_EQ(::mkfifo(documentsFile().c_str(), 0600), 0);
    else ASSERT_TRUE(fs::create_directory(documentsFile()));
    // The message is logged during construction, so the capture has to start before the store
    // exists.
    platform::SystemLogCapture log;
    SafeSingleItemWrapper store("Ksid", std::nullopt);
    EXPECT_EQ(store.filePath(), storeFile());
    EXPECT_NE(log.text().find("cannot read " + documentsFile().string() + ": " +
                              (fifo ? "it is a FIFO, not a regular file" : "it is a folder, not a file")),
              std::string::npos)
        << log.text();
    // symlink_status inspects the entry without opening it, which matters for a FIFO.
    EXPECT_TRUE(fs::exists(fs::symlink_status(documentsFile())));
    // Frees the path for the next round, where create_directory would otherwise fail on the FIFO.
    fs::remove(documentsFile());
  }
}

TEST_F(SafeSingleItemWrapperTest, ResetRemovesFileItemAndTheValuesHeldInMemory) {
  seedKeychainItem(fileKey_, ksid_);
  SafeSingleItemWrapper store("Ksid", std::nullopt);
  ASSERT_EQ(store.setFileStoreObject(fileKey_, kSecAttrAccount), 1);
  ASSERT_EQ(store.setFileStoreObject(ksid_, kSecValueData), 1);

  // Reset has to clear three places: the file, the keychain item and the values in memory. Any one
  // left over could bring the old file key back.
  store.resetSafeKeychainItem();
  EXPECT_FALSE(fs::exists(storeFile()));
  EXPECT_FALSE(keychainHasItem());
  EXPECT_EQ(store.fileStoreForKey(kSecAttrAccount), std::nullopt);
  EXPECT_EQ(store.keyChainStoreForKey(kSecAttrAccount), Bytes{});

  // The next store must not bring the old file key back.
  ASSERT_EQ(store.setFileStoreObject(b("new-ksid"), kSecValueData), 1);
  SafeSingleItemWrapper again("Ksid", std::nullopt);
  EXPECT_EQ(again.fileStoreForKey(kSecAttrAccount), std::nullopt);
  EXPECT_EQ(again.fileStoreForKey(kSecValueData), b("new-ksid"));
  EXPECT_EQ(again.keyChainStoreForKey(kSecValueData), Bytes{});
}

// Runs once from an existing item and once from an empty keychain; both must end in an item that a
// search by its identifier finds.
TEST_F(SafeSingleItemWrapperTest, ItemWrittenAfterAResetIsTheOneItsIdentifierFinds) {
  for (const bool seeded : {true, false}) {
    SCOPED_TRACE(seeded ? "item found, then reset" : "no item");
    if (seeded) seedKeychainItem(fileKey_, ksid_);
    SingleItemWrapper item("Ksid", std::nullopt);
    if (seeded) {
      EXPECT_EQ(item.objectForKey(platform::kSecClass), b(platform::kSecClassGenericPassword));
      item.resetKeychainItem();
      EXPECT_FALSE(keychainHasItem());
      EXPECT_EQ(item.objectForKey(kSecValueData), Bytes{});
    }
    // Reset empties the values, not the identity of the item.
    EXPECT_EQ(item.objectForKey(platform::kSecAttrGeneric), b("Ksid"));

    // The result 1 means written and 0 means nothing to write. The file store differs: there an
    // equal value gives 1.
    EXPECT_EQ(item.setObject(b("new-ksid"), kSecValueData), 1);
    EXPECT_EQ(item.setObject(b("new-ksid"), kSecValueData), 0);  // equal: nothing written
    platform::KeychainItem found;
    ASSERT_EQ(platform::Keychain::load({{std::string(platform::kSecAttrGeneric), b("Ksid")}}, &found),
              platform::KeychainStatus::Success);
    EXPECT_EQ(found[std::string(kSecValueData)], b("new-ksid"));
    // In the seeded round the old item held a file key here, so empty bytes show that reset
    // dropped it.
    EXPECT_EQ(found[std::string(kSecAttrAccount)], Bytes{});

    // Also leaves the keychain empty, which the second round relies on.
    item.resetKeychainItem();
    EXPECT_FALSE(keychainHasItem());
  }
}

}  // namespace
}  // namespace sorvel
