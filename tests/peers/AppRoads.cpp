/*
 * Runs the app against local peers and records what it does on the network. The constructor
 * prepares the login server, the site and optionally the collector, gives each network setting a
 * loopback value unless one is already there, and notes the allowed hosts and ports. record()
 * starts the messenger first, then the app under strace, feeds it the console script and gathers
 * output, lookups and system calls. roadsMissing() reads such output and tells which steps left no
 * sign.
 */
#include "tests/peers/AppRoads.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <thread>

#include "platform/json/Json.h"
#include "platform/settings/Settings.h"
#include "tests/peers/SlowLookup.h"
#include "tests/peers/login_server/SignInScript.h"

namespace kuile::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used both for the sign-in script on the server and for the app's KUILE_LOGIN_APP_ID, so the two
// sides agree.
constexpr uint32_t kAppId = 2000000004;

// A 2x2 PNG written out by hand: the share's picture, fetched from the site.
const uint8_t kPictureBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x12, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38, 0xa1, 0xa1, 0xa1, 0x71, 0x42, 0x83, 0x01, 0x42, 0x01, 0x00, 0x1f, 0xee,
    0x04, 0x61, 0x1d, 0xbd, 0x4a, 0x24, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

// Removes what an earlier run of the same name left, so that no state carries over; the error code
// keeps a failed removal from throwing. Only the root and the temporary folder are created, open
// to their owner alone. The home and shared folders are just named here.
AppRunFolders AppRunFolders::makeUnder(const fs::path& parent, const std::string& name) {
  AppRunFolders run;
  run.root = parent / name;
  std::error_code ec;
  fs::remove_all(run.root, ec);
  ::mkdir(run.root.c_str(), 0700);
  run.home = run.root / "home";
  run.shared = run.root / "shared";
  run.tmp = run.root / "tmp";
  run.messengerHome = run.root / "messenger-home";
  // The temporary folder is the machine's: there before any program runs.
  ::mkdir(run.tmp.c_str(), 0700);
  return run;
}

AppRoads::AppRoads(Options options) : options_(std::move(options)), server_(LoginServerPeer::forTheApp()) {
  site_.serveFolder(options_.web);
  site_.serve("/share.png",
              HttpReply::ok(std::string(std::begin(kPictureBytes), std::end(kPictureBytes)), "image/png"));
  auto account = LoginTestAccount::withPassword(40004, kPassword);
  // The same constant is sent by signIn() in its checkCode line, so the scripted answer fits the
  // challenge.
  account.pictureCode = kPictureCode;
  server_.addAccount(account);
  installSignInScript(server_, {kAppId, "lskey-of-40004", true, false});

  // The login server's own settings, and the collector's address when it takes the reports.
  ProcessEnv given = server_.appEnv();
  // Has to come before the loop over the rules, which keeps a value it finds in `given` and makes
  // up a closed port for a setting without one.
  if (options_.collector) {
    collector_.emplace(options_.analyticsKey);
    given.emplace_back("KUILE_ANALYTICS_REPORT_URL", collector_->reportUrl());
    given.emplace_back("KUILE_ANALYTICS_OPENPLATFORM_REPORT_URL", collector_->openPlatformUrl());
  }
  // Every other setting that names a place on the network: a loopback port held closed, in its form.
  for (const platform::SettingRule& rule : platform::kSettingRules) {
    using F = platform::SettingForm;
    const std::string settingName(rule.name);
    bool hostOnly = false, portOnly = false;
    std::optional<std::string> value;
    for (const auto& [n, v] : given) {
      if (n == settingName) value = v;
    }
    // Each call makes a new ClosedPort and keeps it in closed_, so it lives as long as this object
    // and not just for the constructor.
    auto closedPort = [&] {
      closed_.push_back(std::make_unique<ClosedPort>("127.0.0.1", 0));
      return std::to_string(closed_.back()->port());
    };
    switch (rule.form) {
      case F::Host:
        hostOnly = true;
        if (!value) value = "127.0.0.1";
        break;
      case F::Port:
        portOnly = true;
        if (!value) value = closedPort();
        break;
      case F::HostPort:
        if (!value) value = "127.0.0.1:" + closedPort();
        break;
      case F::HttpOrigin:
        if (!value) value = "http://127.0.0.1:" + closedPort();
        break;
      case F::HttpUrl:
        if (!value) value = "http://127.0.0.1:" + closedPort() + "/" + settingName;
        break;
      // Goes on to the next rule, so a setting of any other form is neither passed to the app here
      // nor added to the allowed hosts and ports.
      default: continue;
    }
    settings_.emplace_back(settingName, *value);
    name(*value, hostOnly, portOnly);
  }
  // The pages' site: an option of the app, and the share's picture.
  name(site_.url(""), false, false);
  // The push client starts only with both of its ids.
  settings_.emplace_back("KUILE_PUSH_ACCESS_ID", "2100001234");
  settings_.emplace_back("KUILE_PUSH_APP_KEY", "AKEY1234");
  settings_.emplace_back("KUILE_LOGIN_APP_ID", std::to_string(kAppId));
}

void AppRoads::name(const std::string& value, bool hostOnly, bool portOnly) {
  // Accepts a port only if the whole text is a number that fits in 16 bits: "", "80a" and "70000"
  // all give nothing.
  auto port = [](std::string_view text) -> std::optional<uint16_t> {
    uint16_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
  };
  if (hostOnly) {
    hosts_.insert(value);
    return;
  }
  if (portOnly) {
    if (const auto p = port(value)) ports_.insert(*p);
    return;
  }
  std::string_view rest = value;
  bool http = false;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    http = rest.substr(0, scheme) == "http";
    rest.remove_prefix(scheme + 3);
    // Cuts the path off, which also keeps a colon in it from being taken for the port's.
    rest = rest.substr(0, rest.find('/'));
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    hosts_.insert(std::string(rest));
    // An http address without a port means port 80; for other schemes only the host is noted.
    if (http) ports_.insert(80);
    return;
  }
  hosts_.insert(std::string(rest.substr(0, colon)));
  if (const auto p = port(rest.substr(colon + 1))) ports_.insert(*p);
}

// The settings are common to all runs and the folders belong to one run, so several runs can share
// this object's servers.
ProcessEnv AppRoads::env(const AppRunFolders& run) const {
  ProcessEnv env = settings_;
  env.emplace_back("KUILE_HOME", run.home.string());
  env.emplace_back("KUILE_SHARED", run.shared.string());
  env.emplace_back("TMPDIR", run.tmp.string());
  return env;
}

std::vector<std::string> AppRoads::command(const std::vector<std::string>& prefix) const {
  std::vector<std::string> argv = prefix;
  // --wait bounds each console line: a road the app cannot go down holds the script that long.
  for (const std::string& a : {options_.program, std::string("--engine"), std::string("headless"), std::string("--web"),
                               site_.url(""), std::string("--config"), (options_.web / "config.xml").string(),
                               std::string("--network"), std::string("on"), std::string("--wait"), std::string("10")}) {
    argv.push_back(a);
  }
  return argv;
}

std::vector<std::string> AppRoads::commandJoiningOutput(const std::vector<std::string>& prefix) const {
  std::vector<std::string> argv = prefix;
  // The shell takes the first argument after the script as "$0" and the rest as "$@", so the app's
  // command line passes through with its quoting intact. The redirection joins the error output to
  // the standard output, and exec puts the app in the shell's place, so the process and its exit
  // status are the app's own.
  for (const char* a : {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}) argv.push_back(a);
  const auto app = command();
  argv.insert(argv.end(), app.begin(), app.end());
  return argv;
}

std::vector<std::string> AppRoads::signIn() const {
  using platform::Json;
  const Json account(kAccount);
  // The order counts: the login leads to the picture challenge, getCode asks for the picture, and
  // checkCode answers it. Arguments are dumped as JSON so that quotes in them are escaped.
  return {
      "call Auth login " + Json(Json::Array{account, Json(kPassword)}).dump(),
      "call Auth getCode",
      "call Auth checkCode " + Json(Json::Array{account, Json(kPictureCode)}).dump(),
  };
}

std::vector<std::string> AppRoads::share() const {
  using platform::Json;
  // The picture's address is the one the constructor serves on the site, so fetching it stays on
  // loopback.
  const Json::Array item{Json("掌上奎勒"), Json("一条消息"), Json("https://kuile.example/news"),
                         Json(site_.url("/share.png"))};
  return {"call Share showShare " + Json(item).dump(), "share 1"};
}

std::vector<std::string> AppRoads::reload() const { return {"call App loadUrl"}; }

std::vector<std::string> AppRoads::script() const {
  std::vector<std::string> lines;
  // The sign-in comes first and the reload last; "quit" then ends the app, which record() relies
  // on when it reads the output to its end.
  for (const auto& road : {signIn(), share(), reload()}) lines.insert(lines.end(), road.begin(), road.end());
  lines.push_back("quit");
  return lines;
}

std::vector<std::string> AppRoads::roadsMissing(const std::string& output) const {
  std::vector<std::string> missing;
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    // Counts occurrences, which matters for the page load: it has to appear once for the start and
    // again for the reload. With one occurrence only the reload is reported, with none both are.
    for (auto at = output.find(needle); at != std::string::npos; at = output.find(needle, at + 1)) ++n;
    return n;
  };
  const std::string loaded = "[load] finished " + startPage();
  if (count(loaded) < 1) missing.push_back("the start: " + loaded);
  if (count("需要验证码") < 1) missing.push_back("the sign-in's picture challenge");
  if (count("login success") < 1) missing.push_back("the sign-in's success");
  if (count("response_from_jy?error=0") < 1) missing.push_back("the share's answer from the messenger");
  if (count(loaded) < 2) missing.push_back("the reload: " + loaded + " a second time");
  return missing;
}

std::unique_ptr<ChildProcess> AppRoads::startMessenger(const AppRunFolders& run,
                                                       const std::vector<std::string>& steps) const {
  // The messenger gets a home of its own but the same shared folder as the app, since that folder
  // is where its schemes appear. Its error output is joined in the same way as the app's.
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_SECOND_APP, "messenger-serve", messengerLog(run).string(),
      "60000",   "1"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  auto messenger = std::make_unique<ChildProcess>(argv, ProcessEnv{{"KUILE_HOME", run.messengerHome.string()},
                                                                   {"KUILE_SHARED", run.shared.string()},
                                                                   {"TMPDIR", run.tmp.string()}});
  // Ready once its schemes are in the table (or gone, which its output says).
  const fs::path schemes = run.shared / "AppUrls" / "Schemes";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Stops at the first of four things: it never started, the schemes exist, it has exited (a wait
  // of 0 ms only looks), or 60 seconds are up. The process is returned in each case, so the caller
  // may get one that is not ready.
  while (messenger->started() && !fs::exists(schemes) && !messenger->wait(0ms) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // between looks at the folder
  }
  return messenger;
}

RecordedRoads AppRoads::record(const AppRunFolders& run) const {
  RecordedRoads recorded;
  const fs::path trace = run.root / "calls.trace", lookups = run.root / "lookups";
  const auto command = recorderCommand(trace, commandJoiningOutput());
  // Checked before anything is started, so a machine without strace gets the reason and no stray
  // processes.
  if (!command) {
    recorded.problem = "strace is not on PATH (scripts/install-deps installs it)";
    return recorded;
  }
  // Started before the app and held until this function returns, so that it is there when the
  // script reaches the share.
  auto messenger = startMessenger(run);
  ProcessEnv vars = env(run);
  for (auto& setting : failingLookupEnv(lookups)) vars.push_back(std::move(setting));
  ChildProcess app(*command, vars);
  if (!app.started()) {
    recorded.problem = "the app did not start under strace";
    return recorded;
  }
  // The whole script is written ahead, and the app works through it at its own pace; closing the
  // input marks its end.
  for (const auto& line : script()) app.writeLine(line);
  app.closeInput();
  // Its output to the end (the recorder ends with the app), then its status.
  (void)app.waitForLine("\x01 never printed", 180s);
  recorded.status = app.wait(10s);
  recorded.output = app.output();
  recorded.lookedUp = lookupsBegun(lookups);
  // Read only after the wait above, since strace writes this file while the app runs.
  std::ifstream in(trace, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parseSystemCalls(text, fs::current_path());
  // The parser returns either a text saying what is wrong or the record. On a problem the status,
  // output and lookups gathered so far are still returned.
  if (auto* problem = std::get_if<std::string>(&parsed)) recorded.problem = "the trace does not read: " + *problem;
  else recorded.calls = std::move(std::get<SystemCallRecord>(parsed));
  return recorded;
}

}  // namespace kuile::test
