#pragma once
// The QR-code flow against the test login server on loopback: an account signs in with its
// password (so it holds TGT, "ST" and a remembered password ticket), the server's QR role answers
// role 114, and a recording delegate notes every call with the queue it arrived on.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "login/qrcode/QRCodeSdk.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/login/qrcode/QrFixture.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/QrCodeRole.h"

namespace sorvel::test {

inline constexpr uint32_t kQrUin = 20002;
inline constexpr uint32_t kQrAppId = 0x2001;
inline constexpr uint32_t kQrBitmap = 0x000F36F7;
inline const std::string kQrPassword = "Secret-pw-42";

class QrRecorder : public QRCodeSdkDelegate {
 public:
  struct Call {
    std::string name;
    int32_t code = 0;
    std::optional<std::string> msg;
    uint64_t uin = 0;
    uint32_t time = 0;
    uint16_t query = 0;
    std::optional<Bytes> picture;
    platform::DispatchQueue* queue = nullptr;
  };
  bool answers(Method) const override { return optionalCalls; }
  void qrCodeVerify_succ(uint32_t time, const std::optional<std::string>& name) override {
    add("verify_succ", 0, name, 0, time);
  }
  void qrCodeVerify_failed(int32_t code, const std::optional<std::string>& msg) override {
    add("verify_failed", code, msg);
  }
  void qrCodeConfirm_succ(uint32_t time, const std::optional<std::string>& name) override {
    add("confirm_succ", 0, name, 0, time);
  }
  void qrCodeConfirm_failed(int32_t code, const std::optional<std::string>& msg) override {
    add("confirm_failed", code, msg);
  }
  void qrCodeFailed(int32_t code, const std::optional<std::string>& msg) override { add("failed", code, msg); }
  void showQrPic_succ(const std::optional<Bytes>& picture, uint32_t expire, uint16_t query) override {
    add("pic_succ", 0, std::nullopt, 0, expire, query, picture);
  }
  void showQrPic_failed(uint8_t result, const std::optional<std::string>& msg) override {
    add("pic_failed", result, msg);
  }
  void auth_succ(uint64_t uin) override { add("auth_succ", 0, std::nullopt, uin); }
  void auth_failed(uint8_t result, const std::optional<std::string>& msg) override { add("auth_failed", result, msg); }

  std::vector<Call> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  size_t count() const {
    std::lock_guard lock(m_);
    return calls_.size();
  }
  // Turns the main loop until `n` calls have come.
  bool wait(size_t n) {
    return platform::MainQueue::runUntil([&] { return count() >= n; }, std::chrono::seconds(20));
  }
  Call last() const {
    std::lock_guard lock(m_);
    return calls_.back();
  }

  bool optionalCalls = true;

 private:
  void add(std::string name, int32_t code, std::optional<std::string> msg = std::nullopt, uint64_t uin = 0,
           uint32_t time = 0, uint16_t query = 0, std::optional<Bytes> picture = std::nullopt) {
    Call c;
    c.name = std::move(name);
    c.code = code;
    c.msg = std::move(msg);
    c.uin = uin;
    c.time = time;
    c.query = query;
    c.picture = std::move(picture);
    c.queue = platform::DispatchQueue::current();
    std::lock_guard lock(m_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

// The showing or scanning device's library against `server`: transfers to its port, the login
// server set to it, the second road (HTTP) on it too.
inline std::shared_ptr<SorvSdk_v2> startLibrary(uint16_t port) {
  auto settings = SorvTransportSettings::builtIn();
  settings.httpPort = port;
  settings.transferPort = port;
  EXPECT_TRUE(SorvTransportSettings::setCurrent(settings));
  auto api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
  api->runQueue()->sync([&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), port)); });
  return api;
}

class QrFlowTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    // Only the commands of the test reach the server; the process report stays in memory.
    ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
    server.addAccount(kuile::test::LoginTestAccount::withPassword(kQrUin, kQrPassword));
    api = startLibrary(server.port());
    flow = QRCodeSdk::initWithQRCodeSdk(std::weak_ptr<SorvSdk_v2>(api), recorder);
  }
  void TearDown() override {
    flow.reset();
    api.reset();
    SdkTest::TearDown();
    SorvTransportSettings::setCurrent(std::nullopt);
    QRCodeSiteSettings::setCurrent(std::nullopt);
  }
  // Signs the account in with its password; the server's tickets of that login.
  kuile::test::LoginIssuedTickets signIn() {
    auto receiver = std::make_shared<RecordingReceiver>();
    EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kQrUin), kQrAppId, kQrBitmap, 0, nullptr,
                                                    std::string(kQrPassword), 1, receiver),
              0);
    EXPECT_TRUE(drainUntil([&] { return receiver->count() >= 1; }));
    EXPECT_EQ(receiver->calls().back().form, "loginSuccessSig_v2_tag");
    server.clearRequests();
    return server.issuedTickets().back();
  }
  // The QR requests the server read since the last clear.
  std::vector<kuile::test::LoginRequestSeen> transfers() {
    std::vector<kuile::test::LoginRequestSeen> out;
    for (auto& s : server.requests())
      if (s.transfer) out.push_back(std::move(s));
    return out;
  }
  // A fresh picture, answered.
  void showPicture() {
    const size_t n = recorder->count();
    ASSERT_EQ(flow->getQRPic(kQrAppId, 1, nullptr), 0);
    ASSERT_TRUE(recorder->wait(n + 1));
    ASSERT_EQ(recorder->last().name, "pic_succ");
  }
  std::string scannedText() { return role.loginUrl(*role.lastCode()); }

  kuile::test::LoginServerPeer server;
  kuile::test::QrCodeRole role{server};
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<QrRecorder> recorder = std::make_shared<QrRecorder>();
  std::shared_ptr<QRCodeSdk> flow;
};

}  // namespace sorvel::test
