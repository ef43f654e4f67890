// The QR-code flow in one process against the test login server's QR role: both devices' roads,
// the request guards, the one resend after a refused key agreement, and requests started from
// several threads. (The carrier's failures are with QrLoginE2E.)

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "login/protocol/SorvWording.h"
#include "tests/login/qrcode/QrFlowFixture.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using kuile::test::kQrRole;
using kuile::test::kTransferCommand;
using kuile::test::LoginFault;
using kuile::test::LoginReply;
using kuile::test::QrCodeRole;
using namespace std::chrono_literals;

// A transfer refused for the key agreement (180), its record list holding the back-signature.
LoginReply refused(const Bytes& backSig) {
  LoginReply r = LoginReply::withCode(180);
  r.records = {kuile::test::tlvBytes(0x172, backSig)};
  return r;
}

// Keeps a queue busy with one task until released; `then` runs in that task once it is let go, so it
// runs before anything posted to the queue meanwhile.
class QueueHold {
 public:
  explicit QueueHold(const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void()> then = {}) {
    queue->async([this, then = std::move(then)] {
      entered_.count_down();
      release_.wait();
      if (then) then();
      done_.count_down();
    });
    entered_.wait();
  }
  ~QueueHold() {
    release();
    done_.wait();
  }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;
  void release() {
    if (released_) return;
    released_ = true;
    release_.count_down();
  }

 private:
  std::latch entered_{1}, release_{1}, done_{1};
  bool released_ = false;
};

// No server the HTTP road can reach: the carrier refuses every send at once with 18.
void unreachable(const std::shared_ptr<SorvSdk_v2>& api) {
  api->runQueue()->sync([&] {
    EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("no such host"), 1));
    if (RemortServerList::shared()->wNetworkType() == 0) RemortServerList::shared()->switchNetworkType();
  });
}

TEST_F(QrFlowTest, BothDevicesFromPictureToStoredTickets) {
  const auto login = signIn();
  // Showing: the picture, then a query before anyone confirmed.
  showPicture();
  auto pic = recorder->last();
  EXPECT_EQ(pic.queue, platform::DispatchQueue::main().get());
  EXPECT_TRUE(pic.picture && pic.picture->size() > 8);
  EXPECT_EQ(pic.time, 120u);
  EXPECT_EQ(pic.query, 3);
  EXPECT_EQ(sorvelPlatformInfo->qrSig(), role.lastCode()->qrSig);
  ASSERT_EQ(flow->queryQRconfirm(kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(2));
  EXPECT_EQ(recorder->last().name, "auth_failed");
  EXPECT_EQ(recorder->last().code, 0x30);
  EXPECT_EQ(recorder->last().msg, "");

  // Scanning: verify, then confirm with the password ticket the server asked for.
  const std::string text = scannedText();
  EXPECT_EQ(QRCodeSdk::getAppidByLoginQRCode(text), kQrAppId);
  ASSERT_EQ(flow->verifyQRCode(text, std::to_string(kQrUin), kQrAppId), 0);
  EXPECT_NE(flow->iQRCodeState(), QRCodeSdk::kIdle);  // sent, or already verified
  ASSERT_TRUE(recorder->wait(3));
  EXPECT_EQ(recorder->last().name, "verify_succ");
  EXPECT_EQ(recorder->last().msg, "奎勒网页版");
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kVerified);
  EXPECT_EQ(sorvelPlatformInfo->needWta1(), 1);
  ASSERT_TRUE(flow->addConfirmUploadTlv(64, Bytes{0x64}));
  ASSERT_EQ(flow->confirmQRCode(text, 7, Bytes{0x07}), 0);
  ASSERT_TRUE(recorder->wait(4));
  EXPECT_EQ(recorder->last().name, "confirm_succ");
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kIdle);

  const auto seen = role.requests();
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_TRUE(seen[2].verify);
  EXPECT_EQ(seen[2].verify->tgt, login.tgt);
  EXPECT_EQ(seen[2].verify->tags, (std::vector<uint16_t>{3, 5, 20}));
  const std::string bundle = *sorvelPlatformInfo->appMainBundleIndentify();
  EXPECT_EQ(seen[2].verify->record(9)->value, Bytes(bundle.begin(), bundle.end()));
  ASSERT_TRUE(seen[3].confirm);
  const auto& confirm = *seen[3].confirm;
  EXPECT_EQ(confirm.account, kQrUin);
  EXPECT_EQ(confirm.record(24)->value, login.passwordTicket);
  EXPECT_EQ(confirm.record(25)->value, login.noPicSig);
  EXPECT_EQ(kuile::test::QrRecord22::decode(confirm.record(22)->value)->appId, kQrAppId);
  EXPECT_TRUE(kuile::test::QrRecord29::decode(confirm.record(29)->value));
  EXPECT_EQ(confirm.record(64)->value, Bytes{0x64});
  EXPECT_EQ(confirm.record(7)->value, Bytes{0x07});
  // The scanning account's remembered ticket is the one of the block.
  const auto renewed = role.blockTickets().back();
  EXPECT_EQ(storedTicket(kQrUin)->ticket, renewed.passwordTicket);
  EXPECT_EQ(sorvelPlatformInfo->scan_A1Key(), login.passwordTicketKey);

  // Showing again: the confirmation, with the account's tickets stored before auth_succ.
  ASSERT_EQ(flow->queryQRconfirm(kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(5));
  EXPECT_EQ(recorder->last().name, "auth_succ");
  EXPECT_EQ(recorder->last().uin, kQrUin);
  const auto handed = role.queryTickets().back();
  EXPECT_EQ(storedTicket(kQrUin)->ticket, handed.passwordTicket);
  EXPECT_EQ(storedTicket(kQrUin)->key, handed.passwordTicketKey);
  EXPECT_EQ(sorvelPlatformInfo->lastLoginUserAccount(), std::to_string(kQrUin));
  for (const auto& c : recorder->calls()) EXPECT_EQ(c.queue, platform::DispatchQueue::main().get()) << c.name;
}

TEST_F(QrFlowTest, RequestsRefusedByStateSendNothing) {
  signIn();
  // Query before any picture: nothing to ask about.
  EXPECT_EQ(flow->queryQRconfirm(kQrAppId), QRCodeSdk::kNotBuilt);
  EXPECT_EQ(flow->confirmQRCode("https://qrlogin.sorvel.example/?k=QUJD", 0, std::nullopt), QRCodeSdk::kWrongState);
  // A picture the server does not answer yet.
  server.scriptFor(kTransferCommand, kQrRole, {LoginReply::faulty(LoginFault::Silence)});
  ASSERT_EQ(flow->getQRPic(kQrAppId, 1, nullptr), 0);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kPictureRequested);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  EXPECT_EQ(flow->verifyQRCode("https://qrlogin.sorvel.example/?k=QUJD", std::to_string(kQrUin), kQrAppId),
            QRCodeSdk::kWrongState);
  EXPECT_EQ(flow->getQRPic(kQrAppId, 1, nullptr), QRCodeSdk::kWrongState);
  EXPECT_EQ(flow->queryQRconfirm(kQrAppId), QRCodeSdk::kWrongState);
  EXPECT_EQ(transfers().size(), 1u);
}

TEST_F(QrFlowTest, VerifyNeedsALoginCodeAndATicketAndAFailedOneLeavesNothingToConfirm) {
  signIn();
  showPicture();
  EXPECT_EQ(flow->verifyQRCode("https://other.example/?k=QUJD", std::to_string(kQrUin), kQrAppId),
            QRCodeSdk::kNotLoginCode);
  EXPECT_EQ(flow->verifyQRCode(scannedText(), std::to_string(kQrUin), kQrAppId + 1), QRCodeSdk::kNotBuilt);
  EXPECT_EQ(flow->verifyQRCode(scannedText(), "30003", kQrAppId), QRCodeSdk::kNotBuilt);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kIdle);
  // A code the server does not know: its message comes through, and confirm is refused.
  const std::string unknown = "https://qrlogin.sorvel.example/?k=QUJD";
  ASSERT_EQ(flow->verifyQRCode(unknown, std::to_string(kQrUin), kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(2));
  EXPECT_EQ(recorder->last().name, "verify_failed");
  EXPECT_EQ(recorder->last().code, 16);
  EXPECT_EQ(recorder->last().msg, "二维码已过期");
  EXPECT_EQ(flow->confirmQRCode(unknown, 0, std::nullopt), QRCodeSdk::kWrongState);
}

TEST_F(QrFlowTest, VerifyFailureWithoutReadableMessageGetsTheTableText) {
  signIn();
  showPicture();
  for (uint8_t result : {0x30, 0x11, 0x10, 0x01}) {
    const Bytes body = kuile::test::qrVerifyReply(kQrUin, result, 0, Bytes{0xFF}, {});
    server.scriptFor(kTransferCommand, kQrRole,
                     {QrCodeRole::transferReply(QrCodeRole::replyPackage(0x13, kQrUin, body), true)});
    const size_t n = recorder->count();
    ASSERT_EQ(flow->verifyQRCode(scannedText(), std::to_string(kQrUin), kQrAppId), 0);
    ASSERT_TRUE(recorder->wait(n + 1));
    const auto key = result == 0x30   ? kWordingQrNotConformed
                     : result == 0x11 ? kWordingQrTimeExpired
                     : result == 0x10 ? kWordingLoginFailedSoTry
                                      : kWordingRefressh;
    EXPECT_EQ(recorder->last().msg, SorvWording::singleton().wording(key)) << int(result);
  }
}

TEST_F(QrFlowTest, PasswordTicketUploadWithoutAStoredTicketAndWithoutBeingAsked) {
  signIn();
  showPicture();
  sorvelPlatformInfo->setScan_A1Key(Bytes(16, 0x99));
  api->runQueue()->sync([&] { api->globalSorvelSdk()->clearRememberPwdSig(std::to_string(kQrUin)); });
  ASSERT_EQ(flow->verifyQRCode(scannedText(), std::to_string(kQrUin), kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(2));
  ASSERT_EQ(flow->confirmQRCode(scannedText(), 64, Bytes{1}), 0);  // 64: no caller's record
  ASSERT_TRUE(recorder->wait(3));
  EXPECT_EQ(recorder->last().name, "confirm_succ");
  auto confirm = *role.requests().back().confirm;
  EXPECT_EQ(confirm.record(24)->value, Bytes{});
  EXPECT_TRUE(confirm.record(22) && confirm.record(25) && confirm.record(29));
  EXPECT_FALSE(confirm.record(64));
  EXPECT_FALSE(sorvelPlatformInfo->scan_A1Key());  // no ticket, no key
  EXPECT_FALSE(role.blockTickets().size());

  // A verify reply without record 26: no upload, whatever an earlier reply asked.
  auto options = role.options();
  options.needTicket.reset();
  role.setOptions(options);
  showPicture();
  ASSERT_EQ(flow->verifyQRCode(scannedText(), std::to_string(kQrUin), kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(5));
  EXPECT_EQ(sorvelPlatformInfo->needWta1(), 0);
  ASSERT_EQ(flow->confirmQRCode(scannedText(), 0, std::nullopt), 0);
  ASSERT_TRUE(recorder->wait(6));
  confirm = *role.requests().back().confirm;
  EXPECT_TRUE(confirm.records.empty());
  EXPECT_FALSE(flow->addConfirmUploadTlv(0, Bytes{1}));
  EXPECT_FALSE(flow->addConfirmUploadTlv(65, Bytes{1}));
  EXPECT_FALSE(flow->addConfirmUploadTlv(3, std::nullopt));
}

TEST_F(QrFlowTest, RecordsOfTheLastRepliesAreReadableWhileTheirCommandIsCurrent) {
  auto options = role.options();
  options.verifyExtras = {kuile::test::tlvBytes(5, Bytes{1, 2, 3, 4})};
  options.queryExtras = {kuile::test::tlvBytes(40, Bytes{7, 8, 9})};
  role.setOptions(options);
  signIn();
  showPicture();
  ASSERT_EQ(flow->verifyQRCode(scannedText(), std::to_string(kQrUin), kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(2));
  EXPECT_EQ(flow->getVerifyTlvDataBy(5), (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(flow->getVerifyTlvDataBy(5 + 0x10000));
  EXPECT_FALSE(flow->getQueryTlvDataBy(40));
  ASSERT_EQ(flow->confirmQRCode(scannedText(), 0, std::nullopt), 0);
  ASSERT_TRUE(recorder->wait(3));
  EXPECT_FALSE(flow->getVerifyTlvDataBy(5));
  ASSERT_EQ(flow->queryQRconfirm(kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(4));
  EXPECT_EQ(recorder->last().name, "auth_succ");
  EXPECT_EQ(flow->getQueryTlvDataBy(40), (Bytes{7, 8, 9}));
}

// A refused key agreement: one resend from inside the outcome, as type 3 with the server's
// back-signature; a second refusal before a readable reply is a failure.
TEST_F(QrFlowTest, FirstRefusalIsResentOnceThenReported) {
  const Bytes backSig = {0xB1, 0xB2, 0xB3};
  server.scriptFor(kTransferCommand, kQrRole, {refused(backSig)});
  showPicture();
  auto seen = transfers();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].encryptionType, 1);
  EXPECT_EQ(seen[1].encryptionType, 3);
  EXPECT_EQ(seen[1].transfer->backSig, backSig);
  EXPECT_EQ(seen[1].transfer->appId, kQrAppId);
  EXPECT_EQ(flow->retryTimes(), 0);

  server.clearRequests();
  server.scriptFor(kTransferCommand, kQrRole, {refused(backSig), refused(backSig)});
  ASSERT_EQ(flow->queryQRconfirm(kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(2));
  EXPECT_EQ(recorder->last().name, "failed");
  EXPECT_EQ(recorder->last().code, 16);
  EXPECT_FALSE(recorder->last().msg);
  seen = transfers();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].encryptionType, 3);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kIdle);
}

TEST_F(QrFlowTest, RefusalOfAVerifyIsReportedNotResent) {
  signIn();
  showPicture();
  server.clearRequests();
  server.scriptFor(kTransferCommand, kQrRole, {refused({0xB1})});
  ASSERT_EQ(flow->verifyQRCode(scannedText(), std::to_string(kQrUin), kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(2));
  EXPECT_EQ(recorder->last().name, "failed");
  EXPECT_EQ(recorder->last().code, 16);
  EXPECT_EQ(transfers().size(), 1u);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kIdle);
}

TEST_F(QrFlowTest, RefusedSendLeavesTheFlowAsItWas) {
  unreachable(api);
  EXPECT_EQ(flow->getQRPic(kQrAppId, 1, nullptr), 18);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kIdle);
  api->runQueue()->sync(
      [&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), server.port())); });
  showPicture();
  EXPECT_EQ(recorder->count(), 1u);
}

// The need-ticket flag and the scan key are the process's: a verify or confirm the carrier refuses
// leaves them as they were.
TEST_F(QrFlowTest, RefusedVerifyOrConfirmLeavesTheSharedValues) {
  signIn();
  showPicture();
  const std::string text = scannedText();
  ASSERT_EQ(flow->verifyQRCode(text, std::to_string(kQrUin), kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(2));
  ASSERT_EQ(sorvelPlatformInfo->needWta1(), 1);
  const Bytes kept(16, 0x77);
  sorvelPlatformInfo->setScan_A1Key(kept);

  // The confirmation would upload the password ticket and take its key as the scan key.
  unreachable(api);
  EXPECT_EQ(flow->confirmQRCode(text, 0, std::nullopt), 18);
  EXPECT_EQ(sorvelPlatformInfo->scan_A1Key(), kept);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kVerified);

  // Sent, it does; then a verification would clear the flag before going out.
  api->runQueue()->sync(
      [&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), server.port())); });
  ASSERT_EQ(flow->confirmQRCode(text, 0, std::nullopt), 0);
  ASSERT_TRUE(recorder->wait(3));
  ASSERT_EQ(recorder->last().name, "confirm_succ");
  EXPECT_NE(sorvelPlatformInfo->scan_A1Key(), kept);
  unreachable(api);
  EXPECT_EQ(flow->verifyQRCode(text, std::to_string(kQrUin), kQrAppId), 18);
  EXPECT_EQ(sorvelPlatformInfo->needWta1(), 1);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kIdle);
  EXPECT_EQ(role.requests().size(), 3u);
}

// The flow hears a reply while the run queue is busy. Until that reply's stores have run there, the
// flow keeps its request out: whoever sees the new state finds the stores applied, and a request
// queued on the run queue ahead of them is refused rather than run without them. (The carrier's own
// replies are held back; the test hands the flow the replies as the carrier would.)
TEST_F(QrFlowTest, NewStateIsSeenOnlyOnceTheReplysStoresHaveRun) {
  signIn();
  showPicture();
  const std::string text = scannedText();
  server.holdReplies();

  // A verify reply that asks for the password ticket.
  ASSERT_EQ(flow->verifyQRCode(text, std::to_string(kQrUin), kQrAppId), 0);
  ASSERT_EQ(sorvelPlatformInfo->needWta1(), 0);
  int32_t early = -1;
  {
    QueueHold hold(api->runQueue(), [&] { early = flow->confirmQRCode(text, 0, std::nullopt); });
    const std::string name = "网页版";
    flow->tranSuccessWithData(
        QrCodeRole::replyPackage(0x13, kQrUin,
                                 kuile::test::qrVerifyReply(kQrUin, 0, 9, Bytes(name.begin(), name.end()),
                                                            {kuile::test::tlvBytes(26, Bytes{1})})));
    EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kVerifySent);
    EXPECT_EQ(sorvelPlatformInfo->needWta1(), 0);
  }
  ASSERT_TRUE(recorder->wait(2));
  EXPECT_EQ(recorder->last().name, "verify_succ");
  EXPECT_EQ(early, QRCodeSdk::kWrongState);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kVerified);
  EXPECT_EQ(sorvelPlatformInfo->needWta1(), 1);
}

// The same for a confirmed query: the showing device is idle again only once the account's tickets
// are stored, so a sign-in started on seeing it finds them.
TEST_F(QrFlowTest, ConfirmedQueryIsSeenOnlyOnceItsTicketsAreStored) {
  showPicture();
  server.holdReplies();
  ASSERT_EQ(flow->queryQRconfirm(kQrAppId), 0);
  const Bytes key(16, 0x4B), ticket = {0x24, 0x01, 0x02}, noPic = {0x25, 0x01};
  const Bytes reply = QrCodeRole::replyPackage(
      0x12, 0,
      kuile::test::qrQueryReply(
          kQrAppId, 0, kQrUin, 5,
          {kuile::test::tlvBytes(30, key), kuile::test::tlvBytes(24, ticket), kuile::test::tlvBytes(25, noPic)}));
  int32_t early = -1;
  {
    QueueHold hold(api->runQueue(), [&] { early = flow->getQRPic(kQrAppId, 1, nullptr); });
    flow->tranSuccessWithData(reply);
    EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kQuerySent);
    EXPECT_FALSE(storedTicket(kQrUin));
  }
  ASSERT_TRUE(recorder->wait(2));
  EXPECT_EQ(recorder->last().name, "auth_succ");
  EXPECT_EQ(early, QRCodeSdk::kWrongState);
  EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kIdle);
  ASSERT_TRUE(storedTicket(kQrUin));
  EXPECT_EQ(storedTicket(kQrUin)->ticket, ticket);
  EXPECT_EQ(storedTicket(kQrUin)->key, key);
}

TEST_F(QrFlowTest, DelegateWithoutOptionalCallsHearsOnlyTheFiveItAlwaysGets) {
  recorder->optionalCalls = false;
  ASSERT_EQ(flow->getQRPic(kQrAppId, 1, nullptr), 0);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  server.scriptFor(kTransferCommand, kQrRole, {LoginReply::withCode(5)});
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return flow->iQRCodeState() == QRCodeSdk::kIdle; }, 10s));
  ASSERT_EQ(flow->getQRPic(kQrAppId, 1, nullptr), 0);
  ASSERT_TRUE(recorder->wait(1));
  EXPECT_EQ(recorder->last().name, "failed");
  EXPECT_EQ(recorder->count(), 1u);
}

// Two threads start requests at once, and a third keeps asking while outcomes are handled: one
// request at a time goes out, every outcome reaches the delegate once.
TEST_F(QrFlowTest, RequestsFromSeveralThreads) {
  std::atomic<int> sent{0}, refused{0};
  std::atomic<bool> stop{false};
  auto ask = [&] {
    const int32_t rc = flow->getQRPic(kQrAppId, 1, nullptr);
    (rc == 0 ? sent : refused)++;
  };
  std::thread a(ask), b(ask);
  a.join();
  b.join();
  // Usually the second finds the first out (6); a reply faster than the threads may let both go.
  EXPECT_GE(sent.load(), 1);
  EXPECT_EQ(sent.load() + refused.load(), 2);
  ASSERT_TRUE(recorder->wait(static_cast<size_t>(sent.load())));
  std::thread c([&] {
    while (!stop) {
      if (flow->getQRPic(kQrAppId, 1, nullptr) == 0) sent++;
      (void)flow->getVerifyTlvDataBy(5);
    }
  });
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return sent.load() >= 5; }, 20s));
  stop = true;
  c.join();
  ASSERT_TRUE(
      platform::MainQueue::runUntil([&] { return recorder->count() == static_cast<size_t>(sent.load()); }, 20s));
  for (const auto& call : recorder->calls()) EXPECT_EQ(call.name, "pic_succ");
}

}  // namespace
}  // namespace sorvel::test
