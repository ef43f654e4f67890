// The program where it meets the user's machine: every setting of the table, every option and every
// folder it uses, given what does not read. Each time the program either goes on, having said what it
// uses instead (naming the setting and its value), or stops with status 2 and a sentence; never a
// signal, an abort or silence.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "login/sdk/SorvShareKey.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/device/BundleInfo.h"
#include "platform/fs/AppFolders.h"
#include "platform/settings/Settings.h"
#include "platform/urls/AppUrls.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using kuile::test::ProcessEnv;
using platform::SettingForm;
using platform::SettingRule;
using platform::WhenBad;
namespace fs = std::filesystem;

// What the program did with its input closed at once: it starts, settles and ends, or stops early.
struct Ended {
  std::optional<int> status;  // -1 for a signal; none when it did not end in time
  std::string output;         // standard output and error together
};

Ended run(const std::vector<std::string>& args, const ProcessEnv& env = {},
          const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  for (const std::string& a : {std::string("/bin/sh"), std::string("-c"), std::string("exec \"$0\" \"$@\" 2>&1"),
                               std::string(KUILE_PROGRAM), std::string("--engine"), std::string("headless")}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess app(argv, env);
  if (!app.started()) return {};
  app.closeInput();
  Ended r;
  r.status = app.wait(60s);
  // Everything it wrote before it ended.
  (void)app.waitForLine("\x01 never printed", 1s);
  r.output = app.output();
  return r;
}

// Neither a signal, a sanitizer's report, an exception that reached the top, nor a hang.
void expectAnOrderlyEnd(const Ended& r) {
  ASSERT_TRUE(r.status.has_value()) << "did not end\n" << r.output;
  EXPECT_NE(*r.status, -1) << "ended by a signal\n" << r.output;
  for (const char* crash : {"terminate called", "AddressSanitizer", "runtime error:", "Aborted"}) {
    EXPECT_EQ(r.output.find(crash), std::string::npos) << r.output;
  }
}

void expectStopsSaying(const Ended& r, const std::string& line) {
  expectAnOrderlyEnd(r);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find(line), std::string::npos) << "expected: " << line << "\n" << r.output;
  EXPECT_EQ(r.output.find("[engine]"), std::string::npos) << "the app started\n" << r.output;
}

void expectGoesOnSaying(const Ended& r, const std::vector<std::string>& lines) {
  expectAnOrderlyEnd(r);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[load] finished"), std::string::npos) << r.output;
  for (const auto& line : lines)
    EXPECT_NE(r.output.find(line), std::string::npos) << "expected: " << line << "\n" << r.output;
}

// A bad value and how a problem shows it; `refusedBy` names the code that uses the setting when
// the value has its form but that code refuses it.
struct Bad {
  std::string value, shown;
  std::string refusedBy = {};
};
Bad plain(const std::string& v) { return {v, "\"" + v + "\""}; }
// A password the program must never print, in an address of each form that takes one.
constexpr const char* kPassword = "pa55word";

// Values each form does not take: empty where empty is no unset, junk, out of range, a folder
// that is not there.
std::vector<Bad> badValuesOf(SettingForm form) {
  switch (form) {
    case SettingForm::Path: return {plain("")};
    case SettingForm::Folder: return {plain("/no/such/folder")};
    case SettingForm::Text:
      // C1 controls and a direction override, shown escaped: a terminal would take U+009B as the
      // start of a command.
      return {{"bad\x01text", "\"bad\\x01text\""},
              {std::string(300, 'a'), "\"" + std::string(120, 'a') + "\" (300 bytes in all)"},
              {"mobile\u0085\u202eevil\u009b31m", "\"mobile\\u0085\\u202eevil\\u009b31m\""}};
    case SettingForm::Token: return {plain("two words")};
    case SettingForm::Number32: return {plain("abc"), plain("0"), plain("4294967296")};
    case SettingForm::Port: return {plain("abc"), plain("0"), plain("70000")};
    // An IPv6 address without brackets, whose colons would read as a port's.
    case SettingForm::Host: return {plain("http://push.example"), plain("a b"), plain("::1")};
    case SettingForm::HostPort:
      return {plain("127.0.0.1"), plain("127.0.0.1:0"), plain("127.0.0.1:70000"), plain(":"),
              plain("garbage"),   plain("::1:8080"),    plain(":::8080"),         plain("1:2:3:8080")};
    case SettingForm::HttpOrigin:
      return {plain("ftp://h.example"),
              plain("http://h.example/path"),
              {std::string("http://u:") + kPassword + "@127.0.0.1:9", "\"http://***@127.0.0.1:9\""}};
    case SettingForm::HttpUrl:
      return {plain("not an address"),
              plain("ftp://h.example/x"),
              plain("http://[::1/r"),
              {std::string("http://u:") + kPassword + "@127.0.0.1:0/r", "\"http://***@127.0.0.1:0/r\""}};
    case SettingForm::Seconds: return {plain("abc"), plain("0")};
    case SettingForm::UncompressedPointHex: return {plain("04abc")};
    case SettingForm::CompressedPointHex: return {plain("04" + std::string(48, 'b'))};
    case SettingForm::ShareKeyHex: return {plain("xyz")};
    case SettingForm::SchemeName: return {plain("1abc")};
    case SettingForm::VersionText: return {plain("9.x")};
    case SettingForm::HardwareAddress: return {plain("not-an-address")};
    case SettingForm::CountryCode: return {plain("46a")};
    case SettingForm::NetworkCode: return {plain("1")};
    case SettingForm::Screen: return {plain("375x667")};
    case SettingForm::Idiom: return {plain("watch")};
  }
  return {};
}

// The key with its last digit changed: its form still, no longer a point of the curve.
std::string offCurve(std::string key) {
  key.back() = key.back() == '2' ? '3' : '2';
  return key;
}

// Values of the setting's form that the code using it refuses, from that code's own limits: a
// login host one byte longer than the library's server field, keys that are no point of its curve.
std::vector<Bad> refusedValuesOf(std::string_view name) {
  constexpr const char* kLibrary = "the login library";
  if (name == "KUILE_LOGIN_SERVER") {
    const std::string tooLong = std::string(sorvel::ServerHost::kMaxHostBytes + 1, 'h') + ".example:8000";
    return {{tooLong, "\"" + tooLong + "\"", kLibrary},
            {"login-test-server.staging.example.org:8000", "\"login-test-server.staging.example.org:8000\"", kLibrary}};
  }
  if (name == "KUILE_LOGIN_SERVER_KEY") {
    const std::string key = offCurve(sorvel::SorvEcdhSettings::builtIn().serverPublicKeyHex);
    EXPECT_FALSE(sorvel::SorvServerKeyAgrees(key));
    return {{key, "\"" + key + "\"", kLibrary}};
  }
  if (name == "KUILE_LOGIN_FALLBACK_PUBLIC_KEY") {
    const std::string key = "02" + std::string(48, '0');
    EXPECT_FALSE(sorvel::SorvCompressedPointHex(key));
    return {{key, "\"" + key + "\"", kLibrary}};
  }
  return {};
}

// A value of the partner's form, so that the setting's own value is what is wrong.
std::string goodValueOf(std::string_view name) {
  if (name == "KUILE_LOGIN_FALLBACK_PUBLIC_KEY") return sorvel::SorvEcdhSettings::builtIn().fallbackPublicKeyHex;
  if (name == "KUILE_LOGIN_FALLBACK_SHARE_KEY") return std::string(32, 'c');
  if (name == "KUILE_PUSH_ACCESS_ID") return "2100001234";
  if (name == "KUILE_PUSH_APP_KEY") return "AKEY1234";
  ADD_FAILURE() << "no good value for " << name;
  return {};
}

std::string shownSetting(const SettingRule& rule, const Bad& bad) {
  if (rule.secret)
    return std::string(rule.name) + " (a value of " + std::to_string(bad.value.size()) + " bytes, not shown)";
  return std::string(rule.name) + "=" + bad.shown;
}

class MachineBoundaryE2E : public ::testing::Test {
 protected:
  MachineBoundaryE2E() { peer_.serveFolder(KUILE_WWW); }
  // The pages from a loopback server, so that KUILE_RESOURCES counts (with a web folder its parent
  // stands in for it).
  std::vector<std::string> args() const {
    return {"--web",  peer_.url(""),         "--config",  std::string(KUILE_WWW) + "/config.xml",
            "--home", home_.home().string(), "--network", "off"};
  }
  void expectStops(const SettingRule& rule, const Bad& bad);
  kuile::test::TempHome home_;
  kuile::test::HttpPeer peer_;
};

// The line a problem starts with.
std::string lineOf(const SettingRule& rule, const Bad& bad) {
  if (bad.value.empty()) return std::string(rule.name) + " is set but empty";
  if (bad.refusedBy.empty()) return shownSetting(rule, bad) + " is not ";
  return shownSetting(rule, bad) + " is refused by " + bad.refusedBy;
}

// Each setting whose own value would send the user's data elsewhere stops the program, one bad value
// at a time, naming it and never a password in it.
void MachineBoundaryE2E::expectStops(const SettingRule& rule, const Bad& bad) {
  SCOPED_TRACE(std::string(rule.name) + " " + bad.shown);
  ProcessEnv env{{std::string(rule.name), bad.value}};
  if (!rule.together.empty()) env.emplace_back(std::string(rule.together), goodValueOf(rule.together));
  // --home would stand in for KUILE_HOME.
  auto given = args();
  if (rule.name == "KUILE_HOME") given.resize(given.size() - 4), given.push_back("--network"), given.push_back("off");
  const Ended r = run(given, env);
  expectStopsSaying(r, "kuile: " + lineOf(rule, bad));
  if (!bad.value.empty()) EXPECT_NE(r.output.find(", so kuile stops"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kPassword), std::string::npos) << "a password was shown\n" << r.output;
}

TEST_F(MachineBoundaryE2E, EveryStopSettingThatDoesNotReadStopsTheProgramNamingIt) {
  for (const SettingRule& rule : platform::kSettingRules) {
    if (rule.whenBad != WhenBad::Stop) continue;
    const auto bads = badValuesOf(rule.form);
    ASSERT_FALSE(bads.empty()) << rule.name;
    for (const Bad& bad : bads) expectStops(rule, bad);
  }
}

// Values of a setting's form that the code using it refuses (the login library's host field, keys
// that are no point of its curve) stop the program too, before anything is signed in with that
// code's own value.
TEST_F(MachineBoundaryE2E, EveryValueTheCodeUsingASettingRefusesStopsTheProgram) {
  std::size_t tried = 0;
  for (const SettingRule& rule : platform::kSettingRules) {
    for (const Bad& bad : refusedValuesOf(rule.name)) {
      ASSERT_EQ(rule.whenBad, WhenBad::Stop) << rule.name;
      expectStops(rule, bad);
      ++tried;
    }
  }
  EXPECT_GT(tried, 0u);
}

// The settings whose own value is harmless are all given bad at once, and the program goes on,
// naming each (never a secret, nor a control character raw). A setting read as a pair, given alone,
// says so.
TEST_F(MachineBoundaryE2E, EveryOtherSettingThatDoesNotReadIsNamedWithItsValue) {
  std::map<std::size_t, ProcessEnv> fallbackRuns;  // by the bad value's index
  std::map<std::size_t, std::vector<std::string>> fallbackLines;
  std::vector<std::string> secrets;
  for (const SettingRule& rule : platform::kSettingRules) {
    if (!rule.together.empty()) {
      SCOPED_TRACE(std::string(rule.name) + " alone");
      const Ended r = run(args(), {{std::string(rule.name), goodValueOf(rule.name)}});
      const std::string line = "kuile: " + std::string(rule.name) + " is set without " + std::string(rule.together);
      if (rule.whenBad == WhenBad::Stop) expectStopsSaying(r, line);
      else expectGoesOnSaying(r, {line});
    }
    if (rule.whenBad != WhenBad::Fallback) continue;
    const auto bads = badValuesOf(rule.form);
    ASSERT_FALSE(bads.empty()) << rule.name;
    for (std::size_t i = 0; i < bads.size(); ++i) {
      if (rule.secret) secrets.push_back(bads[i].value);
      fallbackRuns[i].emplace_back(std::string(rule.name), bads[i].value);
      fallbackLines[i].push_back("kuile: " + lineOf(rule, bads[i]));
    }
  }
  ASSERT_FALSE(fallbackRuns.empty());
  for (const auto& [index, env] : fallbackRuns) {
    SCOPED_TRACE("the fallback settings' bad values #" + std::to_string(index));
    const Ended r = run(args(), env);
    expectGoesOnSaying(r, fallbackLines[index]);
    for (const auto& secret : secrets) EXPECT_EQ(r.output.find(secret), std::string::npos) << "a secret was shown";
    for (const char* raw : {"\u0085", "\u202e", "\u009b"}) EXPECT_EQ(r.output.find(raw), std::string::npos) << r.output;
  }
}

// An option given a value it does not take ends the program, naming the option: a file or page that
// is not there included, not only a malformed word.
TEST_F(MachineBoundaryE2E, EveryOptionGivenWhatItDoesNotTakeStopsTheProgramNamingIt) {
  const fs::path file = home_.root() / "a-file";
  ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view("x")));
  const fs::path malformed = home_.root() / "malformed.xml";
  ASSERT_TRUE(platform::writeFileAtomically(malformed, std::string_view("<config><content src=\"x\"></config>")));
  const std::string home = home_.home().string();
  const std::string www = KUILE_WWW;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--web", www, "--home", home, "--config", malformed.string()},
       "kuile: --config: configuration file '" + malformed.string() + "' is not well-formed XML at offset "},
      {{"--web", "http://[bad", "--home", home}, "kuile: --web \"http://[bad\": not an address"},
      {{"--web", "http://exa mple/", "--home", home}, "kuile: --web \"http://exa mple/\": not an address"},
      {{"--web", "://", "--home", home}, "kuile: --web \"://\": not an address"},
      {{"--web",
        "http://ex\xff"
        "ample/",
        "--home", home},
       "kuile: --web \"http://ex\\xffample/\": not an address"},
      {{"--web", www, "--home", home, "--config", (home_.root() / "missing.xml").string()},
       "kuile: --config names no configuration file it can read: " + (home_.root() / "missing.xml").string() +
           " (No such file or directory)"},
      {{"--web", www, "--home", home, "--config", home_.root().string()},
       "kuile: --config names no configuration file it can read: " + home_.root().string() + " (it is not a file)"},
      {{"--web", www, "--home", home, "--start-page", "nosuch.html"},
       "kuile: --start-page nosuch.html: no such page in the web folder " + www},
      {{"--web", www, "--home", home, "--start-page", "../README.md"},
       "kuile: --start-page ../README.md: no such page in the web folder " + www},
      {{"--web", www, "--home", home, "--start-page", "http://bad host/"},
       "kuile: --start-page http://bad host/: not an address"},
      {{"--web", (home_.root() / "no-such-folder").string(), "--home", home}, "kuile: no web folder at"},
      {{"--web", file.string(), "--home", home}, "kuile: no web folder at"},
      {{"--web", www, "--home", home, "--wait", "soon"}, "kuile: --wait takes a number of seconds (0 to 86400)"},
      {{"--web", www, "--home", home, "--wait", "86401"}, "kuile: --wait takes a number of seconds (0 to 86400)"},
      {{"--web", www, "--home", home, "--wait", "-1"}, "kuile: --wait takes a number of seconds (0 to 86400)"},
      {{"--web", www, "--home", home, "--engine"}, "kuile: --engine needs a value"},
      {{"--web", www, "--home", home, "--web", ""}, "kuile: --web was given an empty value"},
      {{"--web", www, "--home", home, "--verbose"}, "kuile: unknown option --verbose"},
      // What a refusal shows of an option is escaped and has no password.
      {{"--web", www, "--home", home, "--verbose\u009b2J\u202e"}, "kuile: unknown option --verbose\\u009b2J\\u202e"},
      {{"--web", www, "--home", home, "--start-page", std::string("http://u:") + kPassword + "@bad host/"},
       "kuile: --start-page http://***@bad host/: not an address"},
      {{"--web", www, "--home", (file / "home\u0085").string()},
       "kuile: the home folder " + file.string() + "/home\\u0085 cannot be made: " + file.string() +
           " is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const Ended r = run(c.args);
    expectStopsSaying(r, c.says);
    EXPECT_EQ(r.output.find(kPassword), std::string::npos) << r.output;
    for (const char* raw : {"\u0085", "\u202e", "\u009b"}) EXPECT_EQ(r.output.find(raw), std::string::npos) << r.output;
  }
  // A page of the web folder with a query or a fragment is a page of the web folder. (The network on:
  // off, the error page stands in for the start page; the usage reports go to a closed port.)
  kuile::test::ClosedPort reports("127.0.0.1", 0);
  expectGoesOnSaying(run({"--web", www, "--home", home, "--network", "on", "--start-page", "index.html?from=test#top"},
                         {{"KUILE_ANALYTICS_REPORT_URL", "http://127.0.0.1:" + std::to_string(reports.port()) + "/"}}),
                     {"[load] finished file://" + www + "/index.html?from=test#top"});
}

// The folders the app keeps its state in, missing, a file in their place or impossible to make:
// missing ones are made; the others stop the program, naming the folder and the system's reason.
TEST_F(MachineBoundaryE2E, EachFolderMissingOrAFileInItsPlace) {
  const fs::path root = home_.root();
  const fs::path file = root / "a-file";
  ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view("x")));
  const std::string www = KUILE_WWW;
  const auto env = kuile::test::findProgram("env");
  ASSERT_TRUE(env);
  // With no HOME or XDG_DATA_HOME the state goes to the temporary folder.
  auto withoutHome = [&](const std::string& tmpdir) {
    return std::vector<std::string>{*env, "-u",         "HOME", "-u",           "XDG_DATA_HOME",
                                    "-u", "KUILE_HOME", "-u",   "KUILE_SHARED", "TMPDIR=" + tmpdir};
  };
  struct Case {
    std::string what;
    std::vector<std::string> args;
    ProcessEnv env;
    std::vector<std::string> prefix;
    std::string says;  // empty: the app goes on
  } cases[] = {
      {"home missing", {"--home", (root / "new" / "home").string()}, {}, {}, ""},
      {"home a file",
       {"--home", file.string()},
       {},
       {},
       "kuile: the home folder " + file.string() + " is not a folder"},
      {"home in a file",
       {"--home", (file / "home").string()},
       {},
       {},
       "kuile: the home folder " + (file / "home").string() + " cannot be made: " + file.string() + " is not a folder"},
      {"home in the kernel's folders",
       {"--home", "/proc/kuile-home"},
       {},
       {},
       "kuile: the home folder /proc/kuile-home cannot be made: /proc is in the kernel's proc file system"},
      {"shared missing",
       {"--home", home_.home().string()},
       {{"KUILE_SHARED", (root / "new" / "shared").string()}},
       {},
       ""},
      {"shared a file",
       {"--home", home_.home().string()},
       {{"KUILE_SHARED", file.string()}},
       {},
       "kuile: the shared folder " + file.string() + " is not a folder"},
      {"temporary folder holding the state", {}, {}, withoutHome((root / "tmp").string()), ""},
      {"temporary folder missing",
       {},
       {},
       withoutHome((root / "no-tmp").string()),
       "kuile: the temporary folder " + (root / "no-tmp").string() +
           " (TMPDIR) cannot hold the app's state: No such file or directory; with XDG_DATA_HOME and HOME unset"},
      {"temporary folder a file",
       {},
       {},
       withoutHome(file.string()),
       "kuile: the temporary folder " + file.string() + " (TMPDIR) cannot hold the app's state: it is not a folder"},
  };
  ASSERT_TRUE(fs::create_directory(root / "tmp"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--web", www, "--network", "off"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ended r = run(args, c.env, c.prefix);
    if (c.says.empty()) expectGoesOnSaying(r, {});
    else expectStopsSaying(r, c.says);
  }
  EXPECT_EQ(kuile::test::modeOf(root / "new" / "home"), 0700u);
  EXPECT_EQ(kuile::test::modeOf(root / "new" / "shared"), 0700u);
  EXPECT_EQ(kuile::test::modeOf(root / "tmp" / "kuile" / "home"), 0700u);

  // The inbox other apps open this one through, a file in its place: the app says it cannot be
  // opened so, and goes on.
  const fs::path inboxes = platform::AppUrls::folder() / "Inbox";
  ASSERT_TRUE(platform::ensureDirectory(inboxes));
  const Ended first = run({"--web", www, "--network", "off", "--home", home_.home().string()});
  expectGoesOnSaying(first, {});
  std::error_code ec;
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(inboxes, ec)) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u);
  fs::remove_all(made[0]);
  ASSERT_TRUE(platform::writeFileAtomically(made[0], std::string_view("x")));
  expectGoesOnSaying(run({"--web", www, "--network", "off", "--home", home_.home().string()}),
                     {"app URLs: cannot make the inbox " + made[0].string() +
                      " (it is not a folder); other apps cannot open this one"});
}

// Read-only folders, as a read-only mount makes them (permission bits do not stop root): the
// program stops naming the folder and the system's reason, but for the web folder, which it only
// reads.
TEST_F(MachineBoundaryE2E, EachFolderReadOnly) {
  const auto unshare = kuile::test::findProgram("unshare");
  const fs::path ro = home_.root() / "ro";
  ASSERT_TRUE(fs::create_directories(ro / "home") && fs::create_directories(ro / "shared"));
  ASSERT_TRUE(fs::create_directories(ro / "tmp") && fs::create_directories(ro / "www"));
  for (const char* page : {"index.html", "error.html", "bridge.js", "config.xml"}) {
    fs::copy_file(fs::path(KUILE_WWW) / page, ro / "www" / page);
  }
  // A mount namespace of the program's own, with a folder (`ro`) mounted read-only over itself.
  auto readOnlyOver = [&](const fs::path& folder) {
    return std::vector<std::string>{unshare.value_or("unshare"),
                                    "-rm",
                                    "/bin/sh",
                                    "-c",
                                    "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                                    folder.string()};
  };
  const std::vector<std::string> readOnly = readOnlyOver(ro);
  auto probe = readOnly;
  probe.push_back("/bin/true");
  if (!unshare || kuile::test::runProcess(probe) != 0) {
    GTEST_SKIP() << "no mount namespace of our own here to make a folder read-only";
  }
  const auto env = kuile::test::findProgram("env");
  ASSERT_TRUE(env);
  const std::string www = KUILE_WWW;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    ProcessEnv env;
    std::string says;
  } cases[] = {
      {"home",
       {"--home", (ro / "home").string()},
       {},
       "kuile: the home folder " + (ro / "home").string() + " is not writable: Read-only file system"},
      {"home to make",
       {"--home", (ro / "home" / "sub").string()},
       {},
       "kuile: the home folder " + (ro / "home" / "sub").string() + " cannot be made: Read-only file system"},
      {"shared",
       {"--home", home_.home().string()},
       {{"KUILE_SHARED", (ro / "shared").string()}},
       "kuile: the shared folder " + (ro / "shared").string() + " is not writable: Read-only file system"},
      {"web", {"--home", home_.home().string(), "--web", (ro / "www").string()}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--web", www, "--network", "off"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ended r = run(args, c.env, readOnly);
    if (c.says.empty()) expectGoesOnSaying(r, {});
    else expectStopsSaying(r, c.says);
  }
  // The temporary folder holding the state.
  auto prefix = readOnly;
  for (const std::string& a : {*env, std::string("-u"), std::string("HOME"), std::string("-u"),
                               std::string("XDG_DATA_HOME"), std::string("-u"), std::string("KUILE_HOME"),
                               std::string("-u"), std::string("KUILE_SHARED"), "TMPDIR=" + (ro / "tmp").string()}) {
    prefix.push_back(a);
  }
  expectStopsSaying(run({"--web", www, "--network", "off"}, {}, prefix),
                    "kuile: the home folder " + (ro / "tmp" / "kuile" / "home").string() +
                        " cannot be made: " + (ro / "tmp" / "kuile").string() + ": Read-only file system");

  // The inbox other apps open this one through, in a read-only folder or read-only itself: the app
  // says it cannot be opened so, naming the inbox and the reason, and goes on.
  const fs::path inboxes = platform::AppUrls::folder() / "Inbox";
  const fs::path inbox = inboxes / *platform::BundleInfo::defaults().identifier;
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "the inbox read-only" : "its folder read-only");
    std::error_code ec;
    fs::remove_all(inbox, ec);
    ASSERT_TRUE(platform::ensureDirectory(made ? inbox : inboxes));
    expectGoesOnSaying(run({"--web", www, "--network", "off", "--home", home_.home().string()}, {},
                           readOnlyOver(made ? inbox : inboxes)),
                       {"app URLs: cannot " + std::string(made ? "write into" : "make") + " the inbox " +
                        inbox.string() + " (Read-only file system); other apps cannot open this one"});
  }
}

// The home and the shared folder removed while the app runs, with the folder that holds them or
// without: the app says so once and goes on (made again, or writing nothing more there).
TEST_F(MachineBoundaryE2E, EachFolderRemovedWhileTheAppRuns) {
  for (const bool withParent : {false, true}) {
    SCOPED_TRACE(withParent ? "with the folder holding them" : "alone");
    const fs::path root = home_.root() / (withParent ? "gone-all" : "gone");
    const fs::path home = root / "home", shared = root / "shared";
    ChildProcess app({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM, "--engine", "headless", "--web",
                      KUILE_WWW, "--network", "off", "--home", home.string()},
                     {{"KUILE_SHARED", shared.string()}});
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();
    // Moved out of the way in one step, then removed: the app may be writing there meanwhile.
    int n = 0;
    for (const fs::path& gone : withParent ? std::vector<fs::path>{root} : std::vector<fs::path>{home, shared}) {
      const fs::path away = home_.root() / ("removed-" + std::to_string(n++) + (withParent ? "-all" : ""));
      fs::rename(gone, away);
      std::error_code ec;
      for (int tries = 0; tries < 100 && fs::remove_all(away, ec) == static_cast<std::uintmax_t>(-1); ++tries) {
      }
    }
    // Work that writes to both: a sign-in's tickets and report, the app leaving the screen.
    ASSERT_TRUE(app.writeLine(R"(call Auth login ["10001","pw"])"));
    ASSERT_TRUE(app.writeLine("background"));
    for (const fs::path& folder : {home, shared}) {
      const std::string said = "the folder " + folder.string() + " was removed while the app ran; " +
                               (withParent ? "the folder that held it went too" : "it is made again");
      EXPECT_TRUE(app.output().find(said) != std::string::npos || app.waitForLine(said, 60s)) << app.output();
    }
    app.closeInput();
    const auto status = app.wait(60s);
    EXPECT_EQ(status, 0) << app.output();
    for (const char* crash : {"terminate called", "AddressSanitizer", "runtime error:"}) {
      EXPECT_EQ(app.output().find(crash), std::string::npos) << app.output();
    }
    EXPECT_EQ(fs::exists(home), !withParent);
  }
}

// The web folder removed while the app runs: the next load names the page it cannot find and shows
// a blank page; the app goes on and ends as asked.
TEST_F(MachineBoundaryE2E, TheWebFolderRemovedWhileTheAppRuns) {
  const fs::path web = home_.root() / "www";
  ASSERT_TRUE(fs::create_directory(web));
  for (const char* page : {"index.html", "error.html", "bridge.js", "config.xml"}) {
    fs::copy_file(fs::path(KUILE_WWW) / page, web / page);
  }
  ChildProcess app({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM, "--engine", "headless", "--web",
                    web.string(), "--network", "off", "--home", home_.home().string()});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();
  fs::remove_all(web);
  ASSERT_TRUE(app.writeLine("call App loadUrl"));
  EXPECT_TRUE(app.waitForLine("ERROR: Start Page at 'www/error.html' was not found.", 60s)) << app.output();
  EXPECT_TRUE(app.waitForLine("[load] finished about:blank", 60s)) << app.output();
  app.closeInput();
  EXPECT_EQ(app.wait(60s), 0) << app.output();
}

// A folder of the test's own that another user may enter: the test folders are closed to every user
// but root. Removed, with what is in it, when the test ends.
class SharedWithAnotherUser {
 public:
  explicit SharedWithAnotherUser(uid_t user) {
    std::string name = "/tmp/kuile-another-user-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return;
    root_ = name;
    ::chmod(root_.c_str(), 0711);
    own_ = root_ / "own";
    fs::create_directory(own_);
    ::chown(own_.c_str(), user, user);
    ::chmod(own_.c_str(), 0700);
  }
  ~SharedWithAnotherUser() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // A folder the user owns, inside it; empty when none could be made.
  const fs::path& own() const { return own_; }

 private:
  fs::path root_, own_;
};

// The web folder closed to the app, as it is to a user it does not belong to (the tests run as root,
// whom no permission stops: the app runs here as another user, in folders it owns): named at the
// start with the system's reason, and named so by the next load when it is closed while the app runs.
TEST_F(MachineBoundaryE2E, AWebFolderClosedToTheAppIsNamedWithTheSystemsReason) {
  constexpr uid_t kNobody = 65534;
  const auto setpriv = kuile::test::findProgram("setpriv");
  if (::geteuid() != 0 || !setpriv) GTEST_SKIP() << "the app cannot run as another user here (needs root and setpriv)";
  const std::vector<std::string> asNobody = {*setpriv, "--reuid=" + std::to_string(kNobody),
                                             "--regid=" + std::to_string(kNobody), "--clear-groups"};
  auto probe = asNobody;
  probe.insert(probe.end(), {KUILE_PROGRAM, "--help"});
  std::string usage;
  if (kuile::test::runProcess(probe, &usage) != 0) {
    GTEST_SKIP() << "the program's folder is closed to other users here, so it cannot run as one";
  }
  SharedWithAnotherUser folder(kNobody);
  ASSERT_FALSE(folder.own().empty());
  const fs::path www = folder.own() / "www";
  ASSERT_TRUE(fs::create_directory(www));
  for (const char* page : {"index.html", "error.html", "bridge.js", "config.xml"}) {
    fs::copy_file(fs::path(KUILE_WWW) / page, www / page);
    ASSERT_EQ(::chown((www / page).c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(www.c_str(), kNobody, kNobody), 0);
  auto start = [&] {
    auto argv = asNobody;
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM, "--engine", "headless", "--web",
                             www.string(), "--home", (folder.own() / "home").string(), "--network", "off"});
    return std::make_unique<ChildProcess>(
        argv, ProcessEnv{{"KUILE_SHARED", (folder.own() / "shared").string()}, {"TMPDIR", folder.own().string()}});
  };

  ASSERT_EQ(::chmod(www.c_str(), 0), 0);
  {
    auto app = start();
    ASSERT_TRUE(app->started());
    app->closeInput();
    EXPECT_EQ(app->wait(60s), 2) << app->output();
    EXPECT_TRUE(app->waitForLine(
        "kuile: --web " + www.string() + ": the page index.html cannot be read: Permission denied", 1s))
        << app->output();
  }
  ASSERT_EQ(::chmod(www.c_str(), 0700), 0);
  auto app = start();
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(app->waitForLine("[load] finished", 60s)) << app->output();
  ASSERT_EQ(::chmod(www.c_str(), 0), 0);
  ASSERT_TRUE(app->writeLine("call App loadUrl"));
  EXPECT_TRUE(app->waitForLine("ERROR: Start Page at 'www/error.html' cannot be read: Permission denied.", 60s))
      << app->output();
  app->closeInput();
  EXPECT_EQ(app->wait(60s), 0) << app->output();
}

}  // namespace
