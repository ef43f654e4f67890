// The app's login settings for a build that talks to another login server: each is taken when it
// has its form, and refused (the library's own value kept) when it has not.

#include "app/LoginSettings.h"

#include <gtest/gtest.h>

#include "app/AppSettings.h"
#include "login/sdk/SorvShareKey.h"
#include "login/transport/SorvTransportSettings.h"

namespace {
using sorvel::SorvEcdhSettings;
using sorvel::SorvTransportSettings;

const std::string kKey = "04" + std::string(96, 'a');
const std::string kPub = "02" + std::string(48, 'B');
const std::string kShare = std::string(32, 'c');

class LoginSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SorvEcdhSettings::setCurrent(std::nullopt);
    (void)SorvTransportSettings::setCurrent(std::nullopt);
  }
};

TEST_F(LoginSettingsTest, WellFormedSettingsReachTheLibrary) {
  AppSettings s;
  s.loginServerKey = kKey;
  s.loginFallbackPublicKey = kPub;
  s.loginFallbackShareKey = kShare;
  s.loginHttpPort = "8081";
  s.loginTransferPort = "8082";
  EXPECT_TRUE(applyLoginKeySettings(s).empty());
  EXPECT_EQ(SorvEcdhSettings::current().serverPublicKeyHex, kKey);
  EXPECT_EQ(SorvEcdhSettings::current().fallbackPublicKeyHex, kPub);
  EXPECT_EQ(SorvEcdhSettings::current().fallbackShareKeyHex, kShare);
  EXPECT_EQ(SorvTransportSettings::currentHttpPort(), 8081);
  EXPECT_EQ(SorvTransportSettings::current().transferPort, 8082);

  // Unset settings leave the library's values.
  TearDown();
  EXPECT_TRUE(applyLoginKeySettings(AppSettings{}).empty());
  EXPECT_EQ(SorvEcdhSettings::current().serverPublicKeyHex, SorvEcdhSettings::builtIn().serverPublicKeyHex);
  EXPECT_EQ(SorvTransportSettings::currentHttpPort(), SorvTransportSettings::builtIn().httpPort);
  EXPECT_EQ(SorvTransportSettings::current().transferPort, SorvTransportSettings::builtIn().transferPort);
}

TEST_F(LoginSettingsTest, MalformedSettingsAreRefusedAndTheLibraryKeepsItsOwn) {
  struct Row {
    const char* what;
    AppSettings settings;
    std::string refused;
  };
  auto with = [](auto set) {
    AppSettings s;
    set(s);
    return s;
  };
  const std::vector<Row> table = {
      {"key too short", with([](AppSettings& s) { s.loginServerKey = kKey.substr(2); }), "KUILE_LOGIN_SERVER_KEY"},
      {"key not hex", with([](AppSettings& s) { s.loginServerKey = "04" + std::string(96, 'g'); }),
       "KUILE_LOGIN_SERVER_KEY"},
      {"key compressed", with([](AppSettings& s) { s.loginServerKey = "02" + std::string(96, 'a'); }),
       "KUILE_LOGIN_SERVER_KEY"},
      {"half a pair", with([](AppSettings& s) { s.loginFallbackPublicKey = kPub; }),
       "KUILE_LOGIN_FALLBACK_PUBLIC_KEY/KUILE_LOGIN_FALLBACK_SHARE_KEY"},
      {"pair with an uncompressed key", with([](AppSettings& s) {
         s.loginFallbackPublicKey = "04" + std::string(48, 'b');
         s.loginFallbackShareKey = kShare;
       }),
       "KUILE_LOGIN_FALLBACK_PUBLIC_KEY/KUILE_LOGIN_FALLBACK_SHARE_KEY"},
      {"share key too long", with([](AppSettings& s) {
         s.loginFallbackPublicKey = kPub;
         s.loginFallbackShareKey = kShare + "00";
       }),
       "KUILE_LOGIN_FALLBACK_PUBLIC_KEY/KUILE_LOGIN_FALLBACK_SHARE_KEY"},
      {"port 0", with([](AppSettings& s) { s.loginHttpPort = "0"; }), "KUILE_LOGIN_HTTP_PORT"},
      {"port too large", with([](AppSettings& s) { s.loginHttpPort = "65536"; }), "KUILE_LOGIN_HTTP_PORT"},
      {"port not a number", with([](AppSettings& s) { s.loginHttpPort = "80 "; }), "KUILE_LOGIN_HTTP_PORT"},
      {"transfer port 0", with([](AppSettings& s) { s.loginTransferPort = "0"; }), "KUILE_LOGIN_TRANSFER_PORT"},
      {"transfer port signed", with([](AppSettings& s) { s.loginTransferPort = "-1"; }), "KUILE_LOGIN_TRANSFER_PORT"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(applyLoginKeySettings(row.settings), std::vector<std::string>{row.refused});
    const auto& builtIn = SorvEcdhSettings::builtIn();
    EXPECT_EQ(SorvEcdhSettings::current().serverPublicKeyHex, builtIn.serverPublicKeyHex);
    EXPECT_EQ(SorvEcdhSettings::current().fallbackPublicKeyHex, builtIn.fallbackPublicKeyHex);
    EXPECT_EQ(SorvEcdhSettings::current().fallbackShareKeyHex, builtIn.fallbackShareKeyHex);
    EXPECT_EQ(SorvTransportSettings::currentHttpPort(), SorvTransportSettings::builtIn().httpPort);
    EXPECT_EQ(SorvTransportSettings::current().transferPort, SorvTransportSettings::builtIn().transferPort);
  }
}

TEST(LoginServerSetting, HostAndPortOnly) {
  EXPECT_EQ(parseLoginServer("127.0.0.1:8000"), std::make_pair(std::string("127.0.0.1"), uint16_t{8000}));
  EXPECT_EQ(parseLoginServer("login.example:1"), std::make_pair(std::string("login.example"), uint16_t{1}));
  for (const char* bad : {"", "host", ":80", "host:", "host:0", "host:65536", "host:8x"}) {
    EXPECT_FALSE(parseLoginServer(bad)) << bad;
  }
}

TEST(LoginSettingsEnvironment, TheNewSettingsAreReadBesideTheServer) {
  ::setenv("KUILE_LOGIN_SERVER_KEY", kKey.c_str(), 1);
  ::setenv("KUILE_LOGIN_FALLBACK_PUBLIC_KEY", kPub.c_str(), 1);
  ::setenv("KUILE_LOGIN_FALLBACK_SHARE_KEY", kShare.c_str(), 1);
  ::setenv("KUILE_LOGIN_HTTP_PORT", "8081", 1);
  ::setenv("KUILE_LOGIN_TRANSFER_PORT", "8082", 1);
  const AppSettings s = AppSettings::fromEnvironment();
  for (const char* name : {"KUILE_LOGIN_SERVER_KEY", "KUILE_LOGIN_FALLBACK_PUBLIC_KEY",
                           "KUILE_LOGIN_FALLBACK_SHARE_KEY", "KUILE_LOGIN_HTTP_PORT", "KUILE_LOGIN_TRANSFER_PORT"}) {
    ::unsetenv(name);
  }
  EXPECT_EQ(s.loginServerKey, kKey);
  EXPECT_EQ(s.loginFallbackPublicKey, kPub);
  EXPECT_EQ(s.loginFallbackShareKey, kShare);
  EXPECT_EQ(s.loginHttpPort, "8081");
  EXPECT_EQ(s.loginTransferPort, "8082");
}

}  // namespace
