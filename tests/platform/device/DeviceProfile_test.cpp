/*
 * Checks where each device fact comes from: a test's overrides win over the KUILE_DEVICE_*
 * settings, and these over defaults, some of which follow the idiom. The fixture gives each test a
 * temporary home and unset variables, and its TearDown() resets what is held outside both:
 * overrides, display size, main bundle and the random source's failure switch. The vendor
 * identifier tests tie device, bundle and disk together, since the id is kept in one file per
 * vendor and the vendor is cut from the bundle identifier.
 */
#include "platform/device/DeviceProfile.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/SecureRandom.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/VendorIdentifier.h"
#include "platform/fs/AppFolders.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;

// Every variable the device reads starts unset in each test, and is put back afterwards.
class ScopedEnv : public kuile::test::ScopedEnv {
 public:
  ScopedEnv() {
    // The locale variables belong here too: with the LANG of the machine running the tests left in
    // place, the default language need not be the "en" expected below.
    for (const char* name :
         {"KUILE_DEVICE_MACHINE", "KUILE_DEVICE_MODEL", "KUILE_DEVICE_SYSTEM_VERSION", "KUILE_DEVICE_HARDWARE_ADDRESS",
          "KUILE_DEVICE_CARRIER_NAME", "KUILE_DEVICE_CARRIER_MCC", "KUILE_DEVICE_CARRIER_MNC", "KUILE_DEVICE_SCREEN",
          "KUILE_DEVICE_IDIOM", "KUILE_DEVICE_WIFI_SSID", "KUILE_DEVICE_WIFI_BSSID", "LC_ALL", "LC_MESSAGES", "LANG"})
      unset(name);
  }
};

class DeviceProfileTest : public ::testing::Test {
 protected:
  // Runs before home_ and env_ are destroyed, so the static state is reset while the test's own
  // home and environment still stand.
  void TearDown() override {
    Device::resetForTesting();
    Device::setDisplaySize(std::nullopt);
    Bundle::resetForTesting();
    setSecureRandomFailureForTesting(false);
  }
  kuile::test::TempHome home_;
  ScopedEnv env_;
};

TEST_F(DeviceProfileTest, DefaultsAreTheDocumentedOnes) {
  const DeviceProfile p = Device::profile();
  EXPECT_EQ(p.machine, "iPhone5,2");
  EXPECT_EQ(p.model, "iPhone");
  EXPECT_EQ(p.systemVersion, "9.0");
  EXPECT_EQ(p.idiom, UserInterfaceIdiom::Phone);
  EXPECT_EQ(p.screen.width, 320);
  EXPECT_EQ(p.screen.height, 568);
  EXPECT_EQ(p.screen.scale, 2);
  EXPECT_FALSE(p.carrier);
  EXPECT_FALSE(p.currentWifiNetwork);
  EXPECT_EQ(p.preferredLanguages, std::vector<std::string>{"en"});
  ASSERT_TRUE(p.identifierForVendor);
  EXPECT_TRUE(isUuidText(*p.identifierForVendor));

  // The facts Linux really has come from Linux.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(p.systemName, u.sysname);
  // Zeroed and one byte held back, because gethostname() need not terminate a name that it has to
  // cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(p.name, host);
}

TEST_F(DeviceProfileTest, PadIdiomChangesTheDefaultsThatDependOnIt) {
  // Only the idiom is set. Machine and screen have no setting of their own here, so each falls
  // back to its pad default instead of the phone one.
  env_.set("KUILE_DEVICE_IDIOM", "pad");
  EXPECT_EQ(Device::idiom(), UserInterfaceIdiom::Pad);
  EXPECT_EQ(Device::machine(), "iPad3,4");
  EXPECT_EQ(Device::model(), "iPad");
  EXPECT_EQ(Device::screen().width, 768);
  EXPECT_EQ(Device::screen().height, 1024);
}

TEST_F(DeviceProfileTest, SettingsAreReadAndBadOnesIgnored) {
  env_.set("KUILE_DEVICE_MACHINE", "iPod4,1");
  env_.set("KUILE_DEVICE_SYSTEM_VERSION", "6.1.3");
  env_.set("KUILE_DEVICE_SCREEN", "375x667@2");
  env_.set("KUILE_DEVICE_CARRIER_NAME", "中国联通");
  env_.set("KUILE_DEVICE_CARRIER_MCC", "460");
  // The codes are kept as text, so the leading zero of "01" survives.
  env_.set("KUILE_DEVICE_CARRIER_MNC", "01");
  env_.set("KUILE_DEVICE_WIFI_SSID", "office");
  env_.set("KUILE_DEVICE_WIFI_BSSID", "a0:b1:c2:d3:e4:f5");
  EXPECT_EQ(Device::machine(), "iPod4,1");
  EXPECT_EQ(Device::systemVersion(), "6.1.3");
  EXPECT_EQ(Device::screen().width, 375);
  EXPECT_EQ(Device::screen().height, 667);
  auto carrier = Device::carrier();
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->carrierName, "中国联通");
  EXPECT_EQ(carrier->mobileCountryCode, "460");
  EXPECT_EQ(carrier->mobileNetworkCode, "01");
  auto wifi = Device::currentWifiNetwork();
  ASSERT_TRUE(wifi);
  EXPECT_EQ(wifi->ssid, "office");
  EXPECT_EQ(wifi->bssid, "a0:b1:c2:d3:e4:f5");

  // Values that do not parse leave the default (or leave the part out).
  env_.set("KUILE_DEVICE_SYSTEM_VERSION", "9.x");
  // The scale is a required part: without "@2" the whole value is dropped and the width goes back
  // to 320, rather than 375 being kept with a guessed scale.
  env_.set("KUILE_DEVICE_SCREEN", "375x667");
  // The carrier name and the ssid set above still hold, so carrier and network stay present and
  // each loses only the part that does not parse.
  env_.set("KUILE_DEVICE_CARRIER_MCC", "46a");
  env_.set("KUILE_DEVICE_WIFI_BSSID", "not-an-address");
  env_.set("KUILE_DEVICE_IDIOM", "watch");
  // The hex escape ends before the t, which is no hex digit, so the text holds one control
  // character, and that is enough to have it refused.
  env_.set("KUILE_DEVICE_MACHINE", "bad\x01text");
  EXPECT_EQ(Device::systemVersion(), "9.0");
  EXPECT_EQ(Device::screen().width, 320);
  EXPECT_FALSE(Device::carrier()->mobileCountryCode);
  EXPECT_FALSE(Device::currentWifiNetwork()->bssid);
  EXPECT_EQ(Device::idiom(), UserInterfaceIdiom::Phone);
  EXPECT_EQ(Device::machine(), "iPhone5,2");
}

// On a display (the desktop's) a screen it shows neither upright nor on its side is refused, and said;
// headless every screen of the setting's form is taken.
TEST_F(DeviceProfileTest, AScreenTheDisplayCannotShowIsRefusedAndNamed) {
  struct Case {
    const char* value;
    std::optional<Screen> display;
    double width, height;  // the screen taken
    bool refused;
  };
  const Screen desk{1280, 900, 1};
  // Width and height are compared without the scale: 900x1280@2 fits the 1280x900 desk on its
  // side, though 1800x2560 would not. A screen as large as the desk is still taken, as 1280x900
  // shows, while 1281x901 is one too many on both edges. 1242x2208 is too large either way round.
  for (const Case& c : {Case{"375x667@2", desk, 375, 667, false}, Case{"900x1280@2", desk, 900, 1280, false},
                        Case{"1280x900@1", desk, 1280, 900, false}, Case{"1242x2208@3", desk, 320, 568, true},
                        Case{"100000x100000@1", desk, 320, 568, true}, Case{"1281x901@1", desk, 320, 568, true},
                        Case{"100000x100000@1", std::nullopt, 100000, 100000, false}}) {
    SCOPED_TRACE(std::string(c.value) + (c.display ? " on a display" : " headless"));
    env_.set("KUILE_DEVICE_SCREEN", c.value);
    // nullopt stands for running headless and lifts the limit, so the 100000x100000 refused on the
    // desk is taken in the last case.
    Device::setDisplaySize(c.display);
    EXPECT_EQ(Device::screen().width, c.width);
    EXPECT_EQ(Device::screen().height, c.height);
    // The profile has to come to the same screen as the direct call, refusals included.
    EXPECT_EQ(Device::profile().screen.width, c.width);
    if (c.refused) {
      EXPECT_EQ(Device::screenProblem(), "KUILE_DEVICE_SCREEN=\"" + std::string(c.value) +
                                             "\" is larger than the display (1280x900) upright and on its side; "
                                             "the screen of the device's kind is used");
    } else {
      EXPECT_EQ(Device::screenProblem(), std::nullopt);
    }
  }
  // One not of its form is the settings' own problem, said there; nor is an unset one a problem.
  Device::setDisplaySize(desk);
  env_.set("KUILE_DEVICE_SCREEN", "huge");
  EXPECT_EQ(Device::screenProblem(), std::nullopt);
  env_.unset("KUILE_DEVICE_SCREEN");
  EXPECT_EQ(Device::screenProblem(), std::nullopt);
  EXPECT_EQ(Device::screen().width, 320);
}

TEST_F(DeviceProfileTest, OverridesWinOverSettingsAndResetDropsThem) {
  // These settings lie under the overrides: iPad2,1 has to win while the overrides stand, and
  // iPhone4,1 has to show again once they are dropped.
  env_.set("KUILE_DEVICE_MACHINE", "iPhone4,1");
  env_.set("KUILE_DEVICE_CARRIER_NAME", "somebody");
  DeviceOverrides o;
  o.machine = "iPad2,1";
  o.systemVersion = "5.1";
  o.name = "test phone";
  // setAbsent() is an override in its own right and forces the value to be missing. A field left
  // alone, such as the model, falls through to the settings and defaults instead. For the carrier
  // below, absence even wins over the name set in the environment.
  o.identifierForVendor.setAbsent();
  o.hardwareAddress = HardwareAddress{0x02, 0, 0, 0, 0, 0x42};
  o.carrier.setAbsent();
  o.preferredLanguages = std::vector<std::string>{"zh-Hant", "en"};
  o.currentWifiNetwork = WifiNetwork{"lab", std::string("00:11:22:33:44:55")};
  Device::setOverridesForTesting(o);

  const DeviceProfile p = Device::profile();
  EXPECT_EQ(p.machine, "iPad2,1");
  EXPECT_EQ(p.systemVersion, "5.1");
  EXPECT_EQ(p.name, "test phone");
  EXPECT_FALSE(p.identifierForVendor);
  EXPECT_EQ(p.hardwareAddress, (HardwareAddress{0x02, 0, 0, 0, 0, 0x42}));
  EXPECT_FALSE(p.carrier);
  EXPECT_EQ(p.preferredLanguages.front(), "zh-Hant");
  ASSERT_TRUE(p.currentWifiNetwork);
  EXPECT_EQ(p.currentWifiNetwork->bssid, "00:11:22:33:44:55");
  // The model follows the idiom and not the machine, so it stays a phone's beside the overridden
  // iPad2,1.
  EXPECT_EQ(p.model, "iPhone");  // not overridden

  Device::resetForTesting();
  EXPECT_EQ(Device::machine(), "iPhone4,1");
  EXPECT_TRUE(Device::carrier());
  EXPECT_TRUE(Device::identifierForVendor());
}

TEST_F(DeviceProfileTest, LanguageComesFromTheLocaleVariablesInTheirOrder) {
  struct Case {
    const char* locale;
    std::optional<std::string> language;
  };
  // Chinese is told apart by script: zh, zh_CN and zh_SG give zh-Hans, zh_TW and zh_HK give
  // zh-Hant. Other locales keep just the language in lower case, so de_DE@euro loses region and
  // modifier and becomes de. C and POSIX name no language, and "x" and "e1" do not have the form
  // of one, so these give nullopt.
  for (const Case& c :
       {Case{"zh_CN.UTF-8", "zh-Hans"}, Case{"zh_SG", "zh-Hans"}, Case{"zh", "zh-Hans"}, Case{"zh_TW.Big5", "zh-Hant"},
        Case{"zh_HK.UTF-8", "zh-Hant"}, Case{"en_US.UTF-8", "en"}, Case{"de_DE@euro", "de"}, Case{"FR", "fr"},
        Case{"C", std::nullopt}, Case{"C.UTF-8", std::nullopt}, Case{"POSIX", std::nullopt}, Case{"", std::nullopt},
        Case{"x", std::nullopt}, Case{"e1_US", std::nullopt}}) {
    EXPECT_EQ(languageFromLocale(c.locale), c.language) << c.locale;
  }

  // Set from the weakest variable to the strongest, so that each step has to change the answer:
  // LC_MESSAGES hides LANG, then LC_ALL hides both.
  env_.set("LANG", "en_GB.UTF-8");
  env_.set("LC_MESSAGES", "zh_TW.UTF-8");
  EXPECT_EQ(Device::preferredLanguages(), std::vector<std::string>{"zh-Hant"});
  env_.set("LC_ALL", "zh_CN.UTF-8");
  EXPECT_EQ(Device::preferredLanguages(), std::vector<std::string>{"zh-Hans"});
  env_.set("LC_ALL", "C");  // set but without a language: hides the others, as for the C library
  // This "en" is the default. Had the lookup gone on past LC_ALL, LC_MESSAGES would have given
  // zh-Hant.
  EXPECT_EQ(Device::preferredLanguages(), std::vector<std::string>{"en"});
}

TEST_F(DeviceProfileTest, VendorIdentifierIsStablePerVendorAndSurvivesAWipedHome) {
  const auto first = Device::identifierForVendor();
  ASSERT_TRUE(first);
  EXPECT_TRUE(isUuidText(*first));
  EXPECT_EQ(*first, Device::identifierForVendor());
  // The file is named after the vendor, which is com.vornex.tolvadex without its last part. It
  // lies in the shared folder and not in the home, which is why the id outlives wipeHome() below.
  // Only the owner can read the file or enter its folder.
  EXPECT_TRUE(fs::exists(home_.shared() / "device" / "vendor" / "com.vornex"));
  EXPECT_EQ(kuile::test::modeOf(home_.shared() / "device" / "vendor" / "com.vornex"), 0600u);
  EXPECT_EQ(kuile::test::modeOf(home_.shared() / "device" / "vendor"), 0700u);

  home_.wipeHome();
  EXPECT_EQ(Device::identifierForVendor(), first);

  // Another app of the same vendor sees the same id; an app of another vendor does not.
  BundleInfo sibling = BundleInfo::defaults();
  sibling.identifier = "com.vornex.other";
  Bundle::setMain(sibling);
  EXPECT_EQ(Device::identifierForVendor(), first);
  BundleInfo stranger = BundleInfo::defaults();
  stranger.identifier = "org.example.app";
  Bundle::setMain(stranger);
  EXPECT_NE(Device::identifierForVendor(), first);
  // The default bundle has to be back first, since the id removed and read next must be that of
  // com.vornex, not the stranger's.
  Bundle::resetForTesting();

  // Removing every app of the vendor gives a new id, stable again from then on.
  ASSERT_TRUE(Device::resetVendorIdentifier());
  const auto second = Device::identifierForVendor();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(Device::identifierForVendor(), second);
}

TEST_F(DeviceProfileTest, VendorIdentifierRecoversFromDamageAndFailure) {
  const fs::path stored = vendorIdentifierPath("com.vornex");
  // Stored content that is no UUID counts as no id. The first read makes a new one and stores it,
  // which the second read shows by returning the same value.
  ASSERT_TRUE(writeFileAtomically(stored, std::string_view("not a uuid")));
  const auto made = Device::identifierForVendor();
  ASSERT_TRUE(made);
  EXPECT_TRUE(isUuidText(*made));
  EXPECT_EQ(Device::identifierForVendor(), made);

  // A stored id is read without the random source; a new one cannot be made without it.
  setSecureRandomFailureForTesting(true);
  EXPECT_EQ(Device::identifierForVendor(), made);
  ASSERT_TRUE(Device::resetVendorIdentifier());
  // Without randomness the answer is nullopt, and no file is left behind that a later read could
  // take for a stored id.
  EXPECT_FALSE(Device::identifierForVendor());
  EXPECT_FALSE(fs::exists(stored));
}

TEST_F(DeviceProfileTest, RacingFirstReadsAgreeOnOneVendorIdentifier) {
  // Each round uses a vendor of its own, so it starts with nothing stored and all eight threads
  // can race to make the id. A thread that loses has to return the winner's id and not the one it
  // made itself.
  for (int round = 0; round < 20; ++round) {
    const std::string vendor = "com.racing" + std::to_string(round);
    // Sized before the threads start and never grown: each thread writes just its own element, so
    // no lock is needed, and the results are read only after the joins.
    std::vector<std::optional<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, &vendor, i] { seen[i] = loadVendorIdentifier(vendor); });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(seen[0]);
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]) << vendor;
    // One more read, after the race, checks that the id handed out is also the one that was kept.
    EXPECT_EQ(loadVendorIdentifier(vendor), seen[0]);
  }
}

// An identifier without a dot is its own vendor. What cannot serve as a file name becomes "_":
// "../../etc/passwd.x" still holds slashes once its last part is cut, "...x" leaves only dots, and
// ".app" leaves nothing. This matters because the vendor names the file the id is stored in.
TEST(VendorOfBundle, IsTheIdentifierWithoutItsLastPartAndSafeAsAFileName) {
  EXPECT_EQ(vendorOfBundle(std::string("com.vornex.tolvadex")), "com.vornex");
  EXPECT_EQ(vendorOfBundle(std::string("single")), "single");
  EXPECT_EQ(vendorOfBundle(std::nullopt), "_");
  EXPECT_EQ(vendorOfBundle(std::string("../../etc/passwd.x")), "_");
  EXPECT_EQ(vendorOfBundle(std::string("...x")), "_");
  EXPECT_EQ(vendorOfBundle(std::string(".app")), "_");
}

}  // namespace
