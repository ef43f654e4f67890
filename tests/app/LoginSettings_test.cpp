// The app's login settings for a build that talks to another login server: each is taken when the
// login library takes it, and refused, the library's settings left as they were, when it has not
// its form or the library refuses it (a host longer than its field, a key that is no point).

#include "app/LoginSettings.h"

#include <gtest/gtest.h>

#include "app/AppSettings.h"
#include "login/sdk/SorvShareKey.h"
#include "login/transport/SorvTransportSettings.h"
#include "tests/support/ScopedEnv.h"

namespace {
using sorvel::SorvEcdhSettings;
using sorvel::SorvTransportSettings;

// Points of the curve: the library's own keys.
const std::string kKey = SorvEcdhSettings::builtIn().serverPublicKeyHex;
const std::string kPub = SorvEcdhSettings::builtIn().fallbackPublicKeyHex;
const std::string kShare = std::string(32, 'c');

// The key with its last digit changed: its form still, no longer a point of the curve.
std::string offCurve(std::string key) {
  key.back() = key.back() == '2' ? '3' : '2';
  return key;
}

std::vector<std::string> namesOf(const std::vector<LoginSettingRefusal>& refused) {
  std::vector<std::string> out;
  for (const auto& r : refused) out.emplace_back(r.name.view());
  return out;
}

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
  s.loginServer = "[::1]:8000";
  EXPECT_TRUE(applyLoginKeySettings(s).empty());
  EXPECT_EQ(SorvEcdhSettings::current().serverPublicKeyHex, kKey);
  EXPECT_EQ(SorvEcdhSettings::current().fallbackPublicKeyHex, kPub);
  EXPECT_EQ(SorvEcdhSettings::current().fallbackShareKeyHex, kShare);
  EXPECT_EQ(SorvTransportSettings::currentHttpPort(), 8081);
  EXPECT_EQ(SorvTransportSettings::current().transferPort, 8082);
  // The diagnostic log goes to the login server, at the port its HTTP sign-ins post to.
  EXPECT_EQ(SorvTransportSettings::current().logServerBaseUrl, "http://[::1]:8081");

  // Unset settings leave the library's values.
  TearDown();
  EXPECT_TRUE(applyLoginKeySettings(AppSettings{}).empty());
  EXPECT_EQ(SorvEcdhSettings::current().serverPublicKeyHex, SorvEcdhSettings::builtIn().serverPublicKeyHex);
  EXPECT_EQ(SorvTransportSettings::currentHttpPort(), SorvTransportSettings::builtIn().httpPort);
  EXPECT_EQ(SorvTransportSettings::current().transferPort, SorvTransportSettings::builtIn().transferPort);
  EXPECT_EQ(SorvTransportSettings::current().logServerBaseUrl, SorvTransportSettings::builtIn().logServerBaseUrl);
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
      // Of its form, but no point of the curve: the agreement would fail and seal every sign-in under
      // the fallback pair.
      {"key off the curve", with([](AppSettings& s) { s.loginServerKey = offCurve(kKey); }), "KUILE_LOGIN_SERVER_KEY"},
      {"half a pair", with([](AppSettings& s) { s.loginFallbackPublicKey = kPub; }), "KUILE_LOGIN_FALLBACK_SHARE_KEY"},
      {"pair with an uncompressed key", with([](AppSettings& s) {
         s.loginFallbackPublicKey = "04" + std::string(48, 'b');
         s.loginFallbackShareKey = kShare;
       }),
       "KUILE_LOGIN_FALLBACK_PUBLIC_KEY"},
      {"pair with a fallback key off the curve", with([](AppSettings& s) {
         s.loginFallbackPublicKey = "02" + std::string(48, '0');
         s.loginFallbackShareKey = kShare;
       }),
       "KUILE_LOGIN_FALLBACK_PUBLIC_KEY"},
      {"share key too long", with([](AppSettings& s) {
         s.loginFallbackPublicKey = kPub;
         s.loginFallbackShareKey = kShare + "00";
       }),
       "KUILE_LOGIN_FALLBACK_SHARE_KEY"},
      {"port 0", with([](AppSettings& s) { s.loginHttpPort = "0"; }), "KUILE_LOGIN_HTTP_PORT"},
      {"port too large", with([](AppSettings& s) { s.loginHttpPort = "65536"; }), "KUILE_LOGIN_HTTP_PORT"},
      {"port not a number", with([](AppSettings& s) { s.loginHttpPort = "80 "; }), "KUILE_LOGIN_HTTP_PORT"},
      {"transfer port 0", with([](AppSettings& s) { s.loginTransferPort = "0"; }), "KUILE_LOGIN_TRANSFER_PORT"},
      {"transfer port signed", with([](AppSettings& s) { s.loginTransferPort = "-1"; }), "KUILE_LOGIN_TRANSFER_PORT"},
  };
  for (auto row : table) {
    SCOPED_TRACE(row.what);
    // With a login server and a port that reads: a refusal changes none of them either.
    row.settings.loginServer = "127.0.0.1:8000";
    if (row.settings.loginTransferPort.empty()) row.settings.loginTransferPort = "8082";
    EXPECT_EQ(namesOf(applyLoginKeySettings(row.settings)), std::vector<std::string>{row.refused});
    const auto& builtIn = SorvEcdhSettings::builtIn();
    EXPECT_EQ(SorvEcdhSettings::current().serverPublicKeyHex, builtIn.serverPublicKeyHex);
    EXPECT_EQ(SorvEcdhSettings::current().fallbackPublicKeyHex, builtIn.fallbackPublicKeyHex);
    EXPECT_EQ(SorvEcdhSettings::current().fallbackShareKeyHex, builtIn.fallbackShareKeyHex);
    EXPECT_EQ(SorvTransportSettings::currentHttpPort(), SorvTransportSettings::builtIn().httpPort);
    EXPECT_EQ(SorvTransportSettings::current().transferPort, SorvTransportSettings::builtIn().transferPort);
    EXPECT_EQ(SorvTransportSettings::current().logServerBaseUrl, SorvTransportSettings::builtIn().logServerBaseUrl);
  }
}

TEST(LoginServerSetting, HostAndPortAsTheLibraryTakesThem) {
  struct Good {
    const char* text;
    std::string host;
    uint16_t port;
  } good[] = {
      {"127.0.0.1:8000", "127.0.0.1", 8000}, {"login.example:1", "login.example", 1}, {"[::1]:8080", "::1", 8080}};
  for (const Good& g : good) {
    const auto server = parseLoginServer(g.text);
    ASSERT_TRUE(server) << g.text;
    EXPECT_EQ(server->first.name, g.host);
    EXPECT_EQ(server->second, g.port);
  }
  for (const char* bad :
       {"", "host", ":80", "host:", "host:0", "host:65536", "host:8x", "::1:8080", ":::8080", "1:2:3:8080"}) {
    EXPECT_FALSE(parseLoginServer(bad)) << bad;
  }
  // Of its form, but longer than the library's server field: refused before it is handed over.
  AppSettings s;
  s.loginServer = "login-test-server.staging.example.org:8000";
  const auto refused = loginServerRefusal(s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->name.view(), "KUILE_LOGIN_SERVER");
  s.loginServer = std::string(sorvel::ServerHost::kMaxHostBytes, 'h') + ":8000";
  EXPECT_FALSE(loginServerRefusal(s));
}

// kuile's start: the environment's settings applied; a refused one is a problem that stops it.
TEST(LoginSettingsEnvironment, TheStartNamesWhatTheLibraryRefuses) {
  kuile::test::ScopedEnv env;
  env.set("KUILE_LOGIN_SERVER", "login-test-server.staging.example.org:8000");
  env.set("KUILE_LOGIN_SERVER_KEY", offCurve(kKey));
  const auto problems = applyLoginSettingsAtStart();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].name, "KUILE_LOGIN_SERVER_KEY");
  EXPECT_EQ(problems[1].sentence,
            "KUILE_LOGIN_SERVER=\"login-test-server.staging.example.org:8000\" is refused by the login library: its "
            "host has 37 bytes, and a login server's host field holds at most 31; without it sign-ins would go to "
            "the login library's own servers, so kuile stops");
  for (const auto& p : problems) EXPECT_TRUE(p.stops) << p.sentence;
  EXPECT_EQ(SorvEcdhSettings::current().serverPublicKeyHex, SorvEcdhSettings::builtIn().serverPublicKeyHex);
  EXPECT_EQ(SorvTransportSettings::current().logServerBaseUrl, SorvTransportSettings::builtIn().logServerBaseUrl);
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
