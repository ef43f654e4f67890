// QR-code login between two processes, each with its own home, over the test login server on
// loopback. This test is the scanning device (signed in with its password); it starts this same
// binary again as the showing device (QrLoginShowingChild), which fetches a picture (its first
// request refused once for the key agreement, so resent as type 3), asks, waits for the scan, asks
// again, gets the account's ticket and then signs in with it. Beside it, the carrier's failures as the
// delegate hears them.

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "tests/login/qrcode/QrFlowFixture.h"
#include "tests/peers/ChildProcess.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using kuile::test::kQrRole;
using kuile::test::kTransferCommand;
using kuile::test::LoginFault;
using kuile::test::LoginReply;
using kuile::test::QrCodeRole;
using namespace std::chrono_literals;

class QrLoginE2E : public QrFlowTest {};

TEST_F(QrLoginE2E, ShowingProcessSignsInWithTheTicketTheScanningProcessConfirmed) {
  const auto login = signIn();
  const Bytes backSig = {0xB5, 0xB6, 0xB7};
  // The picture request is refused for the key agreement, with the server's back-signature.
  LoginReply refused = LoginReply::withCode(180);
  refused.records = {kuile::test::tlvBytes(0x172, backSig)};
  server.scriptFor(kTransferCommand, kQrRole, {refused});
  kuile::test::ChildProcess child({"/proc/self/exe", "--gtest_filter=QrLoginShowingChild.*"},
                                  {{"KUILE_QR_CHILD_PORT", std::to_string(server.port())},
                                   // The child ends while libcrypto's per-thread state of a worker
                                   // may still be held; the leak check would report that library.
                                   {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitForLine("QR-PENDING", 60s)) << child.output();

  // The scanning device reads the code and confirms it.
  const std::string text = scannedText();
  ASSERT_EQ(flow->verifyQRCode(text, std::to_string(kQrUin), kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(1));
  ASSERT_EQ(recorder->last().name, "verify_succ");
  ASSERT_EQ(flow->confirmQRCode(text, 0, std::nullopt), 0);
  ASSERT_TRUE(recorder->wait(2));
  ASSERT_EQ(recorder->last().name, "confirm_succ");
  ASSERT_TRUE(child.writeLine("confirmed"));

  const auto auth = child.waitForLine("QR-AUTH", 60s);
  ASSERT_TRUE(auth) << child.output();
  EXPECT_NE(auth->find("QR-AUTH " + std::to_string(kQrUin)), std::string::npos) << *auth;
  const auto signedIn = child.waitForLine("QR-SIGNIN", 60s);
  ASSERT_TRUE(signedIn) << child.output();
  EXPECT_NE(signedIn->find("QR-SIGNIN loginSuccessSig_v2_tag"), std::string::npos) << *signedIn;
  EXPECT_EQ(child.wait(60s), 0) << child.output();

  // The picture request went twice: refused, then exactly one type 3 resend with the signature.
  const auto seen = server.requests();
  std::vector<kuile::test::LoginRequestSeen> pictures;
  for (const auto& s : seen) {
    if (s.transfer && s.transfer->payload && s.transfer->payload->size() > 4 && (*s.transfer->payload)[4] == 0x31)
      pictures.push_back(s);
  }
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].encryptionType, 1);
  EXPECT_EQ(pictures[1].encryptionType, 3);
  EXPECT_EQ(pictures[1].transfer->backSig, backSig);
  // The confirmation uploaded the scanning account's password ticket; its block renewed it here.
  const auto confirm = role.requests()[3].confirm;
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->record(24)->value, login.passwordTicket);
  EXPECT_EQ(storedTicket(kQrUin)->ticket, role.blockTickets().back().passwordTicket);
  // The showing device's sign-in: no password, the ticket handed over in the query reply.
  const auto& last = seen.back();
  EXPECT_EQ(last.head.command, kuile::test::kLoginCommand);
  EXPECT_EQ(last.subCommand, 9);
  EXPECT_FALSE(last.tgtgt);
  ASSERT_TRUE(last.a1Key);
  EXPECT_EQ(Bytes(last.a1Key->begin(), last.a1Key->end()), role.queryTickets().back().passwordTicketKey);
}

// What the carrier reports, and replies the flow cannot read, reach the delegate as 1, 16 or 17.
TEST_F(QrLoginE2E, CarrierFailuresAndUnreadableReplies) {
  const Bytes wrongCommand = QrCodeRole::replyPackage(0x12, 0, kuile::test::qrQueryReply(kQrAppId, 0x30, 0, 0, {}));
  struct Case {
    const char* name;
    LoginReply reply;
    int32_t code;
  };
  const Case cases[] = {
      {"connection closed", LoginReply::faulty(LoginFault::Close), 1},
      {"transfer code 5", LoginReply::withCode(5), 16},
      {"package that does not read", QrCodeRole::transferReply(Bytes{0x02, 0x00, 0x01}, false), 17},
      {"a query's reply to a picture request", QrCodeRole::transferReply(wrongCommand, false), 17},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.scriptFor(kTransferCommand, kQrRole, {c.reply});
    ASSERT_EQ(flow->getQRPic(kQrAppId, 1, std::make_shared<QRParams>()), 0);
    ASSERT_TRUE(recorder->wait(++n));
    EXPECT_EQ(recorder->last().name, "failed");
    EXPECT_EQ(recorder->last().code, c.code);
    EXPECT_EQ(flow->iQRCodeState(), QRCodeSdk::kIdle);
  }
}

// The showing device: runs only when QrLoginE2E starts it, in a home of its own.
class QrLoginShowingChild : public SdkTest {};

TEST_F(QrLoginShowingChild, ShowsAsksAndSignsIn) {
  const char* port = std::getenv("KUILE_QR_CHILD_PORT");
  if (!port) GTEST_SKIP() << "started by QrLoginE2E only";
  ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
  auto api = startLibrary(static_cast<uint16_t>(std::stoi(port)));
  auto recorder = std::make_shared<QrRecorder>();
  auto flow = QRCodeSdk::initWithQRCodeSdk(std::weak_ptr<SorvSdk_v2>(api), recorder);
  auto say = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };

  ASSERT_EQ(flow->getQRPic(kQrAppId, 1, nullptr), 0);
  ASSERT_TRUE(recorder->wait(1));
  ASSERT_EQ(recorder->last().name, "pic_succ");
  ASSERT_EQ(flow->queryQRconfirm(kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(2));
  ASSERT_EQ(recorder->last().name, "auth_failed");
  say("QR-PENDING " + std::to_string(recorder->last().code));

  std::string line;
  ASSERT_TRUE(std::getline(std::cin, line));
  ASSERT_EQ(line, "confirmed");
  ASSERT_EQ(flow->queryQRconfirm(kQrAppId), 0);
  ASSERT_TRUE(recorder->wait(3));
  ASSERT_EQ(recorder->last().name, "auth_succ");
  const uint64_t uin = recorder->last().uin;
  say("QR-AUTH " + std::to_string(uin));

  ASSERT_TRUE(api->hasPasswordSig_v2(std::to_string(uin)));
  auto receiver = std::make_shared<RecordingReceiver>();
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(uin), kQrAppId, kQrBitmap, 0, nullptr,
                                                  std::monostate{}, 7, receiver),
            0);
  ASSERT_TRUE(drainUntil([&] { return receiver->count() >= 1; }));
  say("QR-SIGNIN " + receiver->calls()[0].form);
  flow.reset();
  api.reset();
  SorvTransportSettings::setCurrent(std::nullopt);
}

}  // namespace
}  // namespace sorvel::test
