/*
 * Checks the helpers around event reporting: cipher, gzip, user type rules, version comparison,
 * and the facts read from device and network. Cipher and compression results are held against a
 * second implementation or known vectors, so an error made alike in both directions still shows.
 * The plain tests that change settings reset the shared KwdConfig themselves, while the
 * KwdHelperTest cases rely on the analytics fixture. KwdHelper and KwdStore are singletons too, so
 * the later tests depend on the order of override, reset and read.
 */
#include <zlib.h>

#include <ctime>

#include "platform/log/SystemLog.h"
#include "platform/text/Hex.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/support/analytics/CollectorCodec.h"

namespace kuile::test {
namespace {

// Gives a vector of its own that can be changed, since the cipher works in place and cannot be
// given a literal.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(KwdRc4, RoundTripsAndLeavesEmptyDataAlone) {
  auto data = bytes("abc");
  ASSERT_TRUE(KwdHelper::ChiperRC4(data));
  EXPECT_NE(data, bytes("abc"));
  // RC4 XORs the data with a key stream that depends only on the key, so the same call enciphers
  // and deciphers. This works only if each call starts the stream afresh.
  ASSERT_TRUE(KwdHelper::ChiperRC4(data));
  EXPECT_EQ(data, bytes("abc"));

  std::vector<uint8_t> buffer{1, 2, 3};
  // The span has length 0 but points at real bytes, so a write past its end would show up in the
  // buffer. Empty data counts as success, unlike an empty key.
  ASSERT_TRUE(KwdHelper::ChiperRC4(std::span<uint8_t>(buffer.data(), 0)));
  EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(KwdRc4, MatchesAnIndependentComputationWithTheDefaultKey) {
  // Computed once with a separate implementation of the cipher.
  auto data = bytes("[{\"et\":1}]");
  ASSERT_TRUE(KwdHelper::ChiperRC4(data, KwdConfig::kDefaultRc4Key));
  EXPECT_EQ(platform::hexString(data), "e109a0bb7b42d20e0475");

  // And the test-side cipher agrees over a longer run of bytes and another key.
  std::vector<uint8_t> longer(5000);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<uint8_t>(i * 7);
  auto expected = rc4(longer, "another key");
  ASSERT_TRUE(KwdHelper::ChiperRC4(longer, "another key"));
  EXPECT_EQ(longer, expected);
}

TEST(KwdRc4, PublishedVectorsAndKeyLengths) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipherHex;
  };
  for (const Case& c : {Case{"Key", "Plaintext", "bbf316e8d940af0ad3"}, Case{"Wiki", "pedia", "1021bf0420"},
                        Case{"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}}) {
    auto data = bytes(c.plain);
    ASSERT_TRUE(KwdHelper::ChiperRC4(data, c.key)) << c.key;
    EXPECT_EQ(platform::hexString(data), c.cipherHex) << c.key;
  }
  // Keys of 1 to 256 bytes; an empty or longer one leaves the data as it was.
  auto data = bytes("payload");
  // 256 bytes is the longest key the RC4 key schedule can take in, one byte for each state entry.
  ASSERT_TRUE(KwdHelper::ChiperRC4(data, std::string(256, 'k')));
  EXPECT_EQ(data, rc4(bytes("payload"), std::string(256, 'k')));
  for (const std::string& key : {std::string(), std::string(257, 'k')}) {
    auto untouched = bytes("payload");
    // The data must be unchanged as well as the result false, since the cipher works in place and
    // the caller has no other copy.
    EXPECT_FALSE(KwdHelper::ChiperRC4(untouched, key)) << key.size();
    EXPECT_EQ(untouched, bytes("payload"));
  }
}

TEST(KwdRc4, KeyComesFromTheSettings) {
  KwdConfig::resetForTesting();
  KwdConfig::getInstance().setRc4KeyText("k2");
  auto data = bytes("payload");
  // Called without a key, the cipher takes the one in KwdConfig. The resets before and after keep
  // "k2" from reaching other tests that share the singleton.
  ASSERT_TRUE(KwdHelper::ChiperRC4(data));
  EXPECT_EQ(data, rc4(bytes("payload"), "k2"));
  KwdConfig::resetForTesting();
}

TEST(KwdGzip, CompressesToAGzipStreamThatComesBack) {
  std::vector<uint8_t> out;
  // Empty input and a missing output are both refused with -1.
  EXPECT_EQ(KwdHelper::GZip({}, &out), -1);
  EXPECT_EQ(KwdHelper::GZip(bytes("x"), nullptr), -1);

  std::vector<uint8_t> input(20000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>((i * 31) ^ (i >> 3));
  ASSERT_EQ(KwdHelper::GZip(input, &out), 0);
  ASSERT_GE(out.size(), 2u);
  // 1F 8B are the two bytes that open every gzip stream; a bare zlib stream starts differently.
  EXPECT_EQ(out[0], 0x1F);
  EXPECT_EQ(out[1], 0x8B);
  // The test-side decoder reads the stream first. A round trip through GZip and GUnzip alone could
  // hide a mistake that both share.
  auto independent = gunzipStream(out);
  ASSERT_TRUE(independent);
  EXPECT_EQ(*independent, std::string(input.begin(), input.end()));

  std::vector<uint8_t> back;
  ASSERT_EQ(KwdHelper::GUnzip(out, &back), 0);
  EXPECT_EQ(back, input);
}

TEST(KwdGzip, GunzipTakesZlibAndGzipAndRefusesDamage) {
  platform::SystemLogCapture log;
  const std::string text(3000, 'q');
  std::vector<uint8_t> zlibbed(compressBound(text.size()));
  // compress2 uses n both ways: it goes in as the room available and comes back as the bytes
  // written. The resize then drops the unused tail, which would otherwise be passed to GUnzip as
  // input.
  uLongf n = zlibbed.size();
  ASSERT_EQ(compress2(zlibbed.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9), Z_OK);
  zlibbed.resize(n);
  std::vector<uint8_t> out;
  ASSERT_EQ(KwdHelper::GUnzip(zlibbed, &out), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), text);

  std::vector<uint8_t> gz;
  ASSERT_EQ(KwdHelper::GZip(bytes(text), &gz), 0);
  // The 9 is a marker: the three failing calls share this vector, and a failed call must not leave
  // partial output in it.
  std::vector<uint8_t> untouched{9};
  // Half a stream starts with a valid header and fails only because its end never comes.
  EXPECT_EQ(KwdHelper::GUnzip(std::span<const uint8_t>(gz).first(gz.size() / 2), &untouched), -1);
  EXPECT_EQ(untouched, std::vector<uint8_t>{9});
  EXPECT_EQ(KwdHelper::GUnzip(bytes("not a stream at all"), &untouched), -1);
  EXPECT_EQ(KwdHelper::GUnzip({}, &untouched), -1);
  EXPECT_NE(log.text().find("Gunzip failed with status =="), std::string::npos);
}

TEST(KwdGzip, GunzipStopsAtTheOutputCap) {
  KwdConfig::resetForTesting();
  // 8 MB of zeros compress to a few kilobytes: the classic bomb shape.
  std::vector<uint8_t> zeros(8u * 1024 * 1024, 0);
  std::vector<uint8_t> gz;
  ASSERT_EQ(KwdHelper::GZip(zeros, &gz), 0);
  // The output would be 8 MB: a cap of 1 MB makes the call fail, and a cap of 16 MB lets the same
  // stream through in full.
  KwdConfig::getInstance().setMaxGunzipBytes(1024 * 1024);
  std::vector<uint8_t> out;
  EXPECT_EQ(KwdHelper::GUnzip(gz, &out), -1);
  KwdConfig::getInstance().setMaxGunzipBytes(16u * 1024 * 1024);
  ASSERT_EQ(KwdHelper::GUnzip(gz, &out), 0);
  EXPECT_EQ(out.size(), zeros.size());
  KwdConfig::resetForTesting();
}

// Builds the time in the machine's own time zone, so the day limits in the table below hold
// wherever the test runs. tm counts years from 1900 and months from 0: June 2026 is 126 and 5.
// With tm_isdst at -1, mktime works out daylight saving itself.
uint32_t localTime(int year, int month, int day, int hour) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return static_cast<uint32_t>(mktime(&t));
}

TEST(KwdUserRules, DayAndVersionTable) {
  const uint32_t now = localTime(2026, 6, 15, 12);
  // Starting from type 0, a new day gives 1, a new version 2 and both together 3. With ydz set, a
  // new day alone gives 2 instead, while both still give 3. In each row a write is wanted exactly
  // where the type changes, which is why type 1 on a new day is not written.
  struct Case {
    const char* name;
    uint32_t tagTime;
    int32_t type;
    const char* appVer;
    bool ydz;
    int32_t wantType;
    bool wantWrite;
  } cases[] = {
      {"same day keeps its type", localTime(2026, 6, 15, 8), 0, "2.1.0", false, 0, false},
      {"previous day becomes 1", localTime(2026, 6, 14, 20), 0, "2.1.0", false, 1, true},
      {"version change adds 2", localTime(2026, 6, 15, 8), 0, "2.0.0", false, 2, true},
      {"new day and version give 3", localTime(2026, 6, 14, 8), 0, "2.0.0", false, 3, true},
      {"a year earlier on the same date keeps its type", localTime(2025, 6, 15, 8), 0, "2.1.0", false, 0, false},
      {"type 1 on a new day stays 1, not written", localTime(2026, 6, 14, 8), 1, "2.1.0", false, 1, false},
      {"small build: new day ORs 2", localTime(2026, 6, 14, 8), 0, "2.1.0", true, 2, true},
      {"small build: new day and version give 3", localTime(2026, 6, 14, 8), 0, "2.0.0", true, 3, true},
      {"small build: same day keeps", localTime(2026, 6, 15, 8), 0, "2.1.0", true, 0, false},
  };
  for (const auto& c : cases) {
    KwdUser user{"u", c.type, c.appVer, c.tagTime};
    // The rules change the user in place, and the result says whether the record has to be stored.
    // The time tag is checked only for rows that are written, where it must move to now.
    const bool wrote = applyUserRules(user, "2.1.0", now, c.ydz);
    EXPECT_EQ(user.userType, c.wantType) << c.name;
    EXPECT_EQ(wrote, c.wantWrite) << c.name;
    EXPECT_EQ(user.appVer, "2.1.0") << c.name;
    if (c.wantWrite) {
      EXPECT_EQ(user.tagTime, now) << c.name;
    }
  }
}

TEST(KwdVersionTexts, ComparesDigitRunsAsNumbers) {
  // As plain text "1.10" would sort before "1.4.1"; as numbers, 10 is greater than 4. A version
  // that ends early is the lower one, and leading zeros do not count.
  EXPECT_GT(compareVersionTexts("1.10", "1.4.1"), 0);
  EXPECT_EQ(compareVersionTexts("1.4.1", "1.4.1"), 0);
  EXPECT_LT(compareVersionTexts("1.4.0", "1.4.1"), 0);
  EXPECT_LT(compareVersionTexts("1.4", "1.4.1"), 0);
  EXPECT_EQ(compareVersionTexts("01.4", "1.4"), 0);
  EXPECT_LT(compareVersionTexts("5.1", "6.0"), 0);
  EXPECT_GT(compareVersionTexts("10.0", "6.0"), 0);
}

class KwdHelperTest : public AnalyticsTest {};

TEST_F(KwdHelperTest, HardwareAddressOfEn0OrTheFailureText) {
  platform::SystemLogCapture log;
  // The two getters report failure differently: getMacAddress returns the error text in place of
  // an address, while macAddress returns an empty optional.
  EXPECT_EQ(KwdHelper::getMacAddress(), "if_nametoindex failure");
  EXPECT_FALSE(KwdHelper::macAddress());
  EXPECT_NE(log.text().find("Error: if_nametoindex failure"), std::string::npos);
  EXPECT_FALSE(KwdHelper::isWiFiAvailable());

  platform::NetworkInterface en0{"en0",      true, false,
                                 0x0201a8c0, {},   platform::HardwareAddress{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
  platform::setNetworkInterfacesForTesting(std::vector<platform::NetworkInterface>{en0});
  // Each byte becomes two capital hex digits with a leading zero, so 0x0a reads "0A".
  EXPECT_EQ(KwdHelper::getMacAddress(), "0A:1B:2C:3D:4E:5F");
  EXPECT_TRUE(KwdHelper::isWiFiAvailable());
  en0.hardwareAddress.reset();
  en0.ipv4Address.reset();
  // The list given earlier holds a copy of en0, so the changed interface has to be set again. It
  // now exists but has no hardware address, which gives a different failure text from a missing
  // interface.
  platform::setNetworkInterfacesForTesting(std::vector<platform::NetworkInterface>{en0});
  EXPECT_EQ(KwdHelper::getMacAddress(), "sysctl msgBuffer failure");
  EXPECT_FALSE(KwdHelper::isWiFiAvailable());
}

TEST_F(KwdHelperTest, WifiInfoAsJsonText) {
  platform::DeviceOverrides o;
  o.currentWifiNetwork.setAbsent();
  platform::Device::setOverridesForTesting(o);
  // Both sides are parsed before comparing, so the order of the members does not matter.
  EXPECT_EQ(platform::Json::tryParse(KwdHelper::getInstance().fetchSSIDInfo()),
            platform::Json::tryParse(R"({"ss":"Not Found","bs":"Not Found"})"));
  // The quotes in the name must be escaped in the text, or it would not parse.
  o.currentWifiNetwork = platform::WifiNetwork{"home \"net\"", std::string("aa:bb:cc:dd:ee:ff")};
  platform::Device::setOverridesForTesting(o);
  EXPECT_EQ(platform::Json::tryParse(KwdHelper::getInstance().fetchSSIDInfo()),
            platform::Json::tryParse(R"({"ss":"home \"net\"","bs":"aa:bb:cc:dd:ee:ff"})"));
}

TEST_F(KwdHelperTest, EnvironmentFromTheDevice) {
  platform::DeviceOverrides o;
  o.systemVersion = "5.1";
  o.identifierForVendor = std::string("11111111-2222-3333-4444-555555555555");
  o.screen = platform::Screen{320, 568, 2};
  o.carrier = platform::Carrier{std::string("x"), std::string("460"), std::string("01")};
  platform::Device::setOverridesForTesting(o);
  // The reset comes after the overrides, so that the new instance reads its environment from them
  // and not from values already held.
  KwdHelper::resetForTesting();
  auto env = KwdHelper::getInstance().getEnv();
  EXPECT_FALSE(env->ifv);  // vendor ids only from 6.0 on
  // The resolution is in pixels: 320 x 568 points at scale 2 give 640x1136. The carrier text below
  // joins country and network code, "460" and "01", and keeps the leading zero.
  EXPECT_EQ(env->resolution, "640x1136");
  EXPECT_EQ(env->mccmnc, "46001");
  EXPECT_EQ(env->sdk_version, "1.4.1");
  // The device id equals the vendor id even on 5.1, where "ifv" itself is left empty.
  EXPECT_EQ(env->deviceid, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(env->app_version, "1.0.0");

  o.systemVersion = "6.0";
  platform::Device::setOverridesForTesting(o);
  KwdHelper::resetForTesting();
  EXPECT_EQ(KwdHelper::getInstance().getEnv()->ifv, "11111111-2222-3333-4444-555555555555");
}

TEST_F(KwdHelperTest, JsonTextOnlyOfObjectsAndArrays) {
  platform::SystemLogCapture log;
  auto& helper = KwdHelper::getInstance();
  EXPECT_EQ(helper.getJson(platform::Json::Object{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(helper.getJson(platform::Json::Array{1, "x"}), R"([1,"x"])");
  // A bare string is refused although it is a JSON value: the result is an empty text and a log
  // line.
  EXPECT_EQ(helper.getJson(platform::Json("text")), "");
  EXPECT_NE(log.text().find("error json format"), std::string::npos);
}

TEST_F(KwdHelperTest, EnableFlagStartsOffAndLogsWithDebug) {
  platform::SystemLogCapture log;
  auto& helper = KwdHelper::getInstance();
  EXPECT_FALSE(helper.checkKwdEnable());
  EXPECT_EQ(log.text().find("Kwd is not enabled"), std::string::npos);
  // The log collects over the whole test, so the check that nothing was logged has to come before
  // debug is switched on.
  KwdConfig::getInstance().setDebugEnable(true);
  EXPECT_FALSE(helper.checkKwdEnable());
  EXPECT_NE(log.text().find("Kwd is not enabled , because of the online config"), std::string::npos);
  helper.setKwdEnableFlag(true);
  EXPECT_TRUE(helper.checkKwdEnable());
}

TEST_F(KwdHelperTest, UserIsLoadedOnceAndRulesWrittenBack) {
  auto& helper = KwdHelper::getInstance();
  // currentUser only returns what is already held. getUser does the loading, after which
  // currentUser has the record as well.
  EXPECT_FALSE(helper.currentUser());
  auto user = helper.getUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, "DEV-1");
  EXPECT_EQ(user->userType, 0);
  EXPECT_EQ(helper.currentUser()->uid, "DEV-1");

  // From the store's own queue the load is refused instead of waiting on itself.
  KwdHelper::resetForTesting();
  KwdHelper::getInstance().setEnvForTesting(fixedEnv());
  // It starts out holding a user, so that the empty result below can only come from the refused
  // call.
  std::optional<KwdUser> fromQueue = KwdUser{};
  KwdStore::getInstance().queue()->sync([&] { fromQueue = KwdHelper::getInstance().getUser(); });
  EXPECT_FALSE(fromQueue);

  // A new app version is written back through the store.
  auto env = fixedEnv();
  env.app_version = "3.0";
  KwdHelper::getInstance().setEnvForTesting(env);
  user = KwdHelper::getInstance().getUser();
  ASSERT_TRUE(user);
  // Only the bit for the version change is tested, so a type of 3, which also marks a new day,
  // passes too.
  EXPECT_EQ(user->userType & 2, 2);
  // Waits for the store's pending work, so that the read below finds the record written back.
  drainStore();
  KwdHelper::resetForTesting();
  KwdHelper::getInstance().setEnvForTesting(env);
  auto reloaded = KwdStore::getInstance().loadUser(KwdUser{});
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->appVer, "3.0");
  EXPECT_EQ(reloaded->userType & 2, 2);
}

}  // namespace
}  // namespace kuile::test
