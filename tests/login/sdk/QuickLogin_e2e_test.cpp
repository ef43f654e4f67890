// Quick login between two apps end to end: this test process is one app with the library, the
// second-app helper is the other app (its own home, the shared folder in common); URLs go through
// the machine's app-URL registry and inboxes. The side the library does not play is played by the
// test with its own codec (tests/support/login/QuickLoginCodec).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "login/core/OpenSSLRSAWrapper.h"
#include "login/core/SorvUserInfo.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvQuickLogin.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/device/BundleInfo.h"
#include "platform/net/Url.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/urls/AppUrls.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/support/login/ClientRecords.h"
#include "tests/support/login/LoginFrame.h"
#include "tests/support/login/QuickLoginCodec.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using kuile::test::kLoginCommand;
using kuile::test::LoginReply;
using kuile::test::LoginRequestSeen;
using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;
using kuile::test::tlvBytes;
using namespace std::chrono_literals;

constexpr uint32_t kUin = 20002;
constexpr uint32_t kAppId = 0x2001;
constexpr uint32_t kRequesterAppId = 0x3003;
const std::string kPassword = "Secret-pw-42";
const std::string kOtherBundle = "com.example.otherapp";
const std::string kOtherScheme = "otherapp";

class EndReceiver : public RecordingReceiver {
 public:
  void quickLoginEnd_v2(SorvSdk_v2&, const std::string& url, int32_t) override {
    std::lock_guard lock(m);
    urls.push_back(url);
  }
  size_t ends() {
    std::lock_guard lock(m);
    return urls.size();
  }
  std::mutex m;
  std::vector<std::string> urls;
};

class QuickLoginCrossProcessE2E : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
    server.addAccount(LoginTestAccount::withPassword(kUin, kPassword));
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    onQueue(api,
            [&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), server.port())); });
    ownBundle = *platform::Bundle::main().identifier;
  }
  void TearDown() override {
    api.reset();
    SdkTest::TearDown();
  }
  std::string signIn(int32_t flag, SorvSdk::Password pwd) {
    const size_t before = receiver->count();
    EXPECT_EQ(
        api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0xF36F7, 0, nullptr, pwd, flag, receiver),
        0);
    EXPECT_TRUE(drainUntil([&] { return receiver->count() > before; }));
    return receiver->calls().back().form;
  }
  // The URLs waiting for the other app, as it reads them: "<url> <source>" lines.
  std::vector<std::pair<std::string, std::string>> otherAppInbox() {
    std::string out;
    home.runSecondApp({"url-wait", kOtherBundle, "10000"}, &out);
    std::vector<std::pair<std::string, std::string>> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      const size_t space = line.rfind(' ');
      if (space != std::string::npos) lines.emplace_back(line.substr(0, space), line.substr(space + 1));
      start = end + 1;
    }
    return lines;
  }
  int otherAppOpens(const std::string& source, const std::string& url) {
    return home.runSecondApp({"url-open", source, url});
  }
  bool remembered() {
    bool r = false;
    onQueue(api, [&] { r = api->globalSorvelSdk()->hasRememberPwdSig(std::to_string(kUin)); });
    return r;
  }

  LoginServerPeer server;
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<EndReceiver> receiver = std::make_shared<EndReceiver>();
  std::string ownBundle;
};

// This app lends its signed-in account: the other app's request arrives through our scheme, the
// server exchanges the remembered ticket (sub-command 13) and the answer URL goes to the other app,
// whose key opens it.
TEST_F(QuickLoginCrossProcessE2E, ProviderAnswersTheRequestingApp) {
  ASSERT_EQ(signIn(1, kPassword), "loginSuccessSig_v2_tag");
  ASSERT_TRUE(remembered());
  ASSERT_TRUE(platform::AppUrls::registerSchemes(ownBundle, {SorvQuickLogin::kMessengerScheme}));
  ASSERT_EQ(home.runSecondApp({"url-register", kOtherBundle, kOtherScheme}), 0);

  const auto requesterKey = kuile::test::TestRsaKey::generate();
  const std::string request = std::string(SorvQuickLogin::kMessengerScheme) + "://QLogin/" + kOtherScheme +
                              "/path;appid=" + std::to_string(kRequesterAppId) + "&subappid=1&scheme=" + kOtherScheme +
                              "&key=" + requesterKey.publicSpkiBase64() + "&ssover=3&appver=2.1";
  ASSERT_EQ(otherAppOpens(kOtherBundle, request), 0);
  const auto inbox = platform::AppUrls::takeInbox(ownBundle);
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_EQ(inbox[0].sourceApplication, kOtherBundle);

  // The server's ticket block for the requester, in its answer to sub-command 13.
  const kuile::test::Bytes block = kuile::test::countedRecordList({tlvBytes(0x106, kuile::test::Bytes(48, 0x61)),
                                                                   tlvBytes(0x10C, kuile::test::Bytes(16, 0x62)),
                                                                   tlvBytes(0x16A, kuile::test::Bytes(24, 0x63))});
  server.setHandler(kLoginCommand, 13, [&](const LoginRequestSeen&, LoginServerPeer&) {
    LoginReply r = LoginReply::success();
    r.inner119 = std::vector<kuile::test::Bytes>{tlvBytes(0x169, block)};
    return r;
  });
  // A scheme the opening app does not own is refused before anything is sent.
  int32_t tag = -1;
  EXPECT_EQ(
      api->quickLoginStart_v2(inbox[0].url, std::to_string(kUin), std::string("com.example.intruder"), receiver, &tag),
      16);
  ASSERT_EQ(api->quickLoginStart_v2(inbox[0].url, std::to_string(kUin), inbox[0].sourceApplication, receiver, &tag), 0);
  ASSERT_TRUE(drainUntil([&] { return receiver->ends() == 1 || receiver->count() > 1; }));
  std::string answer;
  {
    std::lock_guard lock(receiver->m);
    ASSERT_EQ(receiver->urls.size(), 1u);
    answer = receiver->urls[0];
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.back().subCommand, 13);
  EXPECT_TRUE(seen.back().a1Key);  // the remembered ticket, recovered by the server

  // The provider app opens the answer; the other app receives it and opens the envelope.
  auto url = platform::Url::parse(answer);
  ASSERT_TRUE(url);
  ASSERT_TRUE(platform::AppUrls::openURL(*url, ownBundle));
  const auto got = otherAppInbox();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, ownBundle);
  EXPECT_EQ(got[0].first.rfind(kOtherScheme + "://localhost/path;action=1&result=0&quicktype=1&data=", 0), 0u);
  const auto params = kuile::test::testQuickParams(got[0].first);
  auto blob = kuile::test::testOpenAnswer(params.at("data"), requesterKey);
  ASSERT_TRUE(blob);
  auto read = kuile::test::testReadAnswerBlob(*blob);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->count, 2);
  ASSERT_TRUE(read->account);
  EXPECT_EQ(read->account->uin, kUin);
  EXPECT_EQ(read->account->appid, kRequesterAppId);
  EXPECT_EQ(read->account->block, block);
  EXPECT_EQ(read->accountItemLength, block.size() + 14);
  EXPECT_EQ(read->guid, sorvelPlatformInfo->guid());

  // A cancel answers on the requester's scheme and gives its process back.
  ASSERT_EQ(api->quickLoginCancelled_v2(inbox[0].url, receiver, &tag), 0);
  ASSERT_TRUE(drainUntil([&] { return receiver->ends() == 2; }));
  EXPECT_EQ(receiver->urls[1], kOtherScheme + "://localhost/path;action=2");
  EXPECT_FALSE(api->globalSorvelSdk()->userLoginProcessManager().userLoginProcessByTag(tag)->isInUse);
}

// This app borrows the account: its request goes to the provider's scheme, the provider (played by
// the test with the server's tickets) answers through our scheme, and the stored ticket signs in at
// the server. A forged answer that no request waits for is refused, and an answer is taken once.
TEST_F(QuickLoginCrossProcessE2E, RequesterStoresTheTicketAndSignsInWithIt) {
  const std::string ownScheme = "kuileapp";
  ASSERT_TRUE(platform::AppUrls::registerSchemes(ownBundle, {ownScheme}));
  ASSERT_EQ(home.runSecondApp({"url-register", kOtherBundle, SorvQuickLogin::kMessengerScheme}), 0);
  const auto tickets = server.issueTickets(kUin, kAppId);
  kuile::test::Bytes block =
      kuile::test::countedRecordList({tlvBytes(0x106, tickets.passwordTicket),
                                      tlvBytes(0x10C, tickets.passwordTicketKey), tlvBytes(0x16A, tickets.noPicSig)});
  const auto blob = kuile::test::testAnswerBlob(kUin, kAppId, block, sorvelPlatformInfo->guid());

  // A third app opens an answer under the built-in key while no request of ours waits.
  const auto forged = SorvQuickLogin::seal(blob, 2, "");
  ASSERT_TRUE(forged);
  ASSERT_EQ(otherAppOpens("com.example.intruder",
                          ownScheme + "://localhost/path;action=1&result=0&quicktype=2&data=" + *forged),
            0);
  auto inbox = platform::AppUrls::takeInbox(ownBundle);
  ASSERT_EQ(inbox.size(), 1u);
  int32_t action = -1;
  uint64_t uin = 99;
  EXPECT_EQ(api->quickLoginResult_v2(inbox[0].url, &action, &uin), 17);
  EXPECT_EQ(uin, 0u);
  EXPECT_FALSE(remembered());

  // Our request, read by the provider app.
  EXPECT_FALSE(api->quickLogin_v2(kAppId, 1, ownScheme, 3));  // no such provider
  ASSERT_TRUE(api->quickLogin_v2(kAppId, 1, ownScheme, 1));
  const auto requests = otherAppInbox();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second, ownBundle);
  const std::string prefix = std::string(SorvQuickLogin::kMessengerScheme) + "://QLogin/" + ownScheme +
                             "/path;appid=" + std::to_string(kAppId) + "&subappid=1&scheme=" + ownScheme + "&key=";
  ASSERT_EQ(requests[0].first.rfind(prefix, 0), 0u) << requests[0].first;
  const auto params = kuile::test::testQuickParams(requests[0].first);
  auto data = kuile::test::testSealAnswer(blob, params.at("key"));
  ASSERT_TRUE(data);
  // The parameter parsing drops base64 padding; the answer must read without it.
  while (!data->empty() && data->back() == '=') data->pop_back();
  const std::string answer = ownScheme + "://localhost/path;action=1&result=0&quicktype=1&data=" + *data;
  ASSERT_EQ(otherAppOpens(kOtherBundle, answer), 0);
  inbox = platform::AppUrls::takeInbox(ownBundle);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(api->quickLoginResult_v2(inbox[0].url, &action, &uin), 0);
  EXPECT_EQ(action, 1);
  EXPECT_EQ(uin, kUin);
  ASSERT_TRUE(remembered());
  // Taken once: the same answer again is refused.
  EXPECT_EQ(api->quickLoginResult_v2(inbox[0].url, &action, &uin), 17);

  // The borrowed ticket signs in with no password; the server recognises the ticket it issued.
  ASSERT_EQ(signIn(7, std::monostate{}), "loginSuccessSig_v2_tag");
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().subCommand, 9);
  EXPECT_TRUE(seen.back().a1Key);
  EXPECT_FALSE(seen.back().tgtgt);
}

// The library on both sides, each app in its own process: the second app signs in and lends its
// account through the library; this app asks, takes the answer and signs in with the lent ticket.
TEST_F(QuickLoginCrossProcessE2E, LibraryOnBothSidesLendsTheAccount) {
  const std::string ownScheme = "kuileapp";
  const std::string providerBundle = "com.example.messenger";
  ASSERT_TRUE(platform::AppUrls::registerSchemes(ownBundle, {ownScheme}));
  std::mutex m;
  std::optional<kuile::test::LoginIssuedTickets> lent;
  std::optional<kuile::test::ClientTlv0x148> asking;
  server.setHandler(kLoginCommand, 13, [&](const LoginRequestSeen& seen, LoginServerPeer& s) {
    if (!seen.a1Key) return LoginReply::withCode(1);  // the provider's remembered ticket did not read
    const auto t = s.issueTickets(kUin, kAppId);
    {
      std::lock_guard lock(m);
      lent = t;
      if (seen.inner144)
        for (const auto& r : *seen.inner144)
          if (r.tag == 0x148) asking = kuile::test::ClientTlv0x148::decode(r.value);
    }
    LoginReply r = LoginReply::success();
    r.inner119 = std::vector<kuile::test::Bytes>{tlvBytes(
        0x169, kuile::test::countedRecordList({tlvBytes(0x106, t.passwordTicket), tlvBytes(0x10C, t.passwordTicketKey),
                                               tlvBytes(0x16A, t.noPicSig)}))};
    return r;
  });

  EXPECT_FALSE(api->canQuickLogin_v2(ownScheme));  // no provider on the machine yet
  kuile::test::ChildProcess provider(
      {KUILE_SECOND_APP, "quicklogin-provide", providerBundle, "127.0.0.1", std::to_string(server.port()),
       server.publicKeyHex(), std::to_string(kUin), kPassword, "60000"},
      {{"KUILE_HOME", home.otherHome("provider").string()}});
  ASSERT_TRUE(provider.started());
  ASSERT_TRUE(provider.waitForLine("ready", 60s)) << provider.output();
  ASSERT_TRUE(api->canQuickLogin_v2(ownScheme));
  ASSERT_TRUE(api->quickLogin_v2(kAppId, 1, ownScheme, 1));
  const auto answered = provider.waitForLine("answered", 60s);
  ASSERT_TRUE(answered) << provider.output();
  EXPECT_EQ(*answered, "answered " + ownBundle);
  EXPECT_EQ(provider.wait(60s), 0);

  {
    // The exchange as the server read it: this app named as the one asking, for its app id.
    std::lock_guard lock(m);
    ASSERT_TRUE(lent);
    ASSERT_TRUE(asking);
    EXPECT_EQ(asking->appName, ownBundle);
    EXPECT_EQ(asking->appId, kAppId);
    EXPECT_EQ(asking->subAppId, 1u);
  }
  const auto inbox = platform::AppUrls::takeInbox(ownBundle);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].sourceApplication, providerBundle);
  int32_t action = -1;
  uint64_t uin = 0;
  ASSERT_EQ(api->quickLoginResult_v2(inbox[0].url, &action, &uin), 0);
  EXPECT_EQ(action, 1);
  EXPECT_EQ(uin, kUin);
  ASSERT_TRUE(remembered());

  // No password here: the server reads back the very ticket it lent through the other app.
  const size_t before = server.requests().size();
  ASSERT_EQ(signIn(7, std::monostate{}), "loginSuccessSig_v2_tag");
  const auto seen = server.requests();
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen.back().subCommand, 9);
  EXPECT_EQ(seen.back().head.uin, kUin);
  EXPECT_EQ(seen.back().value(0x106), lent->passwordTicket);
  ASSERT_TRUE(seen.back().a1Key);
  EXPECT_EQ(kuile::test::Bytes(seen.back().a1Key->begin(), seen.back().a1Key->end()), lent->passwordTicketKey);
  EXPECT_FALSE(seen.back().tgtgt);  // not a password login
}

// The shared account list: the library inserts and removes, another app reads what it shows.
TEST_F(QuickLoginCrossProcessE2E, AccountListOnTheSharedPasteboard) {
  auto hex = [](const std::vector<uint8_t>& b) {
    std::string out;
    char buf[3];
    for (uint8_t c : b) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
    return out;
  };
  int32_t rc = 0;
  auto del = [&](const std::string& account) {
    rc = api->deleteUserFromPasteboard_v2(account);
    return rc;
  };
  EXPECT_EQ(del(""), -3921);
  EXPECT_EQ(del("nobody@example.com"), -3936);
  EXPECT_EQ(del("9999"), -3936);  // fewer than 5 digits: a name, and an unknown one
  onQueue(api, [&] { ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("small", 9999)); });
  EXPECT_EQ(del("small"), -3941);
  EXPECT_FALSE(platform::Pasteboard::pasteboardWithName(SorvSdk::kAccountListPasteboard, false));  // untouched

  SorvUserInfo info;
  info.setDwUserUin(kUin);
  info.setSNickName(std::string("Ann"));
  info.setSFaceUrl(std::string("http://face/ann.png"));
  onQueue(api, [&] { SorvSdk::_insertUser2Pasteboard(&info); });
  std::string out;
  ASSERT_EQ(home.runSecondApp({"acclist-read", hex(sorvelPlatformInfo->guid())}, &out), 0);
  EXPECT_TRUE(out.starts_with("Ann|http://face/ann.png|")) << out;
  std::optional<std::vector<std::shared_ptr<SorvUserInfo>>> list;
  list = api->readUserListFromPasteboard_v2();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);

  EXPECT_EQ(del("10000"), 0);  // not on the list: nothing to remove, but it goes on
  EXPECT_EQ(del(std::to_string(kUin)), 0);
  onQueue(api, [&] { list = api->globalSorvelSdk()->readUserListFromPasteboard(); });
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// The provider's starts as the server and the receiver see them: the requester's identity record,
// a missing remembered ticket, an active start under the built-in key, and a key that cannot seal.
TEST_F(QuickLoginCrossProcessE2E, ProviderStartsAndRefusals) {
  ASSERT_EQ(signIn(1, kPassword), "loginSuccessSig_v2_tag");
  ASSERT_EQ(home.runSecondApp({"url-register", kOtherBundle, kOtherScheme}), 0);
  server.setHandler(kLoginCommand, 13, [&](const LoginRequestSeen&, LoginServerPeer&) {
    LoginReply r = LoginReply::success();
    r.inner119 = std::vector<kuile::test::Bytes>{
        tlvBytes(0x169, kuile::test::countedRecordList({tlvBytes(0x106, kuile::test::Bytes(8, 1))}))};
    return r;
  });
  const auto key = kuile::test::TestRsaKey::generate().publicSpkiBase64();
  auto request = [&](const std::string& extra) {
    return std::string("sorvelmjy://QLogin/") + kOtherScheme + "/path;appid=" + std::to_string(kRequesterAppId) +
           "&subappid=1&scheme=" + kOtherScheme + extra;
  };
  // dwSSOVer of 0x148: the request's, else the library's major version.
  auto ssoVer = [&](const std::string& url) -> std::optional<uint32_t> {
    int32_t tag = -1;
    const size_t before = receiver->ends();
    EXPECT_EQ(api->quickLoginStart_v2(url, std::to_string(kUin), kOtherBundle, receiver, &tag), 0);
    EXPECT_TRUE(drainUntil([&] { return receiver->ends() > before; }));
    // The identity record travels inside 0x144, under the ticket's key.
    const auto seen = server.requests().back();
    if (!seen.inner144) return std::nullopt;
    std::optional<kuile::test::Bytes> v;
    for (const auto& r : *seen.inner144)
      if (r.tag == 0x148) v = r.value;
    if (!v || v->size() < 2) return std::nullopt;
    const size_t at = 2 + (size_t{(*v)[0]} << 8 | (*v)[1]);
    if (v->size() < at + 4) return std::nullopt;
    return uint32_t{(*v)[at]} << 24 | uint32_t{(*v)[at + 1]} << 16 | uint32_t{(*v)[at + 2]} << 8 | (*v)[at + 3];
  };
  EXPECT_EQ(ssoVer(request("&key=" + key + "&ssover=3&appver=1")), 3u);
  EXPECT_EQ(ssoVer(request("&key=" + key + "&appver=1")), sorvelPlatformInfo->sorvelBigVer());

  // No remembered ticket for that account: 5, the failure call with 5, the process back in the pool.
  int32_t tag = -1;
  const size_t calls = receiver->count();
  EXPECT_EQ(api->quickLoginStart_v2(request("&key=" + key), "30003", kOtherBundle, receiver, &tag), 5);
  ASSERT_TRUE(drainUntil([&] { return receiver->count() > calls; }));
  EXPECT_EQ(receiver->calls().back().form, "quickLoginFailed_v2_tag");
  EXPECT_EQ(receiver->calls().back().rst, 5);
  EXPECT_FALSE(api->globalSorvelSdk()->userLoginProcessManager().userLoginProcessByTag(tag)->isInUse);

  // A key that cannot seal the answer: the failure call, never a success with empty data.
  const size_t ends = receiver->ends();
  ASSERT_EQ(api->quickLoginStart_v2(request("&key=bogus"), std::to_string(kUin), kOtherBundle, receiver, &tag), 0);
  ASSERT_TRUE(drainUntil([&] { return receiver->count() > calls + 1; }));
  EXPECT_EQ(receiver->calls().back().form, "quickLoginFailed_v2_tag");
  EXPECT_EQ(receiver->calls().back().rst, 17);
  EXPECT_EQ(receiver->ends(), ends);

  // An active start answers under the built-in key.
  ASSERT_EQ(api->quickLoginActiveStart_v2(std::to_string(kUin), 16, 1, kRequesterAppId, 1, kOtherBundle, kOtherScheme,
                                          receiver, &tag),
            0);
  ASSERT_TRUE(drainUntil([&] { return receiver->ends() > ends; }));
  std::string answer;
  {
    std::lock_guard lock(receiver->m);
    answer = receiver->urls.back();
  }
  // It goes to the named app's scheme.
  EXPECT_EQ(answer.substr(0, kOtherScheme.size() + 3), kOtherScheme + "://");
  const auto params = kuile::test::testQuickParams(answer);
  EXPECT_EQ(params.at("quicktype"), "2");
  OpenSSLRSAWrapper rsa(home.home() / "rsa");
  auto blob = SorvQuickLogin::open(params.at("data"), 2, rsa);
  ASSERT_TRUE(blob);
  auto read = kuile::test::testReadAnswerBlob(*blob);
  ASSERT_TRUE(read && read->account);
  EXPECT_EQ(read->account->appid, kRequesterAppId);
  // A target app that does not own the scheme is refused.
  EXPECT_EQ(api->quickLoginActiveStart_v2(std::to_string(kUin), 16, 1, kRequesterAppId, 1, "com.example.intruder",
                                          kOtherScheme, receiver, &tag),
            16);
}

}  // namespace
}  // namespace sorvel::test
