// The engine end to end: a login process on the library's run queue, the real network adapter, and
// the test login server on loopback, over TCP and over HTTP. The server reads every request on the
// test side's own codec and records it, so the assertions are on what reached it.

#include <gtest/gtest.h>

#include <chrono>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/UserLoginProcess.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportServices.h"
#include "login/transport/SorvTransportSettings.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/support/EventLines.h"
#include "tests/support/TempHome.h"

namespace sorvel {
namespace {

using kuile::test::LoginReply;
using kuile::test::LoginServerPeer;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// SetUp uses this one number three ways: the server's account, the uin in the package head and the
// uin the password ticket is made for. They have to agree, or the server would be asked about an
// account it doesn't hold.
constexpr uint32_t kUin = 10001;
constexpr uint32_t kAppId = 0x2000;

// The main login object's side: each callback as a line, from the run queue.
class SdkLines : public SorvSelfCallBackProcotol {
 public:
  void caculateChallenge(UserLoginProcess*) override { lines.add("challenge"); }
  void protocolLoginSuccessSig(UserLoginProcess*) override { lines.add("success"); }
  void protocolNegotiateSecGUID(UserLoginProcess*) override { lines.add("secguid"); }
  void protocolLoginFailed(UserLoginProcess*, int32_t result, std::shared_ptr<SorvErrInfo>) override {
    lines.add("failed " + std::to_string(result));
  }
  void protocolLoginError(UserLoginProcess*, int32_t result, std::shared_ptr<SorvErrInfo>) override {
    lines.add("smserror " + std::to_string(result));
  }
  void protocolShowPicture(UserLoginProcess*) override { lines.add("picture"); }
  void protocolInputSmsCode(UserLoginProcess*, std::shared_ptr<SorvMbPhoneInfo>) override { lines.add("sms"); }
  void protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess*) override { lines.add("smsverify"); }
  // Leaves no line on purpose: the tests count lines to know when a login has ended, and this one
  // would shift the count.
  void protocolSetPwdFlag(UserLoginProcess*, int8_t) override {}
  // Grows for the whole test, as neither the fixture nor resetLoginProcess empties it. A second
  // login in the same test therefore waits for the old lines plus its own.
  kuile::test::EventLines lines;
};

enum class Road { Tcp, Http };

class ProtocolE2E : public ::testing::TestWithParam<Road> {
 protected:
  // The order matters. The platform info has to exist before the key is set on it, the server list
  // before the transport services are built from it, and the queue before onQueue is first used.
  void SetUp() override {
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
    InitSorvelPlatformInfo();
    // Both halves come from the server, so it can work out the key that the first request is
    // encrypted with.
    auto agreement = server.clientAgreement();
    sorvelPlatformInfo->setECDHShareKey(std::span<const uint8_t>(agreement.shareKey),
                                        std::span<const uint8_t>(agreement.clientPublicKey));
    server.addAccount(kuile::test::LoginTestAccount::withPassword(kUin, "secret"));

    RemortServerList::Sources sources;
    // Network state and carrier are fixed values, so the list is told the same on whatever machine
    // the test runs.
    sources.netState = [] { return 2; };
    sources.carrier = "Unknown";
    list = std::make_shared<RemortServerList>(sources);
    ASSERT_TRUE(list->setHostType(RemortServerList::kHostTypeSetServer, std::string("127.0.0.1"), server.port()));
    // The list starts out on TCP, so only the HTTP road needs a switch. The server takes both
    // transports on one port, and httpPort is set to it before the switch.
    if (GetParam() == Road::Http) {
      auto settings = SorvTransportSettings::builtIn();
      settings.httpPort = server.port();
      ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
      list->switchNetworkType();
    }
    setSorvTransportServices(SorvRealTransportServices(list));
    queue = platform::DispatchQueue::create("login run queue");
    // The process gets a plain pointer to sdk, so sdk has to outlive it.
    process = std::make_shared<UserLoginProcess>(8001, "1.0", 1, 1, &sdk);
    process->sorvProtocol()->setProtocolDispatchQueue(queue);
    // Work on the process goes through its own run queue, where its callbacks arrive too, so the
    // test thread doesn't touch it while a reply is being handled.
    onQueue([&] {
      process->setPkgHeadUin(kUin);
      process->setSrcAppid(kAppId, 1, kAppId, 1);
      const std::string password = "secret";
      // The ticket is built from the MD5 of the password, not from its text. The text has to be
      // the one given to addAccount above.
      const auto md5 =
          SorvelMd5HashBuffer(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
      tgtgt = std::make_shared<MemSig>();
      ASSERT_EQ(process->genTGTGTbyPasswd(md5, kUin, 1, tgtgt.get(), 1, 0), 1);
    });
  }
  // The login is ended on the queue first, then the process is dropped, and the queue goes last
  // because the reset still runs on it. The globals follow, so the next test doesn't inherit this
  // one's server, port or keys.
  void TearDown() override {
    onQueue([&] { process->resetLoginProcess(); });
    process.reset();
    queue.reset();
    resetSorvTransportServices();
    // Done on both roads, since the re-send test installs its own settings on TCP as well.
    SorvTransportSettings::setCurrent(std::nullopt);
    ResetSorvelPlatformInfoForTesting();
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }
  // Blocks until the work has run, which is why callers can capture locals by reference and read
  // results straight afterwards.
  void onQueue(const std::function<void()>& work) { queue->sync(work); }
  // Returns only whether the login could be started, with 0 for yes. How it ended arrives later as
  // a line in sdk.lines.
  int login() {
    int rc = -1;
    onQueue([&] { rc = process->loginWithPasswd(tgtgt, std::nullopt, 1); });
    return rc;
  }
  // n counts from the start of the test, not from the last login. The whole snapshot is returned,
  // so a surplus callback that has arrived also breaks the caller's comparison. The check is an
  // EXPECT because a gtest ASSERT can't be used in a function that returns a value.
  std::vector<std::string> waitLines(size_t n) {
    EXPECT_TRUE(sdk.lines.waitFor(n, 10s)) << "callbacks so far: " << sdk.lines.snapshot().size();
    return sdk.lines.snapshot();
  }

  kuile::test::TempHome home;
  LoginServerPeer server;
  std::shared_ptr<RemortServerList> list;
  std::shared_ptr<platform::DispatchQueue> queue;
  // Declared before process, so it is destroyed after the object that points to it.
  SdkLines sdk;
  std::shared_ptr<UserLoginProcess> process;
  std::shared_ptr<MemSig> tgtgt;
};

// Scripted replies are used up in order: the login request gets the picture, the answer to it gets
// the success.
TEST_P(ProtocolE2E, ProtocolPasswordLoginE2E) {
  server.script({LoginReply::picture(), LoginReply::success()});
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(waitLines(1), std::vector<std::string>{"picture"});

  // The user's answer to the picture goes back with the login context.
  onQueue([&] {
    // The picture's record was filed by the process when the reply came in. The cast gives null if
    // it is absent or of another type, and the assertion then leaves this lambda only, not the
    // test.
    auto pic = std::dynamic_pointer_cast<SorvTlv_0x105>(process->basicTlvByTag(0x105));
    ASSERT_TRUE(pic);
    auto answer = std::make_shared<SorvTlv_0x2>();
    answer->wPicSigVer = 2;
    answer->sCode = "abcd";
    // The signature that came with the picture is handed back in the answer. The record has to be
    // added before checkPic, which builds its request from what the process holds.
    answer->acEncryptKey = pic->acSig;
    process->addBasicTlv(answer);
    ASSERT_EQ(process->checkPic(), 0);
  });
  EXPECT_EQ(waitLines(2), (std::vector<std::string>{"picture", "success"}));

  ASSERT_TRUE(server.waitForRequests(2, 5s));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].ok()) << seen[0].error;
  EXPECT_EQ(seen[0].subCommand, 9);
  EXPECT_EQ(seen[0].encryptionType, 1);
  ASSERT_TRUE(seen[0].tgtgt);
  ASSERT_TRUE(seen[0].a1Key);
  // The server got this key by opening the password ticket, so equality shows that the ticket
  // arrived whole and was made for this login.
  EXPECT_EQ(Bytes(seen[0].a1Key->begin(), seen[0].a1Key->end()), *tgtgt->sigKey);
  ASSERT_TRUE(seen[0].inner144) << "0x144 deciphers under the A1 key";
  ASSERT_TRUE(seen[1].ok()) << seen[1].error;
  EXPECT_EQ(seen[1].subCommand, 2);
  EXPECT_EQ(seen[1].tags(), (std::vector<uint16_t>{0x104, 0x2, 0x116}));
  // The context is the server's own for this uin, returned byte for byte; it ties the answer to
  // the login that asked for the picture.
  EXPECT_EQ(seen[1].value(0x104), server.loginContext(kUin));

  // The tickets of the success are filed for the main login object.
  onQueue([&] {
    const auto* tgt = process->sigTlvDictByTag(0x10a);
    ASSERT_TRUE(tgt);
    // Tickets are keyed by app id in decimal text: 0x2000 is looked up as "8192".
    EXPECT_TRUE(tgt->count(std::to_string(kAppId)));
    const auto issued = server.issuedTickets();
    ASSERT_FALSE(issued.empty());
    auto record = std::dynamic_pointer_cast<SorvTlv_Buff>(tgt->begin()->second);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->acSigBuff, issued.back().tgt);
  });
}

// One login call leads to two requests but a single callback, because the process answers the
// first refusal itself by sending the login again.
TEST_P(ProtocolE2E, ProtocolKeyAgreementRefusedE2E) {
  const Bytes backSig{0xB1, 0xB2, 0xB3, 0xB4};
  server.script({LoginReply::keyAgreementRefused(backSig), LoginReply::success()});
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(waitLines(1), std::vector<std::string>{"success"});
  ASSERT_TRUE(server.waitForRequests(2, 5s));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].encryptionType, 1);
  ASSERT_TRUE(seen[1].ok()) << seen[1].error;
  EXPECT_EQ(seen[1].subCommand, 9);
  // The repeat changes from encryption type 1 to 2, leaves out the client public key and returns
  // the server's signature in 0x172.
  EXPECT_EQ(seen[1].encryptionType, 2);
  EXPECT_TRUE(seen[1].clientPublicKey.empty());
  EXPECT_EQ(seen[1].value(0x172), backSig);

  // A second refusal of the same login is the end of it.
  server.clearRequests();
  // The reset starts a new login, which is again allowed one repeat. The server's requests were
  // cleared but the callback lines were not, so "success" is still the first line below.
  onQueue([&] { process->resetLoginProcess(); });
  server.script({LoginReply::keyAgreementRefused(backSig), LoginReply::keyAgreementRefused(backSig)});
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(waitLines(2), (std::vector<std::string>{"success", "failed 256"}));
  EXPECT_TRUE(server.waitForRequests(2, 5s));
  // Checked after the failure has been reported: two requests and no third means the process gave
  // up instead of repeating again.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_P(ProtocolE2E, ProtocolForgedReplyE2E) {
  // A success that anyone who saw the request could have made: it is under the request's own key.
  kuile::test::ServerTlv0x173 redirect;
  // Gives the reply something besides tickets that could be filed, so the checks below can tell
  // whether any of it was taken in.
  redirect.entries = {{1, "evil.test", 1}, {2, "evil.test", 2}};
  server.script({LoginReply::success().under(kuile::test::LoginReplyKey::FrameKey).add(redirect)});
  // Read before the login, to show afterwards that the refused reply didn't move the clock
  // difference.
  const int32_t diff = sorvelPlatformInfo->dwDiffTime();
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(waitLines(1), std::vector<std::string>{"failed 6"});
  onQueue([&] {
    EXPECT_EQ(process->sigTlvDictByTag(0x10a), nullptr);
    EXPECT_EQ(process->basicTlvByTag(0x173), nullptr);
  });
  EXPECT_EQ(sorvelPlatformInfo->dwDiffTime(), diff);
}

TEST_P(ProtocolE2E, ProtocolNetworkResendE2E) {
  // The HTTP road is on the server's port too, so the re-send over the other transport reaches it.
  auto settings = SorvTransportSettings::builtIn();
  // On the TCP road SetUp left the HTTP port at its built-in value, so it has to be set here.
  settings.httpPort = server.port();
  ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
  server.script({LoginReply::faulty(kuile::test::LoginFault::Reset), LoginReply::success()});
  // Taken before the login because the re-send switches the shared list, and the switch is still
  // in place after the success.
  const int32_t typeBefore = list->wNetworkType();
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(waitLines(1), std::vector<std::string>{"success"});
  ASSERT_TRUE(server.waitForRequests(2, 5s));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].subCommand, 9);
  EXPECT_EQ(seen[1].subCommand, 9);
  EXPECT_NE(seen[0].transport, seen[1].transport) << "the re-send goes over the other transport";
  EXPECT_NE(list->wNetworkType(), typeBefore);

  // Twice in a row: failure 1.
  onQueue([&] { process->resetLoginProcess(); });
  server.script(
      {LoginReply::faulty(kuile::test::LoginFault::Reset), LoginReply::faulty(kuile::test::LoginFault::Reset)});
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(waitLines(2), (std::vector<std::string>{"success", "failed 1"}));
}

// Every sub-command as the server reads it: the records in their order.
TEST_P(ProtocolE2E, EverySubCommandReachesTheServerWithItsRecordsInOrder) {
  using Tags = std::vector<uint16_t>;
  // These two records are sent only if the machine has a value for them, so the expectation is
  // worked out at run time. With a vendor id but no MAC it is just 0x190.
  auto macAndVendor = [] {
    Tags t;
    if (auto mac = sorvelPlatformInfo->sMacInfo(); mac && !mac->empty()) t.push_back(0x187);
    if (auto vendor = sorvelPlatformInfo->sVendorID(); vendor && !vendor->empty()) t.push_back(0x190);
    return t;
  };
  auto join = [](Tags a, const Tags& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The contents are arbitrary, since the cases compare tags and not values.
  auto ticket = [] {
    auto t = std::make_shared<MemSig>();
    t->sig = Bytes{1, 2, 3};
    t->sigKey = Bytes(16, 0x42);
    return t;
  };
  struct Case {
    uint16_t sub;
    // Tags put on the process before the call. Their order doesn't decide the order sent:
    // sub-command 8 holds 0x174 before 0x17a but sends 0x17a first.
    Tags held;
    std::function<int(UserLoginProcess&)> call;
    Tags expected;
  };
  // exchangeSig appears three times because its second argument picks the sub-command: none gives
  // 10, a byte buffer 15, a second ticket 11.
  const std::vector<Case> cases = {
      {9,
       {},
       [&](UserLoginProcess& p) { return p.loginWithPasswd(tgtgt, std::nullopt, 1); },
       join(Tags{0x100, 0x107, 0x116, 0x142, 0x16e, 0x147, 0x144, 0x145, 0x18, 0x141, 0x106},
            join(macAndVendor(), {0x191}))},
      {2, {0x104, 0x2}, [](UserLoginProcess& p) { return p.checkPic(); }, {0x104, 0x2, 0x116}},
      {3, {0x104, 0x8}, [](UserLoginProcess& p) { return p.refreshPic(); }, {0x104, 0x8, 0x116}},
      {7, {0x104, 0x174, 0x17c}, [](UserLoginProcess& p) { return p.checkSmsCode(); }, {0x104, 0x174, 0x17c, 0x116}},
      {8, {0x104, 0x174, 0x17a}, [](UserLoginProcess& p) { return p.refreshSmsCode(); }, {0x104, 0x17a, 0x174, 0x116}},
      {4, {0x112}, [](UserLoginProcess& p) { return p.nameToUin(); }, {0x100, 0x107, 0x116, 0x112, 0x191}},
      {10,
       {},
       [&](UserLoginProcess& p) { return p.exchangeSig(ticket()); },
       {0x100, 0x142, 0x16e, 0x147, 0x144, 0x145, 0x116, 0x18, 0x141, 0x10a}},
      {15,
       {},
       [&](UserLoginProcess& p) { return p.exchangeSig(ticket(), std::optional<Bytes>(Bytes{5})); },
       join(Tags{0x100, 0x142, 0x16e, 0x147, 0x144, 0x107, 0x145, 0x116, 0x18, 0x141, 0x106, 0x16a}, macAndVendor())},
      {11,
       {},
       [&](UserLoginProcess& p) { return p.exchangeSig(ticket(), ticket()); },
       {0x100, 0x10a, 0x143, 0x116, 0x142, 0x16e, 0x147}},
      {6, {0x104, 0x123}, [](UserLoginProcess& p) { return p.checkChallenge(12); }, {0x104, 0x123}},
      {13,
       {0x148, 0x153},
       [&](UserLoginProcess& p) { return p.quickLogin(ticket(), std::nullopt); },
       join(Tags{0x106, 0x16e, 0x147, 0x144, 0x100, 0x116, 0x142, 0x145, 0x18, 0x141}, macAndVendor())},
      {17,
       {0x112},
       [](UserLoginProcess& p) { return p.checkSmsVerifyLoginAccount(); },
       {0x100, 0x112, 0x116, 0x142, 0x145}},
      {18,
       {0x127, 0x184},
       [](UserLoginProcess& p) { return p.checkSmsVerifyLoginCode(); },
       {0x127, 0x184, 0x116, 0x142}},
      {19, {0x104}, [](UserLoginProcess& p) { return p.refreshSmsVerifyLoginCode(); }, {0x104, 0x116}},
      {20, {0x104, 0x401}, [](UserLoginProcess& p) { return p.negotiateSecGUID(); }, {0x104, 0x116, 0x401}},
  };
  // Requests and callback lines both pile up over the loop, so the third case waits for three of
  // each.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sub-command " << c.sub);
    onQueue([&] {
      // Has to come before the records are added, or the previous case's records could end up in
      // this request.
      process->resetLoginProcess();
      for (uint16_t tag : c.held) {
        if (tag == 0x112) {
          auto name = std::make_shared<SorvTlv_String>(0x112);
          name->sString = "nobody";
          process->addBasicTlv(name);
        } else {
          process->addBasicTlv(std::make_shared<SorvTlv_Buff>(tag, Bytes{1, 2}));
        }
      }
      // A failure here leaves only the lambda. The wait below then finds no new request, and its
      // assertion ends the test.
      ASSERT_EQ(c.call(*process), 0);
    });
    ++n;
    ASSERT_TRUE(server.waitForRequests(n, 5s));
    // The last request is this case's own, because each case sends one and the loop waits for it
    // before going on.
    const auto seen = server.requests().back();
    ASSERT_TRUE(seen.ok()) << seen.error;
    EXPECT_EQ(seen.head.command, 0x810);
    EXPECT_EQ(seen.subCommand, c.sub);
    EXPECT_EQ(seen.tags(), c.expected);
    EXPECT_EQ(seen.declaredCount, seen.records.size());
    // Waiting for the callback too keeps the next reset from cutting off a reply that is still on
    // its way.
    ASSERT_TRUE(sdk.lines.waitFor(n, 10s));
  }
}

// The generator names each run after its road, for example
// Roads/ProtocolE2E.ProtocolNetworkResendE2E/Tcp.
INSTANTIATE_TEST_SUITE_P(Roads, ProtocolE2E, ::testing::Values(Road::Tcp, Road::Http),
                         [](const auto& info) { return info.param == Road::Tcp ? "Tcp" : "Http"; });

}  // namespace
}  // namespace sorvel
