// The page signs in: kuile (headless, so the test plays the page's calls as the bridge script
// makes them) against the test login server on loopback. The test reads what the page received
// (the evaluated result scripts) and what the server decoded.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "analytics/KwdConfig.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/web/BridgeScript.h"
#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/peers/LogServerPeer.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/SignInScript.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/TempHome.h"
#include "tests/support/image/TestPng.h"
#include "tests/support/login/ClientRecords.h"
#include "tests/support/login/TestEcdh.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using platform::Json;

constexpr uint32_t kUin = 20002;
const std::string kAccount = std::to_string(kUin);
const std::string kPassword = "Secret-pw-42";
const std::string kCode = "4821";
constexpr uint32_t kAppId = 2000000001;

// The console of kuile as the page sees it: each call's id, and every result the page received.
class PageConsole {
 public:
  explicit PageConsole(ChildProcess& app) : app_(app) {}

  // The page calls `service.action` with `args` (JSON array text); the call's callback id.
  std::optional<std::string> call(const std::string& service, const std::string& action, const std::string& args = "") {
    if (!app_.writeLine("call " + service + " " + action + (args.empty() ? "" : " " + args))) return std::nullopt;
    const std::string head = "[call] " + service + "." + action + " ";
    std::optional<std::string> id;
    if (!until([&] { return id.has_value(); },
               [&](const std::string& line) {
                 if (line.rfind(head, 0) == 0) id = line.substr(head.size());
               }))
      return std::nullopt;
    return id;
  }
  // The `n`th result (from 0) the page received on `callbackId`.
  std::optional<platform::BridgeResult> result(const std::string& callbackId, std::size_t n = 0) {
    std::optional<platform::BridgeResult> found;
    until([&] { return (found = find(callbackId, n)).has_value(); });
    return found;
  }
  bool waitForLoad(const std::string& url, std::size_t count) {
    return until([&] { return loads_[url] >= count; });
  }
  std::size_t resultCount() const { return results_.size(); }

 private:
  std::optional<platform::BridgeResult> find(const std::string& id, std::size_t n) const {
    for (const auto& r : results_)
      if (r.callbackId == id && n-- == 0) return r;
    return std::nullopt;
  }
  bool until(const std::function<bool()>& done, const std::function<void(const std::string&)>& also = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const auto line = app_.waitForLine("", left);
      if (!line) return false;
      if (line->rfind("[script] ", 0) == 0) {
        if (auto r = platform::parsePluginResultScript(line->substr(9))) results_.push_back(*r);
      } else if (line->rfind("[load] finished ", 0) == 0) {
        ++loads_[line->substr(16)];
      }
      if (also) also(*line);
    }
    return true;
  }

  ChildProcess& app_;
  std::vector<platform::BridgeResult> results_;
  std::map<std::string, std::size_t> loads_;
};

// The message's JSON text read back as an object.
Json messageOf(const platform::BridgeResult& r) {
  const std::string* text = r.message ? r.message->asString() : nullptr;
  auto json = text ? Json::tryParse(*text) : std::nullopt;
  return json && json->asObject() ? *json : Json(Json::Object{});
}
std::string member(const Json& object, const std::string& key) {
  const Json* v = object.find(key);
  return v && v->asString() ? *v->asString() : "(none)";
}

TEST(PageSignInE2E, PictureThenSignInThenTheStoredTicketAfterAReload) {
  kuile::test::TempHome home;
  kuile::test::HttpPeer site;
  site.serveFolder(KUILE_WWW);
  kuile::test::LoginServerPeer server(kuile::test::LoginServerPeer::forTheApp());
  auto account = kuile::test::LoginTestAccount::withPassword(kUin, kPassword);
  account.pictureCode = kCode;
  server.addAccount(account);
  kuile::test::installSignInScript(server, {kAppId, "lskey-of-20002", true, false});
  kuile::test::AnalyticsCollectorPeer collector(KwdConfig::kDefaultRc4Key);

  ChildProcess app({KUILE_PROGRAM, "--engine", "headless", "--web", site.url(""), "--config",
                    std::string(KUILE_WWW) + "/config.xml", "--home", home.home().string(), "--network", "on"},
                   server.appEnv({{"KUILE_LOGIN_APP_ID", std::to_string(kAppId)},
                                  {"KUILE_ANALYTICS_REPORT_URL", collector.reportUrl()}}));
  ASSERT_TRUE(app.started());
  PageConsole page(app);
  const std::string start = site.url("") + "/index.html";
  ASSERT_TRUE(page.waitForLoad(start, 1)) << app.output();

  // The login needs a picture: its callback hears "-3" and stays open.
  const auto login = page.call("Auth", "login", Json(Json::Array{Json(kAccount), Json(kPassword)}).dump());
  ASSERT_TRUE(login) << app.output();
  auto r = page.result(*login);
  ASSERT_TRUE(r) << app.output();
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_TRUE(r->keepCallback);
  EXPECT_EQ(member(messageOf(*r), "status"), "-3");
  EXPECT_EQ(member(messageOf(*r), "info"), "需要验证码。");

  // getCode: the picture decodes to the server's own.
  auto code = page.call("Auth", "getCode", "[]");
  ASSERT_TRUE(code);
  r = page.result(*code);
  ASSERT_TRUE(r) << app.output();
  EXPECT_EQ(r->status, "OK");
  const auto bytes = kuile::test::testBase64Decode(member(messageOf(*r), "image"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(kuile::test::testPngDecode(*bytes), kuile::test::testCodePicture(kCode));

  // A wrong text: "-5" on checkCode's callback.
  auto check = page.call("Auth", "checkCode", Json(Json::Array{Json(kAccount), Json("0000")}).dump());
  ASSERT_TRUE(check);
  r = page.result(*check);
  ASSERT_TRUE(r) << app.output();
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_EQ(member(messageOf(*r), "status"), "-5");

  // A new picture and the right text: the login's own callback gets the success.
  code = page.call("Auth", "getCode", "[]");
  ASSERT_TRUE(code && page.result(*code)) << app.output();
  check = page.call("Auth", "checkCode", Json(Json::Array{Json(kAccount), Json(kCode)}).dump());
  ASSERT_TRUE(check);
  r = page.result(*login, 1);
  ASSERT_TRUE(r) << app.output();
  EXPECT_EQ(r->status, "OK");
  EXPECT_FALSE(r->keepCallback);
  EXPECT_EQ(member(messageOf(*r), "status"), "0");
  EXPECT_EQ(member(messageOf(*r), "info"), "login success");
  EXPECT_EQ(member(messageOf(*r), "lskey"), "lskey-of-20002");
  EXPECT_EQ(member(messageOf(*r), "luin"), "o" + kAccount);

  // What the server decoded: the password login, refresh, wrong text, refresh, right text.
  auto seen = server.requests();
  std::vector<uint16_t> subs;
  for (const auto& s : seen) subs.push_back(s.subCommand);
  ASSERT_EQ(subs, (std::vector<uint16_t>{9, 3, 2, 3, 2}));
  ASSERT_TRUE(seen[0].tgtgt);
  EXPECT_EQ(seen[0].tgtgt->passwordMd5, kuile::test::testMd5(kuile::test::Bytes(kPassword.begin(), kPassword.end())));
  EXPECT_EQ(seen[0].head.uin, kUin);
  const auto typed = [&](std::size_t i) {
    const auto v = seen[i].value(0x2);
    const auto t = v ? kuile::test::ClientTlv0x2::decode(*v) : std::nullopt;
    return t ? t->code : std::string("(none)");
  };
  EXPECT_EQ(typed(2), "0000");
  EXPECT_EQ(typed(4), kCode);

  // Reload, then sign in again with no password: the stored password ticket does it.
  ASSERT_TRUE(page.call("App", "loadUrl", "[]"));
  ASSERT_TRUE(page.waitForLoad(start, 2)) << app.output();
  const auto again = page.call("Auth", "login", Json(Json::Array{Json(kAccount)}).dump());
  ASSERT_TRUE(again);
  r = page.result(*again);
  ASSERT_TRUE(r) << app.output();
  EXPECT_EQ(r->status, "OK");
  EXPECT_EQ(member(messageOf(*r), "status"), "0");
  EXPECT_EQ(member(messageOf(*r), "luin"), "o" + kAccount);
  seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5].subCommand, 9);
  EXPECT_FALSE(seen[5].tgtgt);  // no password went out
  EXPECT_TRUE(seen[5].a1Key);   // the server knew its own ticket

  // The sign-in reached the analytics collector as the account.
  bool reported = false;
  for (std::size_t uploads = 1; !reported && collector.waitForUploads(uploads, 30s); ++uploads) {
    for (const auto& e : collector.events()) {
      const Json* jy = e.find("jy");
      if (jy && jy->asString() && *jy->asString() == kAccount) reported = true;
    }
  }
  EXPECT_TRUE(reported);

  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(30s), 0) << app.output();
}

// The test login server started again, as a person restarts scripts/login-server, and kuile started
// again on the same home: the page's stored sign-in goes out on the ticket the server's first run
// issued, and so does a sign-in with the password typed beside it (the plugin sends the stored ticket
// whenever there is one). The server takes that ticket as the servers do, so both sign in.
TEST(PageSignInE2E, AStoredSignInOutlastsARestartOfTheServer) {
  kuile::test::TempHome home;
  auto account = kuile::test::LoginTestAccount::withPassword(kUin, kPassword);
  account.pictureCode = kCode;
  auto serve = [&] {
    auto server = std::make_unique<kuile::test::LoginServerPeer>(kuile::test::LoginServerPeer::forTheApp());
    server->addAccount(account);
    kuile::test::installSignInScript(*server, {kAppId, "lskey-of-20002", true, false});
    return server;
  };
  auto start = [&](const kuile::test::LoginServerPeer& server) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{KUILE_PROGRAM, "--engine", "headless", "--home",
                                                                   home.home().string(), "--network", "on"},
                                          server.appEnv({{"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}}));
  };
  auto quit = [](ChildProcess& app) {
    ASSERT_TRUE(app.writeLine("quit"));
    EXPECT_EQ(app.wait(30s), 0) << app.output();
  };

  auto server = serve();
  auto app = start(*server);
  ASSERT_TRUE(app->started());
  {
    PageConsole page(*app);
    const auto login = page.call("Auth", "login", Json(Json::Array{Json(kAccount), Json(kPassword)}).dump());
    ASSERT_TRUE(login && page.result(*login)) << app->output();
    const auto code = page.call("Auth", "getCode", "[]");
    ASSERT_TRUE(code && page.result(*code)) << app->output();
    ASSERT_TRUE(page.call("Auth", "checkCode", Json(Json::Array{Json(kAccount), Json(kCode)}).dump()));
    const auto r = page.result(*login, 1);
    ASSERT_TRUE(r) << app->output();
    ASSERT_EQ(r->status, "OK") << app->output();
  }
  quit(*app);

  server = serve();
  app = start(*server);
  ASSERT_TRUE(app->started());
  PageConsole page(*app);
  for (const auto& args : {Json::Array{Json(kAccount)}, Json::Array{Json(kAccount), Json(kPassword)}}) {
    SCOPED_TRACE(Json(args).dump());
    const auto login = page.call("Auth", "login", Json(args).dump());
    ASSERT_TRUE(login) << app->output();
    const auto r = page.result(*login);
    ASSERT_TRUE(r) << app->output();
    EXPECT_EQ(r->status, "OK");
    EXPECT_EQ(member(messageOf(*r), "status"), "0");
    EXPECT_EQ(member(messageOf(*r), "info"), "login success") << member(messageOf(*r), "info");
  }
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.subCommand, 9);
    EXPECT_FALSE(s.tgtgt);  // the stored ticket went, not the password
    EXPECT_TRUE(s.a1Key);
  }
  quit(*app);
}

}  // namespace

namespace {

// The login server ends every connection before its reply: cleanly, after half of it, or by a reset.
// Each sign-in tries both roads (TCP first, then HTTP; the next one HTTP first, as the library keeps
// the road it switched to) and the page hears once, with the network failure; a close on the
// picture check's connection ends the login with that failure on the login's callback and closes the
// check's. The console goes on taking lines, and `quit` ends the app.
TEST(PageSignInE2E, AServerThatEndsEveryConnectionIsAnsweredOnceAndTheAppStillQuits) {
  kuile::test::TempHome home;
  kuile::test::LoginServerPeer server(kuile::test::LoginServerPeer::forTheApp());
  auto account = kuile::test::LoginTestAccount::withPassword(kUin, kPassword);
  account.pictureCode = kCode;
  server.addAccount(account);
  kuile::test::installSignInScript(server, {kAppId, "lskey-of-20002", true, false});

  ChildProcess app({KUILE_PROGRAM, "--engine", "headless", "--home", home.home().string(), "--network", "on"},
                   server.appEnv({{"KUILE_LOGIN_HTTP_PORT", std::to_string(server.port())},
                                  {"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}}));
  ASSERT_TRUE(app.started());
  PageConsole page(app);
  const std::string credentials = Json(Json::Array{Json(kAccount), Json(kPassword)}).dump();
  using Transport = kuile::test::LoginRequestSeen::Transport;
  // The login's requests: a failed sign-in's diagnostic log is posted to this server's HTTP port too.
  auto loginRequests = [&] {
    auto seen = server.requests();
    std::erase_if(seen, [](const auto& s) { return s.httpPath == kuile::test::LogServerPeer::kPath; });
    return seen;
  };
  auto transports = [&] {
    std::vector<Transport> out;
    for (const auto& s : loginRequests()) out.push_back(s.transport);
    return out;
  };
  auto expectNetworkFailure = [&](const platform::BridgeResult& r) {
    EXPECT_EQ(r.status, "ERROR");
    EXPECT_EQ(member(messageOf(r), "status"), "-10");
    EXPECT_EQ(member(messageOf(r), "info"), "网络错误");
  };

  struct Case {
    const char* name;
    kuile::test::LoginFault fault;
    std::vector<Transport> roads;
  };
  std::vector<std::string> logins;
  for (const Case& c : {Case{"closed", kuile::test::LoginFault::Close, {Transport::Tcp, Transport::Http}},
                        Case{"cut short", kuile::test::LoginFault::CutShort, {Transport::Http, Transport::Tcp}},
                        Case{"reset", kuile::test::LoginFault::Reset, {Transport::Tcp, Transport::Http}}}) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    server.faultEveryRequest(c.fault);
    const auto login = page.call("Auth", "login", credentials);
    ASSERT_TRUE(login) << app.output();
    const auto r = page.result(*login);
    ASSERT_TRUE(r) << app.output();
    expectNetworkFailure(*r);
    EXPECT_EQ(transports(), c.roads);
    logins.push_back(*login);
  }

  // The picture road: the check's connection is closed. The check is not sent again, but the road
  // switches: the next picture road is the other one.
  std::vector<std::pair<std::string, std::string>> pictureRoads;  // the login's and the check's callbacks
  for (const Transport road : {Transport::Http, Transport::Tcp}) {
    SCOPED_TRACE(road == Transport::Tcp ? "picture road over TCP" : "picture road over HTTP");
    server.clearRequests();
    server.faultEveryRequest(kuile::test::LoginFault::None);
    const auto login = page.call("Auth", "login", credentials);
    ASSERT_TRUE(login) << app.output();
    auto r = page.result(*login);
    ASSERT_TRUE(r) << app.output();
    EXPECT_EQ(member(messageOf(*r), "status"), "-3");
    const auto code = page.call("Auth", "getCode", "[]");
    ASSERT_TRUE(code && page.result(*code)) << app.output();
    server.faultEveryRequest(kuile::test::LoginFault::Close);
    const auto check = page.call("Auth", "checkCode", Json(Json::Array{Json(kAccount), Json(kCode)}).dump());
    ASSERT_TRUE(check) << app.output();
    r = page.result(*login, 1);
    ASSERT_TRUE(r) << app.output();
    expectNetworkFailure(*r);
    r = page.result(*check);
    ASSERT_TRUE(r) << app.output();
    EXPECT_EQ(r->status, "NO_RESULT");
    std::vector<uint16_t> subs;
    for (const auto& s : loginRequests()) subs.push_back(s.subCommand);
    EXPECT_EQ(subs, (std::vector<uint16_t>{9, 3, 2}));
    EXPECT_EQ(transports(), std::vector<Transport>(3, road));
    pictureRoads.emplace_back(*login, *check);
  }

  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(30s), 0) << app.output();

  // Exactly once: every answer the page had, by callback (a kept callback is closed later, with no
  // result: the next login closes the one before).
  std::map<std::string, std::vector<std::string>> answers;
  std::istringstream lines(app.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[script] ", 0) != 0) continue;
    if (auto a = platform::parsePluginResultScript(line.substr(9))) {
      answers[a->callbackId].push_back(a->status == "NO_RESULT" ? "closed" : member(messageOf(*a), "status"));
    }
  }
  for (const auto& id : logins) EXPECT_EQ(answers[id], (std::vector<std::string>{"-10", "closed"})) << id;
  ASSERT_EQ(pictureRoads.size(), 2u);
  EXPECT_EQ(answers[pictureRoads[0].first], (std::vector<std::string>{"-3", "-10", "closed"}));
  EXPECT_EQ(answers[pictureRoads[1].first], (std::vector<std::string>{"-3", "-10"}));
  for (const auto& [login, check] : pictureRoads) EXPECT_EQ(answers[check], (std::vector<std::string>{"closed"}));
}

// The README's three lines, piped in at once with the input then closed: each line waits for the
// answer of the one before (the login's "-3", the picture), and the end of input ends the app only
// after the last answer came. The machine's language is English, yet the login library's
// test-environment notice, which the person sees over the page, is in Chinese as the app is.
TEST(PageSignInE2E, TheReadmesThreeLinesPipedAtOncePlayOutInOrder) {
  kuile::test::TempHome home;
  kuile::test::LoginServerPeer server(kuile::test::LoginServerPeer::forTheApp());
  auto account = kuile::test::LoginTestAccount::withPassword(10001, "kuile-pass");
  account.pictureCode = "4821";
  server.addAccount(account);
  kuile::test::installSignInScript(server, {kAppId, "lskey-of-10001", true, false});

  ChildProcess app({KUILE_PROGRAM, "--engine", "headless", "--home", home.home().string(), "--network", "on"},
                   server.appEnv({{"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}, {"LC_ALL", "en_US.UTF-8"}}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(
      app.writeLine("call Auth login [\"10001\",\"kuile-pass\"]\n"
                    "call Auth getCode\n"
                    "call Auth checkCode [\"10001\",\"4821\"]"));
  app.closeInput();
  while (app.waitForLine("", 60s)) {
  }
  ASSERT_EQ(app.wait(30s), 0) << app.output();

  std::map<std::string, std::vector<platform::BridgeResult>> results;
  std::vector<std::string> alerts;
  std::istringstream lines(app.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[alert] ", 0) == 0) alerts.push_back(line);
    if (line.rfind("[script] ", 0) != 0) continue;
    if (auto r = platform::parsePluginResultScript(line.substr(9))) results[r->callbackId].push_back(*r);
  }
  ASSERT_EQ(results["Auth1"].size(), 2u) << app.output();
  EXPECT_EQ(member(messageOf(results["Auth1"][0]), "status"), "-3");
  ASSERT_EQ(results["Auth2"].size(), 1u) << app.output();
  EXPECT_NE(member(messageOf(results["Auth2"][0]), "image"), "(none)");
  EXPECT_EQ(results["Auth1"][1].status, "OK");
  EXPECT_EQ(member(messageOf(results["Auth1"][1]), "luin"), "o10001");

  std::vector<uint16_t> subs;
  for (const auto& s : server.requests()) subs.push_back(s.subCommand);
  EXPECT_EQ(subs, (std::vector<uint16_t>{9, 3, 2}));

  ASSERT_EQ(alerts.size(), 1u) << app.output();
  EXPECT_EQ(alerts[0].rfind("[alert] 来自SorvelSDK的提醒 您正在使用Sorvel的测试环境，", 0), 0u) << alerts[0];
}

// What the page shows of a refusal is the server's text as it comes, and the test server speaks as
// the servers do: an account name nobody has is refused in the words of a wrong password.
TEST(PageSignInE2E, ARefusalOfAnAccountNobodyHasComesInTheServersWords) {
  kuile::test::TempHome home;
  kuile::test::LoginServerPeer server(kuile::test::LoginServerPeer::forTheApp());
  server.addAccount(kuile::test::LoginTestAccount::withPassword(10001, "kuile-pass"));
  kuile::test::installSignInScript(server, {kAppId, "lskey-of-10001", true, false});
  ChildProcess app({KUILE_PROGRAM, "--engine", "headless", "--home", home.home().string(), "--network", "on"},
                   server.appEnv({{"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}}));
  ASSERT_TRUE(app.started());
  PageConsole page(app);
  for (const char* account : {"nobody", "10002"}) {
    SCOPED_TRACE(account);
    const auto id = page.call("Auth", "login", std::string("[\"") + account + "\",\"pw\"]");
    ASSERT_TRUE(id) << app.output();
    const auto refused = page.result(*id);
    ASSERT_TRUE(refused) << app.output();
    EXPECT_EQ(member(messageOf(*refused), "info"), kuile::test::kSignInRefused);
  }
  app.closeInput();
  EXPECT_EQ(app.wait(30s), 0) << app.output();
}

// A refused sign-in's diagnostic log goes to the login server the user named, at the port its HTTP
// sign-ins post to: never to the login library's own log server.
TEST(PageSignInE2E, ARefusedSignInsLogGoesToTheLoginServerNamed) {
  kuile::test::TempHome home;
  kuile::test::LoginServerPeer server(kuile::test::LoginServerPeer::forTheApp());
  server.addAccount(kuile::test::LoginTestAccount::withPassword(kUin, kPassword));
  kuile::test::installSignInScript(server, {kAppId, "lskey-of-20002", false, false});
  kuile::test::LogServerPeer logs;
  // Usage reports go to a port held closed: the test reaches no host but its own.
  kuile::test::ClosedPort reports("127.0.0.1", 0);
  ChildProcess app(
      {KUILE_PROGRAM, "--engine", "headless", "--home", home.home().string(), "--network", "on"},
      server.appEnv({{"KUILE_LOGIN_APP_ID", std::to_string(kAppId)},
                     {"KUILE_LOGIN_HTTP_PORT", std::to_string(logs.port())},
                     {"KUILE_ANALYTICS_REPORT_URL", "http://127.0.0.1:" + std::to_string(reports.port()) + "/r"}}));
  ASSERT_TRUE(app.started());
  PageConsole page(app);
  const auto id = page.call("Auth", "login", Json(Json::Array{Json(kAccount), Json("wrong-pw")}).dump());
  ASSERT_TRUE(id) << app.output();
  const auto refused = page.result(*id);
  ASSERT_TRUE(refused) << app.output();
  EXPECT_EQ(member(messageOf(*refused), "info"), kuile::test::kSignInRefused);

  ASSERT_TRUE(logs.waitForPackages(1, 30s)) << app.output();
  const auto package = logs.packages().front();
  EXPECT_EQ(package.path, kuile::test::LogServerPeer::kPath);
  EXPECT_TRUE(package.outerOk);
  EXPECT_EQ(package.uin, kUin);
  EXPECT_EQ(package.appid, kAppId);
  EXPECT_EQ(app.output().find("upload log failed"), std::string::npos) << app.output();
  app.closeInput();
  EXPECT_EQ(app.wait(30s), 0) << app.output();
}

// An IPv6 host is taken in brackets: the sign-in reaches the login server on ::1, and the usage
// report the collector there.
TEST(PageSignInE2E, AnIpv6LoginServerAndReportAddressInBrackets) {
  std::optional<kuile::test::LoginServerPeer> server;
  try {
    auto options = kuile::test::LoginServerPeer::forTheApp();
    options.address = "::1";
    server.emplace(options);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  kuile::test::TempHome home;
  server->addAccount(kuile::test::LoginTestAccount::withPassword(kUin, kPassword));
  kuile::test::installSignInScript(*server, {kAppId, "lskey-of-20002", false, false});
  kuile::test::AnalyticsCollectorPeer collector(KwdConfig::kDefaultRc4Key, "::1");
  ASSERT_EQ(collector.reportUrl().rfind("http://[::1]:", 0), 0u);
  const auto env = server->appEnv(
      {{"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}, {"KUILE_ANALYTICS_REPORT_URL", collector.reportUrl()}});
  ASSERT_EQ(env.front().second.rfind("[::1]:", 0), 0u);
  ChildProcess app({KUILE_PROGRAM, "--engine", "headless", "--home", home.home().string(), "--network", "on"}, env);
  ASSERT_TRUE(app.started());
  PageConsole page(app);
  const auto id = page.call("Auth", "login", Json(Json::Array{Json(kAccount), Json(kPassword)}).dump());
  ASSERT_TRUE(id) << app.output();
  const auto r = page.result(*id);
  ASSERT_TRUE(r) << app.output();
  EXPECT_EQ(r->status, "OK") << app.output();
  EXPECT_EQ(member(messageOf(*r), "luin"), "o" + kAccount);
  ASSERT_FALSE(server->requests().empty());
  EXPECT_EQ(server->requests().front().subCommand, 9);
  EXPECT_TRUE(collector.waitForUploads(1, 30s)) << app.output();
  app.closeInput();
  EXPECT_EQ(app.wait(30s), 0) << app.output();
}

}  // namespace
