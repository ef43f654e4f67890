// Device and app identity of the platform information, in this process: the derivation of the
// GUID, DEVID and device key, the GUID pasteboard's codes, the device and bundle facts.
// Restarts and reinstalls run in child processes (SorvelPlatformInfoCrossProcess_test.cpp).

#include <gtest/gtest.h>

#include <filesystem>

#include "login/core/SorvCrypt.h"
#include "platform/fs/AppFolders.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/PropertyList.h"
#include "tests/login/core/SorvelPlatformInfoFixture.h"

namespace sorvel::test {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Sixteen bytes is the length the code accepts for a GUID. One repeated byte per GUID keeps test
// GUIDs distinct and easy to recognise in a list or on the pasteboard.
Bytes guidOf(uint8_t fill) { return Bytes(16, fill); }

// ----- Model table and the old-device rule

TEST_F(PlatformInfoTest, ModelTableAndOldDeviceRule) {
  // The old rule follows the model, not its age: iPod4,1 counts as old while iPhone3,1 does not. A
  // machine without a row in the table, such as iPhone9,3, comes back unchanged as its own model
  // name.
  struct Case {
    const char* machine;
    const char* model;
    bool old;
  } cases[] = {
      {"iPad1,1", "iPad", false},          {"iPad2,1", "iPad2", false},
      {"iPad3,1", "iPad3", false},         {"iPad4,1", "iPad4", false},
      {"iPhone1,1", "iPhone 1G", true},    {"iPhone1,2", "iPhone 3G", true},
      {"iPhone2,1", "iPhone 3GS", true},   {"iPhone3,1", "iPhone 4", false},
      {"iPhone3,3", "iPhone 4", false},    {"iPhone4,1", "iPhone 4S", false},
      {"iPod1,1", "iPod Touch 1G", true},  {"iPod2,1", "iPod Touch 2G", true},
      {"iPod3,1", "iPod Touch 3G", true},  {"iPod4,1", "iPod Touch 4G", true},
      {"i386", "iPhone Simulator", false}, {"x86_64", "iPhone Simulator", false},
      {"iPhone9,3", "iPhone9,3", false},   {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    // Set to 1 before each row, so that a 0 afterwards can only come from the code under test.
    // Without this, a row following an old device would start at 0 and a non-old row would fail.
    sorvel_innerlog_ctl = 1;
    setDevice([&](platform::DeviceOverrides& o) { o.machine = c.machine; });
    SorvelPlatformInfo info;
    EXPECT_EQ(info.getDeviceVersion(), c.model);
    EXPECT_EQ((info.cReadFailFlag() & SorvelPlatformInfo::kReadFailOldDevice) != 0, c.old);
    EXPECT_EQ(sorvel_innerlog_ctl.load(), c.old ? 0 : 1);
  }
  // The last row is not an old device and leaves the control at 1. It is a global that outlives
  // this test, so it is put back by hand.
  sorvel_innerlog_ctl = 0;
}

TEST_F(PlatformInfoTest, StartOnAnOldDeviceSetsTheModelAndTheBit) {
  setDevice([](platform::DeviceOverrides& o) { o.machine = "iPod4,1"; });
  auto info = start();
  EXPECT_EQ(info->devType(), "iPod Touch 4G");
  // Compared whole, not masked: an old device sets its own bit and no other read failure is
  // reported.
  EXPECT_EQ(info->cReadFailFlag(), SorvelPlatformInfo::kReadFailOldDevice);
  EXPECT_EQ(info->iosVer(), "9.0");
  EXPECT_EQ(info->osName(), "iPhone OS");
  EXPECT_EQ(info->devName(), "test phone");
}

// ----- GUID, DEVID, device key and hashes

TEST_F(PlatformInfoTest, FirstStartDerivesTheIdentityFromTheDevice) {
  // vendor and mac say what the device offers; src and get are the expected results. A device
  // offering no usable identifier for its system gets a random GUID, and get is then 0.
  struct Case {
    const char* name;
    const char* system;
    bool vendor, mac;
    uint8_t src, get;
  } cases[] = {
      {"vendor id on 9", "9.0", true, true, SorvelPlatformInfo::kGUIDSrcVendor, 1},
      {"no vendor id on 9", "9.0", false, true, SorvelPlatformInfo::kGUIDSrcRandom, 0},
      {"MAC on 6", "6.1", true, true, SorvelPlatformInfo::kGUIDSrcMac, 1},
      {"no MAC on 6", "6.1", true, false, SorvelPlatformInfo::kGUIDSrcRandom, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must be a first start. A config or shared data left by the row before would supply
    // a GUID, and cIsNew or the GUID source would no longer match.
    home_.wipeHome();
    std::error_code ec;
    fs::remove_all(home_.shared(), ec);
    // Each call begins again from the fixture's default device: row 2 removes the vendor id, yet
    // row 3 expects it back without setting it.
    setDevice([&](platform::DeviceOverrides& o) {
      o.systemVersion = c.system;
      if (!c.vendor) o.identifierForVendor.setAbsent();
      if (!c.mac) o.hardwareAddress.setAbsent();
    });
    auto info = start();
    EXPECT_EQ(info->cIsNew(), 1);
    EXPECT_EQ(info->cIsDiff(), 1);
    EXPECT_EQ(info->cGUIDSrc(), c.src);
    EXPECT_EQ(info->cIsGetGuid(), c.get);
    EXPECT_EQ(info->cReadFailFlag(), 0);
    EXPECT_EQ(info->cDevChgFlag(), 0);
    ASSERT_EQ(info->guid().size(), 16u);

    // The system version picks the identifier, not what happens to be available: row 3 has both a
    // vendor id and a MAC, but on 6.1 the DEVID is the hash of the MAC.
    const bool newSystem = std::string(c.system) == "9.0";
    const auto devid =
        newSystem ? (c.vendor ? md5Bytes(kVendorA) : md5Bytes("")) : (c.mac ? md5Bytes(kMacText) : md5Bytes(""));
    EXPECT_EQ(info->devid(), devid);
    // The DEVID and the device key part ways when there is no identifier: the key then comes from
    // the built-in text, while the DEVID does not use that text.
    const auto key = c.get ? devid : md5Bytes(SorvDeviceKeyText::builtIn());
    EXPECT_EQ(info->deviceKey(), key);
    if (c.get) {
      EXPECT_EQ(info->guid(), devid);  // the GUID, DEVID and device key are one value
    }
    // The MAC is read on old systems only, so its hash exists there only.
    EXPECT_EQ(info->macAddr().has_value(), !newSystem && c.mac);
    EXPECT_EQ(info->sMacInfo(), !newSystem && c.mac ? std::optional(md5Bytes(kMacText)) : std::nullopt);
    // Unlike the MAC hash, the vendor hash does not depend on the system version: both 6.1 rows
    // have it, though their GUID is not derived from it.
    EXPECT_EQ(info->sVendorID(), c.vendor ? std::optional(md5Bytes(kVendorA)) : std::nullopt);

    const auto config = readConfig(confFile("sorvel_config_file"));
    ASSERT_TRUE(config.count("GUID") && config.count("DEVID"));
    // A random GUID cannot be predicted, so for those rows the test checks that the copies agree:
    // the object, the config and the pasteboard must hold the same 16 bytes, or a later start
    // could take up another identity.
    EXPECT_EQ(*config.at("GUID").data(), info->guid());
    EXPECT_EQ(*config.at("DEVID").data(), devid);
    EXPECT_EQ(guidBoard(), info->guid());
  }
}

TEST_F(PlatformInfoTest, DeviceKeyFallbackTextIsASetting) {
  setDevice([](platform::DeviceOverrides& o) { o.identifierForVendor.setAbsent(); });
  auto info = start();
  EXPECT_EQ(SorvDeviceKeyText::builtIn().size(), 18u);
  EXPECT_EQ(info->deviceKey(), md5Bytes(SorvDeviceKeyText::builtIn()));
  // The same object answers differently without a new start, so the fallback key is computed from
  // the current text at each call and not kept from start time.
  SorvDeviceKeyText::setCurrent("another text of 18");
  EXPECT_EQ(info->deviceKey(), md5Bytes("another text of 18"));
}

TEST_F(PlatformInfoTest, AConfigWithoutGuidIsRewrittenNeverDeleted) {
  // A config of an earlier start that lost its GUID but holds other users' state.
  platform::PlistValue::Dictionary old;
  old.emplace("GUID", Bytes(15, 1));  // a GUID of the wrong length counts as missing
  old.emplace("SorvelUserName", platform::PlistValue::Dictionary{{"alice", "10001"}});
  ASSERT_TRUE(platform::writeFileAtomically(confFile("sorvel_config_file"),
                                            *platform::writePropertyList(old, platform::PlistFormat::Binary)));
  auto info = start();
  // The file was readable, so this is not a new install; the missing GUID shows only as its own
  // bit in the read-fail flag.
  EXPECT_EQ(info->cIsNew(), 0);
  EXPECT_EQ(info->cReadFailFlag(), SorvelPlatformInfo::kReadFailConfigGuid);
  EXPECT_EQ(info->cGUIDSrc(), SorvelPlatformInfo::kGUIDSrcVendor);
  const auto config = readConfig(confFile("sorvel_config_file"));
  EXPECT_EQ(*config.at("GUID").data(), md5Bytes(kVendorA));
  EXPECT_TRUE(config.count("DEVID"));
  // The rewrite merges GUID and DEVID into the existing dictionary. Writing a fresh one instead
  // would lose the user names stored by other logins.
  EXPECT_EQ(*config.at("SorvelUserName").find("alice")->string(), "10001");
}

TEST_F(PlatformInfoTest, ADamagedConfigStartsEmptyAndIsKeptAside) {
  const Bytes junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
  ASSERT_TRUE(platform::writeFileAtomically(confFile("sorvel_config_file"), junk));
  auto info = start();
  // Unlike a config that only lacks its GUID, one that cannot be parsed counts as no config at
  // all: the start is new and no read-fail bit is set.
  EXPECT_EQ(info->cIsNew(), 1);
  EXPECT_EQ(info->cReadFailFlag(), 0);
  EXPECT_EQ(platform::readFile(confFile("sorvel_config_file.damaged")), junk);
  EXPECT_TRUE(readConfig(confFile("sorvel_config_file")).count("GUID"));
}

// ----- The GUID pasteboard

TEST_F(PlatformInfoTest, PasteboardCodes) {
  // The object is constructed but never started, since a start would put its own GUID on the
  // pasteboard and spoil the counts below.
  SorvelPlatformInfo info;
  std::vector<Bytes> list;
  EXPECT_EQ(info.readGuidArrayFromPasteBoard(nullptr), SorvelPlatformInfo::kGuidListNull);
  EXPECT_EQ(info.readGuidArrayFromPasteBoard(&list), 0);  // no pasteboard
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(info.writeGuidToPasteBoard(std::nullopt), SorvelPlatformInfo::kGuidNull);
  const Bytes shortGuid(15, 7);
  EXPECT_EQ(info.writeGuidToPasteBoard(std::span<const uint8_t>(shortGuid)), SorvelPlatformInfo::kGuidNull);
  // A refused write has no side effect: it does not even create an empty pasteboard.
  EXPECT_FALSE(guidBoard());

  // Appends in order, once each.
  for (uint8_t i = 1; i <= 8; ++i) {
    const Bytes g = guidOf(i);
    EXPECT_EQ(info.writeGuidToPasteBoard(std::span<const uint8_t>(g)), 0);
    // Writing a listed GUID again succeeds and adds nothing, so the size below is 8 * 16 = 128
    // bytes and not 15 * 16. The eighth is not repeated, because the list is full by then and the
    // repeat would be refused.
    if (i < 8) {
      EXPECT_EQ(info.writeGuidToPasteBoard(std::span<const uint8_t>(g)), 0);
    }
  }
  EXPECT_EQ(guidBoard()->size(), 8u * 16);
  EXPECT_EQ(info.readGuidArrayFromPasteBoard(&list), 0);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front(), guidOf(1));
  EXPECT_EQ(list.back(), guidOf(8));

  // Full: refused whether or not the GUID is listed, and left unchanged.
  const Bytes ninth = guidOf(9), first = guidOf(1);
  EXPECT_EQ(info.writeGuidToPasteBoard(std::span<const uint8_t>(ninth)), SorvelPlatformInfo::kGuidListFull);
  // The full check comes before the search for a duplicate. A caller can't take this code to mean
  // that its GUID is absent from the list.
  EXPECT_EQ(info.writeGuidToPasteBoard(std::span<const uint8_t>(first)), SorvelPlatformInfo::kGuidListFull);
  EXPECT_EQ(guidBoard()->size(), 8u * 16);

  // Data that is no whole number of GUIDs.
  putGuidBoard(Bytes(20, 3));
  // The list still holds the eight GUIDs read above, so it is emptied first; otherwise the check
  // that a failed read adds nothing would mean nothing.
  list.clear();
  EXPECT_EQ(info.readGuidArrayFromPasteBoard(&list), SorvelPlatformInfo::kGuidDataLength);
  EXPECT_TRUE(list.empty());
  // A write reads the current list first. If that fails, it gives up with its own code and leaves
  // the unknown data as it was.
  EXPECT_EQ(info.writeGuidToPasteBoard(std::span<const uint8_t>(ninth)), SorvelPlatformInfo::kGuidUnreadable);
  EXPECT_EQ(guidBoard(), Bytes(20, 3));

  // More than 8 can only be planted: the first 8 are read.
  Bytes planted;
  for (uint8_t i = 1; i <= 12; ++i) {
    const Bytes g = guidOf(i);
    planted.insert(planted.end(), g.begin(), g.end());
  }
  // 12 * 16 = 192 bytes is a whole number of GUIDs, so the length check passes and only the limit
  // of 8 applies. The surplus is ignored without an error.
  putGuidBoard(planted);
  list.clear();
  EXPECT_EQ(info.readGuidArrayFromPasteBoard(&list), 0);
  EXPECT_EQ(list.size(), 8u);
}

TEST_F(PlatformInfoTest, StartWithAnUnreadablePasteboardDerivesTheGuid) {
  putGuidBoard(Bytes(20, 3));
  auto info = start();
  EXPECT_EQ(info->cReadFailFlag(), SorvelPlatformInfo::kReadFailPasteboard);
  EXPECT_EQ(info->cGUIDSrc(), SorvelPlatformInfo::kGUIDSrcVendor);
  EXPECT_EQ(info->guid(), md5Bytes(kVendorA));
  // The derived GUID is in use, yet it is not forced onto a pasteboard that could not be read.
  EXPECT_EQ(guidBoard(), Bytes(20, 3));
}

TEST_F(PlatformInfoTest, StartWithAFullPasteboardTakesItsFirstGuid) {
  Bytes full;
  for (uint8_t i = 1; i <= 8; ++i) full.insert(full.end(), 16, i);
  putGuidBoard(full);
  auto info = start();
  // The pasteboard outranks the device here: the vendor id is present and would have given
  // md5Bytes(kVendorA).
  EXPECT_EQ(info->cGUIDSrc(), SorvelPlatformInfo::kGUIDSrcPasteboard);
  EXPECT_EQ(info->guid(), guidOf(1));
  EXPECT_EQ(info->cIsDiff(), 1);
  EXPECT_EQ(guidBoard(), full);
}

TEST_F(PlatformInfoTest, GuidForReportIsBase64) {
  auto info = start();
  for (uint8_t fill : {0x00, 0x5A, 0xFF}) {
    ASSERT_TRUE(info->setGuid(guidOf(fill)));
    const auto text = info->guidForReport();
    // 16 bytes are five groups of 3 and one byte over: 5 * 4 = 20 characters, then 2 more and two
    // padding signs, 24 in all.
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");
    EXPECT_EQ(text, sorvel_base64_encode(guidOf(fill)));
  }
  EXPECT_FALSE(info->setGuid(Bytes(17, 1)));
  // A GUID of the wrong length is refused without touching the current one, which is still the
  // last the loop set.
  EXPECT_EQ(info->guid(), guidOf(0xFF));
}

// ----- Interface table

TEST_F(PlatformInfoTest, InterfaceTableTakesUpIPv4EntriesUpTo32) {
  std::vector<platform::NetworkInterface> list;
  list.push_back(netInterface("lo", 0x7F000001));
  list.push_back(netInterface("eth0", 0x0A000002));
  list.push_back(netInterface("eth0:1", 0x0A000003));  // an alias of the entry before: skipped
  list.push_back(netInterface("down0", 0x0A000004, false));
  auto noIp = netInterface("noip", 0);
  noIp.ipv4Address.reset();
  list.push_back(noIp);
  // lo and eth0 take slots 0 and 1, leaving 30 of the 32 for these: tun0 lands in slot 2 and tun29
  // in slot 31. tun30 to tun39 are dropped without an error.
  for (uint32_t i = 0; i < 40; ++i) list.push_back(netInterface("tun" + std::to_string(i), 0x0A010000 + i));
  platform::setNetworkInterfacesForTesting(list);
  auto info = start();
  EXPECT_EQ(info->nextAddr(), 32);
  EXPECT_EQ(info->if_names()[0], "lo");
  EXPECT_EQ(info->if_names()[1], "eth0");
  EXPECT_EQ(info->if_names()[2], "tun0");
  EXPECT_EQ(info->if_names()[31], "tun29");
  EXPECT_EQ(info->ipStr(), "10.0.0.2");
  // The client address skips the loopback entry in slot 0 and takes eth0. It is in network byte
  // order, whereas the test builds its interfaces from host-order numbers.
  EXPECT_EQ(info->clientIp(), htonl(0x0A000002));
  EXPECT_EQ(info->ip_names()[31], "10.1.0.29");

  platform::setNetworkInterfacesForTesting(std::vector{netInterface("lo", 0x7F000001)});
  auto alone = start();
  EXPECT_EQ(alone->nextAddr(), 1);
  // Loopback still fills a table slot but never serves as the client address, so a device with
  // nothing else reports zero.
  EXPECT_EQ(alone->clientIp(), 0u);
  EXPECT_EQ(alone->ipStr(), "0.0.0.0");
}

TEST_F(PlatformInfoTest, HardwareAddressesFillTheFirstEmptySlots) {
  auto info = start();
  // The fixture's device runs 9.0, where macAddr() stays empty, yet this table is filled: the two
  // are separate. Unused slots read as empty strings.
  EXPECT_EQ(info->hw_addrs()[0], "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(info->hw_addrs()[1], "");
}

// ----- Network, carrier, bundle and small utilities

TEST_F(PlatformInfoTest, NetworkStateAndCarrier) {
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
  EXPECT_EQ(SorvelPlatformInfo::sorvelNetState(), 2);
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::onlineViaCellular());
  EXPECT_EQ(SorvelPlatformInfo::sorvelNetState(), 1);
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::offline());
  // Offline gives the same 1 as cellular, so a caller can't tell from this value that there is a
  // connection.
  EXPECT_EQ(SorvelPlatformInfo::sorvelNetState(), 1);

  EXPECT_EQ(SorvelPlatformInfo::sorvelCrtCarrierName(), "Unknown");
  setDevice([](platform::DeviceOverrides& o) { o.carrier = platform::Carrier{"Carrier One", "460", "00"}; });
  EXPECT_EQ(SorvelPlatformInfo::sorvelCrtCarrierName(), "Carrier One");
  // A carrier with an empty name is treated like no carrier, even though its codes are set.
  setDevice([](platform::DeviceOverrides& o) { o.carrier = platform::Carrier{"", "460", "00"}; });
  EXPECT_EQ(SorvelPlatformInfo::sorvelCrtCarrierName(), "Unknown");
  // The carrier is present and named, but on system 3.2 it is not used.
  setDevice([](platform::DeviceOverrides& o) {
    o.carrier = platform::Carrier{"Carrier One", "460", "00"};
    o.systemVersion = "3.2";
  });
  EXPECT_EQ(SorvelPlatformInfo::sorvelCrtCarrierName(), "Unknown");

  SorvelPlatformInfo info;
  EXPECT_FALSE(info.getWifiBSSIDInfo());
  setDevice([](platform::DeviceOverrides& o) {
    o.currentWifiNetwork = platform::WifiNetwork{"home", "aa:bb:cc:dd:ee:ff"};
  });
  EXPECT_EQ(info.getWifiBSSIDInfo(), "aa:bb:cc:dd:ee:ff");
}

TEST_F(PlatformInfoTest, BundleFactsKeepTheirLast32Characters) {
  const std::string forty = "com.example.a.very.long.bundle.ident.xyz";
  ASSERT_EQ(forty.size(), 40u);
  const std::string thirtyTwo(32, '7');
  platform::BundleInfo b;
  b.identifier = forty;
  b.shortVersion = thirtyTwo;
  b.version = "1.2.3";
  b.displayName = "掌上奎勒";
  platform::Bundle::setMain(b);
  SorvelPlatformInfo info;
  // 40 characters less the first 8 leave 32. The end is kept because it tells similar identifiers
  // apart better than a shared prefix; exactly 32, as in the version below, passes uncut.
  EXPECT_EQ(info.appMainBundleIndentify(), forty.substr(8));
  EXPECT_EQ(info.appBundleShortVersionString(), thirtyTwo);
  EXPECT_EQ(info.appBundleVersion(), "1.2.3");
  EXPECT_EQ(info.appDisplayName(), "掌上奎勒");

  b.shortVersion.reset();
  // The same object is asked again after the change, so the bundle is read at each call and not
  // cached.
  platform::Bundle::setMain(b);
  EXPECT_EQ(info.appBundleShortVersionString(), "1.2.3");
  b.version.reset();
  b.identifier.reset();
  platform::Bundle::setMain(b);
  // The short version falls back in two steps, first to the bundle version and then to this fixed
  // text. The other two facts have no fallback and come back empty.
  EXPECT_EQ(info.appBundleShortVersionString(), "255.255.255.255");
  EXPECT_FALSE(info.appBundleVersion());
  EXPECT_FALSE(info.appMainBundleIndentify());

  // Characters, not bytes: a cut never splits one.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "奎";
  b.displayName = wide;
  platform::Bundle::setMain(b);
  // Each of these characters is 3 bytes in UTF-8, so dropping 8 characters drops 24 bytes and
  // keeps 96. Keeping the last 32 bytes instead would begin in the middle of a character.
  EXPECT_EQ(*info.appDisplayName(), wide.substr(8 * 3));
}

TEST_F(PlatformInfoTest, LibraryVersionFacts) {
  SorvelPlatformInfo info;
  EXPECT_EQ(info.sorvelIosSdkVer(), "5.3.0.665");
  // The leading number of the version text above; the two must change together.
  EXPECT_EQ(info.sorvelBigVer(), 5u);
  // "Mmm dd yyyy hh:mm:ss", as the compiler gives date and time.
  const std::string t = info.sorvelBuildTime();
  // 11 characters of date, a space at index 11 and 8 of time make 20, which puts the colons at 14
  // and 17.
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t[11], ' ');
  EXPECT_EQ(t[14], ':');
  EXPECT_EQ(t[17], ':');
}

TEST(PlatformInfoUtilities, PhoneNoConvert) {
  // The first dash ends the country code. 86 is dropped; any other prefix, even an empty one, gets
  // "00" in front and loses that dash only, so "852-1-2" gives "00852" + "1-2". Without a dash the
  // text is unchanged. The limit applies to the input: 49 characters pass and 50 give no result.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"86-13800138000", "13800138000"},
      {"1-5551234", "0015551234"},
      {"-5551234", "005551234"},
      {"13800138000", "13800138000"},
      {"852-1-2", "008521-2"},
      {std::string(49, '1'), std::string(49, '1')},
      {std::string(50, '1'), std::nullopt},
      {"86-" + std::string(46, '1'), std::string(46, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SorvelPlatformInfo::PhoneNoConvert(c.in), c.out);
  }
}

TEST_F(PlatformInfoTest, DomainListKeepsOneOfEach) {
  SorvelPlatformInfo info;
  info.addDomain("game.example");
  info.addDomain("game.example");
  info.addDomain(std::nullopt);
  info.addDomain("mail.example");
  // The repeat and the missing value are both ignored, and the order of first adding is kept.
  EXPECT_EQ(info.domainList(), (std::vector<std::string>{"game.example", "mail.example"}));
  info.RemoveDomainList();
  EXPECT_TRUE(info.domainList().empty());
}

TEST_F(PlatformInfoTest, InitMakesOneObjectAndInstallsItsKeyServices) {
  EXPECT_EQ(sorvelPlatformInfo, nullptr);
  InitSorvelPlatformInfo();
  SorvelPlatformInfo* first = sorvelPlatformInfo;
  ASSERT_NE(first, nullptr);
  InitSorvelPlatformInfo();
  FreeSorvelPlatformInfo();
  // Neither the second Init nor Free replaces or clears the global, so pointers taken from it stay
  // valid across both calls.
  EXPECT_EQ(sorvelPlatformInfo, first);
  // The cast goes to the base type the services are held as, so that both sides compare as the
  // same kind of pointer.
  EXPECT_EQ(sorvKeyServices().get(), static_cast<SorvKeyServices*>(first));
  ResetSorvelPlatformInfoForTesting();
  EXPECT_EQ(sorvelPlatformInfo, nullptr);
  // The reset must withdraw the key services as well as the global, or later key requests would
  // still go to the old object.
  EXPECT_NE(sorvKeyServices().get(), static_cast<SorvKeyServices*>(first));
}

}  // namespace
}  // namespace sorvel::test
