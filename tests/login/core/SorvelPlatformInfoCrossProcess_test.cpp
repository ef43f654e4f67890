// The platform information across real app starts: every start is a child process (the second
// app's platinfo commands) on this test's home and the machine's shared folder, so restarts,
// reinstalls (a wiped home), other apps (another home) and killed writers are what they are on a
// device. Files of earlier versions are made here with the test side's own cipher.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "login/core/MemUserAppidSig.h"
#include "platform/fs/AppFolders.h"
#include "platform/keychain/Keychain.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"
#include "platform/text/Hex.h"
#include "tests/login/core/SorvelPlatformInfoFixture.h"
#include "tests/support/login/TestCipher.h"

namespace sorvel::test {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::hexString;
using Answer = std::map<std::string, std::string>;
namespace fs = std::filesystem;

constexpr const char* kGroup = "com.vornex.tolvadex.sorvelshare";

// Takes the first 16 bytes of key without checking its length, so a shorter key must not be
// passed.
Bytes testEncipher(const Bytes& plain, const Bytes& key) {
  kuile::test::TeaKey k{};
  std::copy_n(key.begin(), 16, k.begin());
  const std::array<uint8_t, 10> pad = {0x35, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  return kuile::test::teaChainEncrypt(plain, k, pad);
}

// A call to app() is one start of the second-app program, so state passes from one start to the
// next through what is stored on disk, not through memory. Tests compare the key=value lines it
// prints, and may wipe the home or change the pasteboard between two starts.
class PlatformInfoCrossProcess : public PlatformInfoTest {
 protected:
  // One app start in a child process; its answer as key=value pairs.
  Answer app(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv = {KUILE_SECOND_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = kuile::test::runProcess(argv, &out, env);
    EXPECT_EQ(rc, 0) << args.front() << ": " << out;
    Answer answer;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first '=', so a value may hold more of them. Lines without one are skipped,
      // and a repeated key keeps its last value.
      if (auto eq = line.find('='); eq != std::string::npos) answer[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return answer;
  }
  Answer startApp(const char* vendor, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"platinfo-start", "--vendor", vendor};
    args.insert(args.end(), more.begin(), more.end());
    return app(args);
  }

  // The flags are compared as printed text. src tells where the GUID came from: 1 the config, 2
  // the pasteboard, 17 the MAC, 19 the vendor identifier, 20 random. get is 0 when the device gave
  // no identifier, chg is 8 when the DEVID differs from the stored one, and fail is a sum of bits,
  // with 2 for a damaged pasteboard.
  static void expectFlags(const Answer& a, const char* isNew, const char* src, const char* diff, const char* get,
                          const char* fail, const char* chg) {
    EXPECT_EQ(a.at("new"), isNew);
    EXPECT_EQ(a.at("src"), src);
    EXPECT_EQ(a.at("diff"), diff);
    EXPECT_EQ(a.at("get"), get);
    EXPECT_EQ(a.at("fail"), fail);
    EXPECT_EQ(a.at("chg"), chg);
  }

  fs::path configFile() const { return confFile("sorvel_config_file"); }
};

// ----- Identity

TEST_F(PlatformInfoCrossProcess, TheGuidSurvivesRestartsReinstallsAndReachesOtherApps) {
  const std::string vendorGuid = hexString(md5Bytes(kVendorA));

  SCOPED_TRACE("first start");
  auto first = startApp(kVendorA);
  expectFlags(first, "1", "19", "1", "1", "0", "0");
  EXPECT_EQ(first.at("guid"), vendorGuid);
  EXPECT_EQ(first.at("devid"), vendorGuid);
  auto config = readConfig(configFile());
  EXPECT_EQ(hexString(*config.at("GUID").data()), vendorGuid);
  EXPECT_EQ(hexString(*config.at("DEVID").data()), vendorGuid);
  EXPECT_EQ(guidBoard(), md5Bytes(kVendorA));  // outlives the process that made it

  SCOPED_TRACE("second start");
  expectFlags(startApp(kVendorA), "0", "1", "0", "1", "0", "0");
  EXPECT_EQ(guidBoard(), md5Bytes(kVendorA));

  SCOPED_TRACE("reinstall");
  // The wipe takes the config away but not the pasteboard, which lies outside the home, so src
  // goes from 1 to 2 and the GUID stays.
  home_.wipeHome();
  auto reinstalled = startApp(kVendorA);
  expectFlags(reinstalled, "1", "2", "0", "1", "0", "0");
  EXPECT_EQ(reinstalled.at("guid"), vendorGuid);
  EXPECT_EQ(hexString(*readConfig(configFile()).at("GUID").data()), vendorGuid);
  EXPECT_EQ(guidBoard(), md5Bytes(kVendorA));

  SCOPED_TRACE("another app of the machine");
  // A home of its own means no config, and vendor B would give another GUID; getting A's shows
  // that the pasteboard goes before the vendor identifier.
  auto other = app({"platinfo-start", "--vendor", kVendorB}, {{"KUILE_HOME", home_.otherHome("other").string()}});
  expectFlags(other, "1", "2", "1", "1", "0", "0");
  EXPECT_EQ(other.at("guid"), vendorGuid);
}

TEST_F(PlatformInfoCrossProcess, AChangedVendorIdentifierChangesTheDevidNotTheGuid) {
  const std::string guidA = hexString(md5Bytes(kVendorA)), devidB = hexString(md5Bytes(kVendorB));
  startApp(kVendorA);
  auto changed = startApp(kVendorB);
  // chg 8 reports the new DEVID, while the GUID is still taken from the config (src 1) and so
  // stays the one made from vendor A.
  expectFlags(changed, "0", "1", "1", "1", "0", "8");
  EXPECT_EQ(changed.at("guid"), guidA);
  EXPECT_EQ(changed.at("devid"), devidB);
  EXPECT_EQ(hexString(*readConfig(configFile()).at("DEVID").data()), devidB);
  expectFlags(startApp(kVendorB), "0", "1", "1", "1", "0", "0");  // stored: no change the next time

  // Reinstalled after the change: the pasteboard still gives the first GUID.
  home_.wipeHome();
  auto reinstalled = startApp(kVendorB);
  expectFlags(reinstalled, "1", "2", "1", "1", "0", "0");
  EXPECT_EQ(reinstalled.at("guid"), guidA);
}

TEST_F(PlatformInfoCrossProcess, ARandomGuidSurvivesOnlyWhileThePasteboardDoes) {
  auto first = startApp("none");
  expectFlags(first, "1", "20", "1", "0", "0", "0");
  home_.wipeHome();
  auto reinstalled = startApp("none");
  expectFlags(reinstalled, "1", "2", "1", "0", "0", "0");
  EXPECT_EQ(reinstalled.at("guid"), first.at("guid"));

  // With both the config and the pasteboard gone, nothing carries the old value and a new random
  // GUID is drawn.
  home_.wipeHome();
  ASSERT_TRUE(platform::Pasteboard::removePasteboardWithName(SorvelPlatformInfo::kGuidPasteboardName));
  auto fresh = startApp("none");
  expectFlags(fresh, "1", "20", "1", "0", "0", "0");
  EXPECT_NE(fresh.at("guid"), first.at("guid"));
}

TEST_F(PlatformInfoCrossProcess, OldSystemsDeriveTheGuidFromTheMac) {
  auto first = startApp(kVendorA, {"--sysver", "6.1", "--mac", "a1:b2:c3:d4:e5:f6"});
  expectFlags(first, "1", "17", "1", "1", "0", "0");
  EXPECT_EQ(first.at("guid"), hexString(md5Bytes(kMacText)));
  EXPECT_EQ(first.at("devid"), hexString(md5Bytes(kMacText)));
  // The home is kept from the start above, so the GUID still comes from the config, while the
  // DEVID is worked out again and shows that the MAC is gone.
  auto noMac = startApp(kVendorA, {"--sysver", "6.1", "--mac", "none"});
  expectFlags(noMac, "0", "1", "1", "0", "0", "8");  // the DEVID of no MAC differs
  EXPECT_EQ(noMac.at("devid"), hexString(md5Bytes("")));
}

TEST_F(PlatformInfoCrossProcess, ADamagedPasteboardIsLeftAloneAndTheGuidDerived) {
  // 20 bytes are one 16-byte GUID and 4 left over, so the content counts as damaged (fail 2) and
  // is not used even in part.
  putGuidBoard(Bytes(20, 3));
  auto first = startApp(kVendorA);
  expectFlags(first, "1", "19", "1", "1", "2", "0");
  EXPECT_EQ(guidBoard(), Bytes(20, 3));
  home_.wipeHome();
  auto reinstalled = startApp(kVendorA);
  expectFlags(reinstalled, "1", "19", "1", "1", "2", "0");
  EXPECT_EQ(reinstalled.at("guid"), first.at("guid"));  // the vendor id carries it instead
}

TEST_F(PlatformInfoCrossProcess, AFullPasteboardGivesItsFirstGuidAndTakesNoMore) {
  Bytes full;
  for (uint8_t i = 1; i <= 8; ++i) full.insert(full.end(), 16, i);
  putGuidBoard(full);
  auto first = startApp(kVendorA);
  expectFlags(first, "1", "2", "1", "1", "0", "0");
  EXPECT_EQ(first.at("guid"), hexString(Bytes(16, 1)));
  EXPECT_EQ(guidBoard(), full);

  // A config GUID that is not on the full pasteboard stays off it.
  home_.wipeHome();
  // The pasteboard has to go first: otherwise the next start would take its GUID from the full
  // list, and the config would hold one that is already there.
  ASSERT_TRUE(platform::Pasteboard::removePasteboardWithName(SorvelPlatformInfo::kGuidPasteboardName));
  startApp(kVendorA);
  putGuidBoard(full);
  expectFlags(startApp(kVendorA), "0", "1", "0", "1", "0", "0");
  EXPECT_EQ(guidBoard(), full);
}

// ----- Sig file

TEST_F(PlatformInfoCrossProcess, SigFileReadBackAfterARestartAndThroughTheFallbackKeys) {
  // Saved by one process and listed by another, so the second relies on what the first stored.
  // fail 0 means the file key fitted at once.
  app({"platinfo-save-sig", "--vendor", kVendorA, "10001", "10002"});
  auto listed = app({"platinfo-list-sig", "--vendor", kVendorA});
  EXPECT_EQ(listed.at("users"), "10001,10002");
  EXPECT_EQ(listed.at("tickets"), "ok");
  EXPECT_EQ(listed.at("fail"), "0");

  const Bytes guid = md5Bytes(kVendorA), chainKey(16, 0xC1), foreign(16, 0xEE);
  const SorvKeyBytes builtIn = SorvBuiltInKey::current();
  const fs::path sigFile = confFile("sorvel_login_sig_file");
  // fail adds up bits: 4 says the file key did not fit, and 8 joins it when no fallback did
  // either, hence 12 for the foreign key.
  struct Case {
    const char* name;
    Bytes key;
    bool addChainItem;
    const char* users;
    const char* fail;
  } cases[] = {
      // Each after the file key failed (bit 0x04): the key-chain key, the GUID, the built-in key.
      {"written the old way, under the GUID", guid, false, "10003", "4"},
      {"under the built-in key", Bytes(builtIn.begin(), builtIn.end()), false, "10004", "4"},
      {"under a foreign key", foreign, false, "", "12"},
      {"under the key left in the key chain", chainKey, true, "10005", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.addChainItem) {
      platform::KeychainItem item;
      item.emplace(std::string(platform::kSecClass), platform::keychainBytes(platform::kSecClassGenericPassword));
      item.emplace(std::string(platform::kSecAttrGeneric), platform::keychainBytes("Ksid"));
      item.emplace(std::string(platform::kSecAttrAccount), chainKey);
      ASSERT_EQ(platform::Keychain::add(item), platform::KeychainStatus::Success);
    }
    // For the foreign key the expected list is empty, yet the file holds a ticket for 10009: the
    // empty answer must come from the key not fitting, not from an empty file.
    const uint32_t uin = c.users[0] ? static_cast<uint32_t>(std::stoul(c.users)) : 10009;
    ASSERT_TRUE(platform::writeFileAtomically(sigFile, testEncipher(ticketArchive({uin}), c.key)));
    auto read = app({"platinfo-list-sig", "--vendor", kVendorA});
    EXPECT_EQ(read.at("users"), c.users);
    EXPECT_EQ(read.at("tickets"), "ok");
    EXPECT_EQ(read.at("fail"), c.fail);
  }

  // Tickets read through a fallback are written back under the file key.
  ASSERT_TRUE(platform::writeFileAtomically(sigFile, testEncipher(ticketArchive({10006}), guid)));
  // The save has to read 10006 under the GUID before it adds 10007. fail 0 on the next listing
  // shows that the file key opens the whole file again.
  app({"platinfo-save-sig", "--vendor", kVendorA, "10007"});
  auto rewritten = app({"platinfo-list-sig", "--vendor", kVendorA});
  EXPECT_EQ(rewritten.at("users"), "10006,10007");
  EXPECT_EQ(rewritten.at("fail"), "0");
}

// ----- A writer killed mid-write

TEST_F(PlatformInfoCrossProcess, AConfigWriterKilledMidWriteLeavesTheOldOrTheNewFile) {
  constexpr size_t kValueBytes = 512 * 1024;  // long writes, so kills land inside them
  startApp(kVendorA);
  const auto guidBefore = readConfig(configFile()).at("GUID");
  for (int writes : {1, 4, 9}) {
    SCOPED_TRACE(writes);
    int pipefd[2];
    // The parent closes its own write end after the spawn. Were it left open, read would not see
    // the end of the pipe when the child dies early, and the loop below would hang.
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    const pid_t pid = kuile::test::spawnProcess(
        {KUILE_SECOND_APP, "platinfo-config-hammer", "--vendor", kVendorA, std::to_string(kValueBytes), "100000"}, {},
        {-1, pipefd[1]});
    ::close(pipefd[1]);
    ASSERT_GE(pid, 0);
    // Wait until the child reports `writes` finished writes, then kill it during the next ones.
    int seen = 0;
    // Reading one byte at a time stops the loop right at the newline of the wanted write. The
    // child is asked for 100000 writes, far more than are waited for, so it is still busy when the
    // kill comes.
    char c;
    while (seen < writes && ::read(pipefd[0], &c, 1) == 1) seen += c == '\n';
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipefd[0]);
    ASSERT_EQ(seen, writes);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto config = readConfig(configFile());
    ASSERT_TRUE(config.count("GUID")) << "the config does not parse or lost its GUID";
    EXPECT_EQ(config.at("GUID"), guidBefore);
    ASSERT_TRUE(config.count("hammer"));
    const Bytes& value = *config.at("hammer").data();
    ASSERT_EQ(value.size(), kValueBytes);
    // A write fills the value with one repeated byte, so a file mixed from two writes would show
    // two different bytes.
    EXPECT_TRUE(std::all_of(value.begin(), value.end(), [&](uint8_t b) { return b == value.front(); }));
    // The kill can land after a newer file is in place but before its line was read, so with
    // writes at 4 the value may be 4 or more.
    EXPECT_GE(value.front(), writes);  // at least the last reported write
    // A killed writer leaves no copy of the store beside it.
    for (const auto& e : std::filesystem::directory_iterator(configFile().parent_path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    }
  }
  expectFlags(startApp(kVendorA), "0", "1", "0", "1", "0", "0");
}

// ----- Extension copy

TEST_F(PlatformInfoCrossProcess, TheExtensionCopyIsReadByAnotherProcess) {
  setDevice([](platform::DeviceOverrides& o) { o.systemVersion = "8.0"; });
  auto info = start();
  for (uint32_t uin : {10001u, 10002u}) info->sigDictionary()[std::to_string(uin)] = userWithTicket(uin);
  std::string out;
  // Called directly because app() expects exit code 0, while the reader must fail with 1 until a
  // copy exists.
  EXPECT_EQ(kuile::test::runProcess({KUILE_SECOND_APP, "platinfo-read-ext", kGroup}, &out), 1);  // nothing yet
  info->setExtensionShareGroupsId(kGroup);
  ASSERT_TRUE(info->writeExtensionShareSig());
  // The reader runs with another home, so it has to find the tickets in the place shared under the
  // group, not among this app's own files.
  auto read = app({"platinfo-read-ext", kGroup}, {{"KUILE_HOME", home_.otherHome("extension").string()}});
  EXPECT_EQ(read.at("users"), "10001,10002");
  EXPECT_EQ(read.at("tickets"), "ok");
}

}  // namespace
}  // namespace sorvel::test
