// The settings' one rule: a value is taken when it has its setting's form, and a value that does not
// read is named once, with the value (never a secret's) and what is used instead, or stops the app.

#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;
using kuile::test::ScopedEnv;

// Every setting of the table starts unset here.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    for (const SettingRule& rule : kSettingRules) env_.unset(std::string(rule.name));
  }
  ScopedEnv env_;
};

TEST(SettingForms, EachFormTakesItsValuesAndNoOthers) {
  kuile::test::TempHome home;
  const std::string folder = home.root().string();
  const std::string file = (home.root() / "a-file").string();
  ASSERT_TRUE(std::ofstream(file) << "x");
  struct Case {
    SettingForm form;
    std::vector<std::string> good, bad;
  } cases[] = {
      {SettingForm::Path, {"/x", "rel/x"}, {""}},
      {SettingForm::Folder, {folder}, {"", file, folder + "/missing"}},
      // C1 controls (U+0085, U+009B), direction marks and overrides (U+200F, U+202E, U+2066), line
      // separators (U+2028): each steers the terminal or the line it is shown on.
      {SettingForm::Text,
       {"iPhone5,2", "中国联通", "Ünïcödé ‐ ok", std::string(256, 'a')},
       {"a\x01", "a\x7f", "\xff", std::string(257, 'a'), "a\u0085b", "a\u009b31m", "a\u200fb", "a\u202eb", "a\u2066b",
        "a\u2028b"}},
      {SettingForm::Token, {"K7Q2M9X4B1ZP", "a-b_c.d~"}, {"", "a b", "键", "a\t", std::string(257, 'a')}},
      {SettingForm::Number32,
       {"1", "1600001173", "4294967295"},
       {"0", "4294967296", "-1", "+1", " 1", "1 ", "abc", "0x10", ""}},
      {SettingForm::Port, {"1", "443", "65535"}, {"0", "65536", "-1", "80 ", "8x", "99999", ""}},
      // An IPv6 address only in brackets: bare, its colons would read as a port's. A name that ends in
      // a number is an IPv4 address or nothing.
      {SettingForm::Host,
       {"push.example.net", "127.0.0.1", "[::1]", "[2001:db8::2]", "a_b", "x1.example"},
       {"", "-a", ".a", "a..b", "a b", "http://a", "a/b", "a:80", "a@b", "::1", "[::1", "[::g]", "[]", "[127.0.0.1]",
        "1.2.3", "300.1.1.1", std::string(64, 'a') + ".example"}},
      {SettingForm::HostPort,
       {"127.0.0.1:8000", "login.example:1", "[::1]:443", "[2001:db8::2]:8080"},
       {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", ":", ":80", "garbage", "host:", "a b:80", "http://h:80",
        "::1:8080", ":::8080", "1:2:3:8080", "[::1]", "[::1]8080", "[::1]:", "[::1]:0", "u:p@h.example:80"}},
      {SettingForm::HttpOrigin,
       {"http://h.test", "https://h.test:8443", "http://127.0.0.1:9/", "http://[::1]:8080"},
       {"h.test", "ftp://h.test", "http://", "http://h.test/path", "http://h.test?x", "http://u@h.test",
        "http://u:pa55word@127.0.0.1:9", "http://h.test:0", "http://::1:8080"}},
      {SettingForm::HttpUrl,
       {"http://h.test/report", "https://h.test:1/a?b=c", "http://[::1]:8080/r", "http://u:pw@h.test/r"},
       {"h.test/report", "file:///x", "http://", "http:// h", "javascript:x", "http://h.test:99999/",
        "http://h.test:0/", "http://[::1/r", "http://h.test/\u202e", "http://h.test/\xff"}},
      {SettingForm::Seconds,
       {"30", "0.5", "86400"},
       {"0", "-1", "abc", "1e3", "inf", "nan", "86401", " 3", "3.", ".5"}},
      {SettingForm::UncompressedPointHex,
       {"04" + std::string(96, 'a')},
       {"02" + std::string(96, 'a'), std::string(98, 'g')}},
      {SettingForm::CompressedPointHex,
       {"02" + std::string(48, 'B'), "03" + std::string(48, '0')},
       {"04" + std::string(48, 'b')}},
      {SettingForm::ShareKeyHex, {std::string(32, 'c')}, {std::string(34, 'c'), std::string(32, 'x')}},
      {SettingForm::SchemeName, {"lm5c2e8a71d09f34b6", "a+b-c.d"}, {"1abc", "a b", "a:b", "a/b", std::string(65, 'a')}},
      {SettingForm::VersionText, {"9.0", "10.3.1", "7"}, {"9.x", "9.", ".9", "9..0", ""}},
      {SettingForm::HardwareAddress,
       {"a0:b1:c2:d3:e4:f5", "A0-B1-C2-D3-E4-F5", "a0b1c2d3e4f5"},
       {"not-an-address", "a0:b1"}},
      {SettingForm::CountryCode, {"460"}, {"46", "46a", "4600"}},
      {SettingForm::NetworkCode, {"01", "001"}, {"1", "0001", "0a"}},
      {SettingForm::Screen, {"375x667@2", "768.5x1024@1.5"}, {"375x667", "0x1@1", "1x1@11", "x@", "-1x2@1", "1e3x2@1"}},
      {SettingForm::Idiom, {"pad", "phone"}, {"watch", "Pad", ""}},
  };
  std::set<SettingForm> tried;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(describeForm(c.form)));
    tried.insert(c.form);
    for (const auto& v : c.good) EXPECT_TRUE(hasForm(c.form, v)) << v;
    for (const auto& v : c.bad) EXPECT_FALSE(hasForm(c.form, v)) << v;
  }
  for (const SettingRule& rule : kSettingRules) EXPECT_TRUE(tried.count(rule.form)) << rule.name;
}

TEST_F(SettingsTest, AValueIsTakenOnlyWhenItReads) {
  EXPECT_EQ(setting("KUILE_PUSH_PORT"), std::nullopt);
  env_.set("KUILE_PUSH_PORT", "");
  EXPECT_EQ(setting("KUILE_PUSH_PORT"), std::nullopt);  // empty counts as unset
  EXPECT_TRUE(settingProblems().empty());
  env_.set("KUILE_PUSH_PORT", "abc");
  EXPECT_EQ(setting("KUILE_PUSH_PORT"), std::nullopt);
  env_.set("KUILE_PUSH_PORT", "5222");
  EXPECT_EQ(setting("KUILE_PUSH_PORT"), "5222");
  EXPECT_EQ(portSetting("KUILE_PUSH_PORT"), 5222);
  env_.set("KUILE_PUSH_TIMEOUT", "2.5");
  EXPECT_EQ(secondsSetting("KUILE_PUSH_TIMEOUT"), 2.5);
  EXPECT_TRUE(settingProblems().empty());
}

TEST_F(SettingsTest, APairReadsOnlyWhole) {
  env_.set("KUILE_PUSH_ACCESS_ID", "2100001234");
  EXPECT_EQ(number32Setting("KUILE_PUSH_ACCESS_ID"), std::nullopt);
  auto problems = settingProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].sentence,
            "KUILE_PUSH_ACCESS_ID is set without KUILE_PUSH_APP_KEY; the push client is not started");
  EXPECT_FALSE(problems[0].stops);

  // The partner that does not read says so itself, and takes the other with it.
  env_.set("KUILE_PUSH_APP_KEY", "a key");
  EXPECT_EQ(number32Setting("KUILE_PUSH_ACCESS_ID"), std::nullopt);
  problems = settingProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].name, "KUILE_PUSH_APP_KEY");

  env_.set("KUILE_PUSH_APP_KEY", "AKEY1234");
  EXPECT_EQ(number32Setting("KUILE_PUSH_ACCESS_ID"), 2100001234u);
  EXPECT_EQ(setting("KUILE_PUSH_APP_KEY"), "AKEY1234");
  EXPECT_TRUE(settingProblems().empty());

  env_.unset("KUILE_PUSH_ACCESS_ID");
  env_.unset("KUILE_PUSH_APP_KEY");
  env_.set("KUILE_LOGIN_FALLBACK_SHARE_KEY", std::string(32, 'c'));
  problems = settingProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].stops);
  EXPECT_EQ(problems[0].sentence,
            "KUILE_LOGIN_FALLBACK_SHARE_KEY is set without KUILE_LOGIN_FALLBACK_PUBLIC_KEY; without it sign-ins "
            "would use the login library's built-in fallback keys, so kuile stops");
}

// What a person reads: the name, the value as it was given (escaped where it is no text, never a
// secret's), what it should have been and what happens instead.
TEST_F(SettingsTest, AProblemNamesTheSettingItsValueAndWhatFollows) {
  env_.set("KUILE_LOGIN_SERVER", "127.0.0.1");
  env_.set("KUILE_PUSH_TIMEOUT", "abc");
  env_.set("KUILE_DEVICE_MACHINE", "bad\x01text\xff");
  env_.set("KUILE_CHAT_APP_SECRET", "s3cr3t value");
  env_.set("KUILE_HOME", "");
  const auto problems = settingProblems();
  ASSERT_EQ(problems.size(), 5u);
  const std::pair<std::string, bool> expected[] = {
      {"KUILE_HOME is set but empty; unset it for the default folder, or name one", true},
      {"KUILE_LOGIN_SERVER=\"127.0.0.1\" is not host:port (a port from 1 to 65535; an IPv6 host in brackets, as "
       "[::1]:8080); without it sign-ins would go to the login library's own servers, so kuile stops",
       true},
      {"KUILE_PUSH_TIMEOUT=\"abc\" is not a number of seconds above 0, at most 86400; the push client's own 30 "
       "seconds are used",
       false},
      {"KUILE_CHAT_APP_SECRET (a value of 12 bytes, not shown) is not 1 to 256 visible ASCII characters; the "
       "built-in chat app secret is used",
       false},
      {"KUILE_DEVICE_MACHINE=\"bad\\x01text\\xff\" is not text of at most 256 bytes without control characters; "
       "the machine name of the device's kind is used",
       false},
  };
  for (std::size_t i = 0; i < problems.size(); ++i) {
    EXPECT_EQ(problems[i].sentence, expected[i].first);
    EXPECT_EQ(problems[i].stops, expected[i].second) << problems[i].name;
  }
  // A setting the program does not read this time is not named.
  env_.unset("KUILE_HOME");
  env_.set("KUILE_RESOURCES", "/no/such/folder");
  const std::string_view notUsed[] = {"KUILE_RESOURCES"};
  EXPECT_EQ(settingProblems(notUsed).size(), 4u);
  EXPECT_EQ(settingProblems().size(), 5u);
}

TEST(SettingValues, AreQuotedEscapedAndCut) {
  EXPECT_EQ(quotedSettingValue("中国 x"), "\"中国 x\"");
  EXPECT_EQ(quotedSettingValue("a\"b\\c\n"), "\"a\\x22b\\x5cc\\x0a\"");
  EXPECT_EQ(quotedSettingValue("\xe4\xb8"), "\"\\xe4\\xb8\"");  // a character cut short
  EXPECT_EQ(quotedSettingValue(std::string(130, 'a')), "\"" + std::string(120, 'a') + "\" (130 bytes in all)");
  // What a terminal would take as a command or a turn of the line is escaped, not printed.
  EXPECT_EQ(quotedSettingValue("a\u009b31mb\u0085c\u202ed\u2066e\u200ff"),
            "\"a\\u009b31mb\\u0085c\\u202ed\\u2066e\\u200ff\"");
  // The user part of an address is masked, also where the cut would have split it.
  EXPECT_EQ(quotedSettingValue("http://u:pa55word@127.0.0.1:9/r"), "\"http://***@127.0.0.1:9/r\"");
  EXPECT_EQ(quotedSettingValue("https://:pw@[::1]/a@b"), "\"https://***@[::1]/a@b\"");
  const std::string longUser = "http://" + std::string(150, 'u') + ":secret@h.test/";
  EXPECT_EQ(quotedSettingValue(longUser), "\"http://***@h.test/\"");
}

// A refusal shows neither a password in an address (a form or a host's user part) nor a control
// character raw, and says what the value should be: an IPv6 host in brackets.
TEST_F(SettingsTest, AProblemShowsNoPasswordAndNoControlCharacter) {
  env_.set("KUILE_OPENPLATFORM_API_HOST", "http://u:pa55word@127.0.0.1:9");
  env_.set("KUILE_ANALYTICS_REPORT_URL", "http://u:pa55word@127.0.0.1:0/r");
  env_.set("KUILE_LOGIN_SERVER", "u:pa55word@127.0.0.1:8000");
  env_.set("KUILE_DEVICE_CARRIER_NAME", "carrier\u0085\u202eevil\u009b");
  const auto problems = settingProblems();
  ASSERT_EQ(problems.size(), 4u);
  for (const auto& p : problems) {
    EXPECT_EQ(p.sentence.find("pa55word"), std::string::npos) << p.sentence;
    for (const char* raw : {"\u0085", "\u202e", "\u009b"})
      EXPECT_EQ(p.sentence.find(raw), std::string::npos) << p.sentence;
  }
  EXPECT_EQ(
      problems[0].sentence,
      "KUILE_LOGIN_SERVER=\"***@127.0.0.1:8000\" is not host:port (a port from 1 to 65535; an IPv6 host in "
      "brackets, as [::1]:8080); without it sign-ins would go to the login library's own servers, so kuile stops");
  EXPECT_NE(problems[1].sentence.find("KUILE_ANALYTICS_REPORT_URL=\"http://***@127.0.0.1:0/r\" is not"),
            std::string::npos);
  EXPECT_NE(problems[2].sentence.find("KUILE_OPENPLATFORM_API_HOST=\"http://***@127.0.0.1:9\" is not"),
            std::string::npos);
  EXPECT_EQ(problems[3].sentence,
            "KUILE_DEVICE_CARRIER_NAME=\"carrier\\u0085\\u202eevil\\u009b\" is not text of at most 256 bytes "
            "without control characters; the carrier has no name");
  EXPECT_EQ(setting("KUILE_DEVICE_CARRIER_NAME"), std::nullopt);

  // The code that uses a value of its form may still refuse it: named in the same shape, by whom and why.
  env_.set("KUILE_LOGIN_SERVER", "h.example:8000");
  EXPECT_EQ(refusedSetting("KUILE_LOGIN_SERVER", "the login library", "its host is too long").sentence,
            "KUILE_LOGIN_SERVER=\"h.example:8000\" is refused by the login library: its host is too long; without it "
            "sign-ins would go to the login library's own servers, so kuile stops");
  env_.set("KUILE_LOGIN_FALLBACK_SHARE_KEY", std::string(32, 'c'));
  const auto secret = refusedSetting("KUILE_LOGIN_FALLBACK_SHARE_KEY", "the login library", "why");
  EXPECT_TRUE(secret.stops);
  EXPECT_EQ(secret.sentence.find("cccc"), std::string::npos) << secret.sentence;
}

// The table is the one list: names are unique, and a setting read as a pair names a partner that
// names it back. (scripts/check-docs holds each reader to the file the table names.)
TEST(SettingsTable, IsConsistent) {
  std::set<std::string_view> names;
  for (const SettingRule& rule : kSettingRules) {
    SCOPED_TRACE(std::string(rule.name));
    EXPECT_TRUE(names.insert(rule.name).second);
    EXPECT_TRUE(rule.name.starts_with("KUILE_"));
    EXPECT_FALSE(rule.instead.empty());
    if (!rule.together.empty()) {
      const auto partner = std::find_if(std::begin(kSettingRules), std::end(kSettingRules),
                                        [&](const SettingRule& r) { return r.name == rule.together; });
      ASSERT_NE(partner, std::end(kSettingRules));
      EXPECT_EQ(partner->together, rule.name);
      EXPECT_EQ(partner->whenBad, rule.whenBad);
    }
  }
}

}  // namespace
