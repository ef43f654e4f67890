// The transfer command end to end: an account signs in at the test login server, then the transfer
// interface sends commands with and without that account, with and without the key agreement, over
// TCP and HTTP; the server decodes each frame with the test side's own codec and answers from
// scripts. The outcomes reach a recording delegate.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "login/sdk/SorvSdk_v2.h"
#include "login/sdk/SorvTranSdk.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using kuile::test::kTransferCommand;
using kuile::test::LoginBodyKey;
using kuile::test::LoginFault;
using kuile::test::LoginReply;
using kuile::test::LoginReplyKey;
using kuile::test::LoginRequestSeen;
using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;
using kuile::test::tlvBytes;
using namespace std::chrono_literals;

constexpr uint32_t kUin = 20002;
constexpr uint32_t kAppId = 0x2001;
constexpr uint32_t kRole = 114;
const std::string kPassword = "Secret-pw-42";
const Bytes kPayload = {'h', 'e', 'l', 'l', 'o'};

enum class Road { Tcp, Http };

struct Outcome {
  bool success = false;
  int32_t result = 0;
  std::optional<std::string> msg;
  Bytes data;
  bool v2 = false;
};

class TranRecorder : public SorvTranCallbackProtocol {
 public:
  bool answers(Method) const override { return v2; }
  void tranSuccessWithData(const Bytes& data) override { add({true, 0, std::nullopt, data, false}); }
  void tranFailed(int32_t result, const std::optional<std::string>& msg) override {
    add({false, result, msg, {}, false});
  }
  void tranSuccess_v2(SorvTranSdk&, const Bytes& data) override { add({true, 0, std::nullopt, data, true}); }
  void tranFailed_v2(SorvTranSdk&, int32_t result, const std::optional<std::string>& msg) override {
    add({false, result, msg, {}, true});
  }
  bool wait(size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] { return outcomes_.size() >= n; });
  }
  std::vector<Outcome> outcomes() {
    std::lock_guard lock(m_);
    return outcomes_;
  }

  bool v2 = false;
  // Runs inside the outcome call (after it is recorded), on the carrier's queue. Set and cleared
  // by the test while the carrier's queue may be calling it: under the lock.
  void setThen(std::function<void(const Outcome&)> then) {
    std::lock_guard lock(m_);
    then_ = std::move(then);
  }

 private:
  void add(Outcome o) {
    std::function<void(const Outcome&)> then;
    {
      std::lock_guard lock(m_);
      outcomes_.push_back(o);
      then = then_;
    }
    if (then) then(o);
    std::lock_guard lock(m_);
    cv_.notify_all();  // under the lock: the waiting test may destroy the recorder once it has seen it
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
  std::function<void(const Outcome&)> then_;
};

class TransferE2E : public SdkTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    server.addAccount(LoginTestAccount::withPassword(kUin, kPassword));
    auto settings = SorvTransportSettings::builtIn();
    settings.httpPort = server.port();
    settings.transferPort = server.port();
    ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    onQueue(api, [&] {
      EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), server.port()));
      if (GetParam() == Road::Http) RemortServerList::shared()->switchNetworkType();
    });
    auto receiver = std::make_shared<RecordingReceiver>();
    ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0xF36F7, 0, nullptr,
                                                    std::string(kPassword), 1, receiver),
              0);
    ASSERT_TRUE(drainUntil([&] { return receiver->count() >= 1; }));
    ASSERT_EQ(receiver->calls().back().form, "loginSuccessSig_v2_tag");
    // The process report of that login has gone out; only the transfers of the test are looked at.
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    server.clearRequests();
    issued = server.issuedTickets().back();
    // The list's own port is not the transfer's.
    onQueue(api, [&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), 1)); });
    tran = SorvTranSdk::initWithSorvelSdk(std::weak_ptr<SorvSdk_v2>(api), recorder);
  }
  void TearDown() override {
    tran.reset();
    api.reset();
    SdkTest::TearDown();
    SorvTransportSettings::setCurrent(std::nullopt);
  }
  // Sends on the run queue, as the library's users do.
  int32_t send(bool account, uint8_t ecdh, std::optional<Bytes> data = kPayload, uint32_t appid = kAppId,
               const std::string& who = std::to_string(kUin)) {
    int32_t code = -1;
    onQueue(api, [&] {
      code = account ? tran->sendToSorvelTran(who, appid, kRole, data, ecdh)
                     : tran->sendToSorvelTran(appid, kRole, data, ecdh);
    });
    return code;
  }
  std::vector<LoginRequestSeen> seen(size_t n) {
    EXPECT_TRUE(server.waitForRequests(n, 10s));
    return server.requests();
  }

  LoginServerPeer server;
  kuile::test::LoginIssuedTickets issued;
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<TranRecorder> recorder = std::make_shared<TranRecorder>();
  std::shared_ptr<SorvTranSdk> tran;
};

INSTANTIATE_TEST_SUITE_P(Roads, TransferE2E, ::testing::Values(Road::Tcp, Road::Http),
                         [](const auto& info) { return info.param == Road::Tcp ? "Tcp" : "Http"; });

// Each form as the server decodes it: head, body key, transfer type, ticket and the data behind the
// server time.
TEST_P(TransferE2E, FramesWithAndWithoutAccountAndKeyAgreement) {
  struct Row {
    const char* name;
    bool account;
    uint8_t ecdh;
  };
  const Row rows[] = {{"account, agreement", true, 1},
                      {"account, plain", true, 0},
                      {"no account, agreement", false, 1},
                      {"no account, plain", false, 0}};
  size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(send(row.account, row.ecdh), 0);
    ++n;
    ASSERT_TRUE(recorder->wait(n));
    EXPECT_TRUE(recorder->outcomes().back().success);
    const LoginRequestSeen s = seen(n).back();
    ASSERT_TRUE(s.ok()) << s.error;
    ASSERT_TRUE(s.transfer);
    EXPECT_EQ(s.head.command, kTransferCommand);
    EXPECT_EQ(s.head.version, 8001);
    EXPECT_EQ(s.head.cmdVer, row.ecdh ? 6 : 0);
    EXPECT_EQ(s.head.uin, row.account ? kUin : 0u);
    EXPECT_EQ(s.encryptionType, row.ecdh ? 1 : 0);
    EXPECT_EQ(s.keyUsed, row.ecdh ? LoginBodyKey::ShareKey : LoginBodyKey::FrameKey);
    EXPECT_EQ(s.transfer->tranType, row.account ? 1 : 0);
    EXPECT_EQ(s.transfer->appId, kAppId);
    EXPECT_EQ(s.transfer->role, kRole);
    EXPECT_EQ(s.transfer->ticket, row.account ? issued.st : Bytes{});
    EXPECT_FALSE(s.transfer->backSig);
    EXPECT_EQ(s.transfer->payload, kPayload);
    EXPECT_TRUE(s.transfer->serverTime);
    if (GetParam() == Road::Http) {
      EXPECT_EQ(s.httpPath, LoginServerPeer::kHttpPath);
    }
  }
}

// A refusal of the key agreement (180, its list holding another record before 0x172) answered from
// inside the failure call: that send goes as type 3 with the back-signature; the next one after the
// call is type 1 again. The resent one's outcome may come from the socket's queue before the send
// inside the call has returned: its code is waited for on its own.
TEST_P(TransferE2E, RefusalIsResentOnceFromInsideTheCallback) {
  LoginReply refused = LoginReply::withCode(180);
  refused.records = {tlvBytes(0x100, Bytes{1, 2}), tlvBytes(0x172, Bytes{0xB1, 0xB2, 0xB3})};
  server.scriptFor(kTransferCommand, kRole, {refused});
  std::atomic<bool> refusedOnce{false};
  std::promise<int32_t> resent;
  auto resentCode = resent.get_future();
  recorder->setThen([&](const Outcome& o) {
    if (!o.success && o.result == 180 && !refusedOnce.exchange(true)) {
      resent.set_value(tran->sendToSorvelTran(kAppId, kRole, kPayload, 1));
    }
  });
  ASSERT_EQ(send(false, 1), 0);
  ASSERT_EQ(resentCode.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(recorder->wait(2));
  recorder->setThen(nullptr);
  EXPECT_EQ(resentCode.get(), 0);
  auto out = recorder->outcomes();
  EXPECT_EQ(out[0].result, 180);
  EXPECT_FALSE(out[0].msg);
  EXPECT_TRUE(out[1].success);

  ASSERT_EQ(send(false, 1), 0);
  ASSERT_TRUE(recorder->wait(3));
  const auto s = seen(3);
  ASSERT_TRUE(s[1].ok()) << s[1].error;
  EXPECT_EQ(s[1].head.cmdVer, 6);
  EXPECT_EQ(s[1].encryptionType, 3);
  EXPECT_TRUE(s[1].clientPublicKey.empty());
  EXPECT_EQ(s[1].transfer->backSig, Bytes({0xB1, 0xB2, 0xB3}));
  EXPECT_EQ(s[1].transfer->payload, kPayload);
  EXPECT_EQ(s[2].encryptionType, 1);
  EXPECT_FALSE(s[2].transfer->backSig);
}

// Replies as the delegate sees them.
TEST_P(TransferE2E, RepliesReachTheDelegateOnce) {
  auto data = [](uint8_t code, uint8_t sub, Bytes bytes) {
    LoginReply r = LoginReply::withCode(code);
    r.subCommand = sub;
    r.reserved = {0xEE, 0xEF};
    r.data = std::move(bytes);
    return r;
  };
  LoginReply underFrameKey = data(0, 0, {'x'});
  underFrameKey.key = LoginReplyKey::FrameKey;
  struct Row {
    const char* name;
    bool account;
    uint8_t ecdh;
    LoginReply reply;
    Outcome expected;
  };
  const std::string error = SorvTransport::kReplyErrorText;
  const Row rows[] = {
      {"sub-command 2 under the ticket key", true, 0, data(0, 2, {'a', 'b', 'c'}), {true, 0, {}, {'a', 'b', 'c'}}},
      {"sub-command 0 as it came", true, 1, data(0, 0, {'d'}), {true, 0, {}, {'d'}}},
      {"sub-command 1 with no ticket sent", false, 0, data(0, 1, {'e'}), {false, 16, error, {}}},
      {"another code", true, 0, data(5, 0, {}), {false, 16, std::nullopt, {}}},
      {"start byte", false, 0, LoginReply::faulty(LoginFault::BadStartByte), {false, 16, error, {}}},
      {"end byte", false, 0, LoginReply::faulty(LoginFault::BadEndByte), {false, 16, error, {}}},
      {"short length", false, 0, LoginReply::faulty(LoginFault::BadLength, 12), {false, 16, error, {}}},
      {"agreement reply under the clear key", false, 1, underFrameKey, {false, 16, error, {}}},
      {"closed", false, 0, LoginReply::faulty(LoginFault::Close), {false, 1, std::nullopt, {}}},
      {"half a reply, then closed", false, 0, LoginReply::faulty(LoginFault::CutShort), {false, 1, std::nullopt, {}}},
      {"reset", false, 0, LoginReply::faulty(LoginFault::Reset), {false, 1, std::nullopt, {}}},
  };
  size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.scriptFor(kTransferCommand, kRole, {row.reply});
    ASSERT_EQ(send(row.account, row.ecdh), 0);
    ++n;
    ASSERT_TRUE(recorder->wait(n));
    const Outcome o = recorder->outcomes().back();
    EXPECT_EQ(o.success, row.expected.success);
    EXPECT_EQ(o.result, row.expected.result);
    EXPECT_EQ(o.msg, row.expected.msg);
    EXPECT_EQ(o.data, row.expected.data);
    EXPECT_FALSE(tran->iInTranProcess());
  }
  EXPECT_EQ(recorder->outcomes().size(), n);
}

TEST_P(TransferE2E, SilenceFailsAfterTheListsTimeout) {
  onQueue(api, [&] { api->globalSorvelSdk()->setSorvelTimeout(1); });
  server.scriptFor(kTransferCommand, kRole, {LoginReply::faulty(LoginFault::Silence)});
  ASSERT_EQ(send(true, 0), 0);
  ASSERT_TRUE(recorder->wait(1));
  EXPECT_EQ(recorder->outcomes()[0].result, 1);
}

// Refusals before anything is written, one transfer at a time, and the outcome forms.
TEST_P(TransferE2E, RefusalsBusyResetAndPreferredForms) {
  EXPECT_EQ(send(true, 0, std::nullopt), SorvTranSdk::kBadData);
  EXPECT_EQ(send(false, 0, std::nullopt), SorvTranSdk::kBadData);
  EXPECT_EQ(send(true, 0, kPayload, kAppId + 1), SorvTranSdk::kNoTicket);  // no "ST" for that app id
  EXPECT_EQ(send(true, 0, kPayload, kAppId, "nobody@example.com"), SorvTranSdk::kNoTicket);
  EXPECT_EQ(send(true, 0, kPayload, kAppId, " " + std::to_string(kUin)), SorvTranSdk::kNoTicket);  // untrimmed
  EXPECT_EQ(send(false, 0, Bytes(SorvTransport::kMaxPlainCallerData + 1, 'z')), SorvTranSdk::kBadData);
  EXPECT_EQ(send(false, 0, Bytes(31000, 'z')), 0);
  ASSERT_TRUE(recorder->wait(1));
  EXPECT_EQ(seen(1).size(), 1u);  // the refused sends wrote nothing

  // A second send while one is out is refused; a reset drops the first outcome.
  server.scriptFor(kTransferCommand, kRole, {LoginReply::faulty(LoginFault::Silence)});
  ASSERT_EQ(send(true, 0), 0);
  EXPECT_EQ(send(false, 1), SorvTranSdk::kBusy);
  ASSERT_TRUE(server.waitForRequests(2, 10s));
  tran->resetTranProcess();
  // The preferred forms, and a send from inside the success call (whose own outcome may come before
  // that send has returned).
  recorder->v2 = true;
  std::atomic<bool> sentInside{false};
  std::promise<int32_t> inside;
  auto insideCode = inside.get_future();
  recorder->setThen([&](const Outcome& o) {
    if (o.success && !sentInside.exchange(true)) inside.set_value(tran->sendToSorvelTran(kAppId, kRole, kPayload, 0));
  });
  ASSERT_EQ(send(false, 1), 0);
  ASSERT_EQ(insideCode.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(recorder->wait(3));
  recorder->setThen(nullptr);
  EXPECT_EQ(insideCode.get(), 0);
  const auto out = recorder->outcomes();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[1].v2 && out[1].success);
  EXPECT_TRUE(out[2].v2 && out[2].success);
}

// A refused connection is reported from the socket's queue, which may be before the send that
// opened it has returned: the send still counts as sent, and the refusal is its one outcome.
TEST_P(TransferE2E, ConnectionRefusedSoonIsOneNetworkFailure) {
  if (GetParam() == Road::Http) GTEST_SKIP() << "HTTP goes to a port of its own";
  auto settings = SorvTransportSettings::current();
  settings.transferPort = 1;
  ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
  constexpr size_t kSends = 40;
  for (size_t i = 1; i <= kSends; ++i) {
    ASSERT_EQ(send(false, 0), 0) << "send " << i;
    ASSERT_TRUE(recorder->wait(i));
    ASSERT_TRUE(drainUntil([&] { return !tran->iInTranProcess(); }));
  }
  const auto out = recorder->outcomes();
  ASSERT_EQ(out.size(), kSends);
  for (const auto& o : out) EXPECT_EQ(o.result, 1);
}

TEST_P(TransferE2E, HostThatCannotBeReachedGives18) {
  onQueue(api, [&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("no such host"), 1)); });
  if (GetParam() == Road::Tcp) GTEST_SKIP() << "a TCP connect is refused later, not at once";
  EXPECT_EQ(send(false, 0), SorvTranSdk::kNoServer);
  EXPECT_FALSE(tran->iInTranProcess());
}

}  // namespace
}  // namespace sorvel::test
