#pragma once
// The registration flows without sockets: a fake carrier records each package and lets the test
// hand the flow the outcome it chooses, on the test's thread as the carrier's queue would; the
// replies are built with the test side's codec. The delegates note every message with the thread
// it reached them on.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/register/RegisterCmd_0x6.h"
#include "login/register/SorvRegisterState.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/support/TempHome.h"
#include "tests/support/login/LoginFrame.h"
#include "tests/support/login/RegisterCodec.h"

namespace sorvel::test {

namespace kt = kuile::test;
using Bytes = std::vector<uint8_t>;

class FakeTransfer : public RegisterTransfer {
 public:
  int32_t send(const Bytes& package) override {
    if (onSend) onSend();
    std::lock_guard lock(mutex_);
    sent_.push_back(package);
    if (results.empty()) return 0;
    const int32_t r = results.front();
    results.pop_front();
    return r;
  }
  void reset() override {
    std::lock_guard lock(mutex_);
    ++resets_;
  }
  // The outcomes, as the carrier delivers them.
  void succeed(const Bytes& data) {
    if (auto s = sink.lock()) s->transferSucceeded(*this, data);
  }
  void fail(int32_t result, std::optional<std::string> msg = std::nullopt) {
    if (auto s = sink.lock()) s->transferFailed(*this, result, msg);
  }
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }

  std::weak_ptr<RegisterTransferSink> sink;
  std::deque<int32_t> results;   // the next sends' results (0 when empty)
  std::function<void()> onSend;  // runs as each package goes out, before the send returns

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> sent_;
  int resets_ = 0;
};

// Messages as "name arg arg ...".
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    onMain_.push_back(platform::MainQueue::queue()->isCurrent());
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool allOnMain() const {
    std::lock_guard lock(mutex_);
    for (bool m : onMain_)
      if (!m) return false;
    return true;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    onMain_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<bool> onMain_;
};

inline std::string text(const std::optional<std::string>& t) { return t ? *t : "(none)"; }

class RegisterFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
    platform::MainQueue::resetForTesting();
    InitSorvelPlatformInfo();
    SorvRegisterShared::setTransferMakerForTesting(
        [this](std::weak_ptr<SorvSdk_v2>, std::weak_ptr<RegisterTransferSink> sink) {
          auto t = std::make_shared<FakeTransfer>();
          t->sink = std::move(sink);
          transfers.push_back(t);
          return t;
        });
  }
  void TearDown() override {
    platform::MainQueue::runUntilIdle();
    SorvRegisterShared::resetForTesting();
    SorvRegisterShared::setTransferMakerForTesting(nullptr);
    SorvRegisterCipherKey::setCurrent(std::nullopt);
    platform::MainQueue::resetForTesting();
    ResetSorvelPlatformInfoForTesting();
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }

  FakeTransfer& carrier() { return *transfers.back(); }
  // The last package sent, as the server reads it.
  kt::RegisterRequest last() {
    const auto sent = carrier().sent();
    EXPECT_FALSE(sent.empty());
    if (sent.empty()) return {};
    auto r = kt::parseRegisterRequest(sent.back());
    EXPECT_TRUE(r);
    return r.value_or(kt::RegisterRequest{});
  }
  std::size_t sentCount() { return carrier().sent().size(); }
  // Answers the last command with `code` and the rest, then lets the main queue deliver.
  void answer(uint8_t code, const Bytes& rest) {
    const auto request = last();
    carrier().succeed(kt::buildRegisterReply(request.version, request.command, code, rest));
    platform::MainQueue::runUntilIdle();
  }
  void answerPart(uint8_t code, const Bytes& part = {}, const Bytes& token = {0x70, 0x71}, const char* notice = "n") {
    answer(code, kt::regPartRest(part, token, notice));
  }
  void failTransfer(int32_t result, std::optional<std::string> msg = std::nullopt) {
    carrier().fail(result, std::move(msg));
    platform::MainQueue::runUntilIdle();
  }
  static int32_t state() { return SorvRegisterShared::snapshot().iRegState; }

  kt::TempHome home;
  std::vector<std::shared_ptr<FakeTransfer>> transfers;
};

}  // namespace sorvel::test
