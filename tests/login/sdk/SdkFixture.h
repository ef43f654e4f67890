/*
 * Brings the library's process-wide state to a known start before each test and back afterwards,
 * and gives tests the means to watch it. RecordingReceiver turns each callback into a Call behind
 * a mutex; a test waits with drainUntil(), which runs the main queue until enough calls are in.
 * For tests without a server, presetKeys() and installFakeTransport() make the written frames
 * readable through frames(). A derived fixture runs SdkTest::SetUp first, since the platform info
 * that presetKeys() writes to is made there.
 */
#pragma once
// The login interface's tests: a temporary home, the test login server's key as the library's
// server key, and a fresh shared library (main object, run queue) per test. A recording receiver
// notes each callback with its form, tag and the queue it arrived on.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "login/core/OpenSSLRSAWrapper.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/ProcessLogReport.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/sdk/SorvShareKey.h"
#include "login/transport/SorvTransportServices.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ui/AlertView.h"
#include "tests/login/protocol/ProtocolFixture.h"
#include "tests/support/TempHome.h"
#include "tests/support/login/TestEcdh.h"

namespace sorvel::test {

using Method = SorvCallbackProtocol_v2::Method;

// The form string names the overload that was called: forms ending in _tag carry a process tag,
// and the others leave tag at -1. A test can so tell which of several same-named callbacks the
// library chose.
class RecordingReceiver : public SorvCallbackProtocol_v2 {
 public:
  struct Call {
    std::string form;
    int32_t tag = -1;
    int32_t rst = 0;
    // Both pointers are plain and own nothing; they serve for comparing, as with
    // DispatchQueue::main().get().
    SorvSdk_v2* sdk = nullptr;
    platform::DispatchQueue* queue = nullptr;
    std::shared_ptr<SorvMbPhoneInfo> phone;  // inputSmsCode_v2's record
  };
  RecordingReceiver() = default;
  // From here on only the listed methods are answered; an empty set answers none, unlike the
  // default constructor, which answers all.
  explicit RecordingReceiver(std::unordered_set<Method> only) : only_(std::move(only)), all_(false) {}
  bool answers(Method m) const override { return all_ || only_.count(m) != 0; }

  void showPicture_v2(SorvSdk_v2& s, const SorvBytes&) override { add("showPicture_v2", s); }
  void showPicture_v2(SorvSdk_v2& s, const SorvBytes&, const SorvWordingDict&) override {
    add("showPicture_v2_wording", s);
  }
  void loginSuccessSig_v2(SorvSdk_v2& s, const std::vector<std::shared_ptr<MemSig>>&,
                          const std::shared_ptr<SorvUserInfo>&) override {
    add("loginSuccessSig_v2", s);
  }
  void loginFailed_v2(SorvSdk_v2& s, int32_t rst, const std::shared_ptr<SorvErrInfo>&) override {
    add("loginFailed_v2", s, -1, rst);
  }
  void showPicture_v2(SorvSdk_v2& s, const SorvBytes&, const SorvWordingDict&, int32_t tag) override {
    add("showPicture_v2_tag", s, tag);
  }
  void inputSmsCode_v2(SorvSdk_v2& s, const std::shared_ptr<SorvMbPhoneInfo>& phone, int32_t tag) override {
    add("inputSmsCode_v2_tag", s, tag, 0, phone);
  }
  void inputSmsCodeError_v2(SorvSdk_v2& s, const std::shared_ptr<SorvErrInfo>&, int32_t tag) override {
    add("inputSmsCodeError_v2_tag", s, tag);
  }
  void loginSuccessSig_v2(SorvSdk_v2& s, const std::vector<std::shared_ptr<MemSig>>&,
                          const std::shared_ptr<SorvUserInfo>&, int32_t tag) override {
    add("loginSuccessSig_v2_tag", s, tag);
  }
  void loginFailed_v2(SorvSdk_v2& s, int32_t rst, const std::shared_ptr<SorvErrInfo>&, int32_t tag) override {
    add("loginFailed_v2_tag", s, tag, rst);
    // Runs after add() has let go of the mutex, so the hook may read calls() or start another
    // request. A waiting thread may see the new count before the hook has finished.
    if (onFailed) onFailed(s);
  }
  void quickLoginFailed_v2(SorvSdk_v2& s, int32_t rst, const std::shared_ptr<SorvErrInfo>&, int32_t tag) override {
    add("quickLoginFailed_v2_tag", s, tag, rst);
  }
  void inputSmsCodeBySmsVerifyLogin_V2(SorvSdk_v2& s, uint16_t, uint16_t, const std::string&, int32_t tag) override {
    add("inputSmsCodeBySmsVerifyLogin_V2_tag", s, tag);
  }
  void inputSmsCodeErrorBySmsVerifyLogin_V2(SorvSdk_v2& s, const std::shared_ptr<SorvErrInfo>&, int32_t tag) override {
    add("inputSmsCodeErrorBySmsVerifyLogin_V2_tag", s, tag);
  }
  void SmsVerifyLoginFailed_v2(SorvSdk_v2& s, int32_t rst, const std::shared_ptr<SorvErrInfo>&, int32_t tag) override {
    add("SmsVerifyLoginFailed_v2_tag", s, tag, rst);
  }
  void SmsVerifyLoginFailed_v2(SorvSdk_v2& s, int32_t rst, const std::shared_ptr<SorvErrInfo>&) override {
    add("SmsVerifyLoginFailed_v2", s, -1, rst);
  }
  void SmsCodeSuccessBySmsVerifyLogin_V2(SorvSdk_v2& s, int32_t tag) override {
    add("SmsCodeSuccessBySmsVerifyLogin_V2_tag", s, tag);
  }
  void showWebVerify(SorvSdk_v2& s, const std::string&, int32_t tag) override { add("showWebVerify_tag", s, tag); }

  // Returns a copy made under the lock, so a callback that arrives later cannot disturb what the
  // caller is reading.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Called by the tagged loginFailed_v2 alone. No lock guards it, so set it before the request
  // that may fail.
  std::function<void(SorvSdk_v2&)> onFailed;

 private:
  void add(std::string form, SorvSdk_v2& s, int32_t tag = -1, int32_t rst = 0,
           std::shared_ptr<SorvMbPhoneInfo> phone = nullptr) {
    std::lock_guard lock(mutex_);
    // The current queue is read inside the callback itself, which makes it the queue the library
    // delivered on.
    calls_.push_back({std::move(form), tag, rst, &s, platform::DispatchQueue::current(), std::move(phone)});
  }
  std::unordered_set<Method> only_;
  bool all_ = true;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
    platform::MainQueue::resetForTesting();
    platform::AlertView::resetForTesting();
    // The quick-login key pair (and the pending request beside it) lives under the home: each
    // test's home gets its own, not the one of the test that first asked.
    OpenSSLRSAWrapper::resetForTesting();
    InitSorvelPlatformInfo();
    // Only the server's public key is replaced; the other built-in settings stay as they are.
    auto settings = SorvEcdhSettings::builtIn();
    settings.serverPublicKeyHex = std::string(kuile::test::kTestLoginServerPublicKeyHex);
    SorvEcdhSettings::setCurrent(settings);
  }
  void TearDown() override {
    // Callbacks still queued run now, while the library, its transport and the platform info they
    // may use are all in place; those are taken down after this.
    platform::MainQueue::runUntilIdle();
    SorvSdk_v2::resetSharedForTesting();
    resetSorvTransportServices();
    OpenSSLRSAWrapper::resetForTesting();
    ProcessLogReport::setMaker(nullptr);
    platform::MainQueue::resetForTesting();
    platform::AlertView::resetForTesting();
    ResetSorvelPlatformInfoForTesting();
    SorvEcdhSettings::setCurrent(std::nullopt);
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }
  // Runs `f` on the library's run queue (where the main object lives).
  template <typename F>
  void onQueue(const std::shared_ptr<SorvSdk_v2>& sdk, F&& f) {
    // Blocks until f has run, so f may capture the caller's locals by reference. A failed
    // assertion here ends onQueue() but not the test that called it.
    ASSERT_EQ(sdk->runQueue()->sync(std::forward<F>(f)), platform::SyncResult::Ok);
  }
  // Running the main queue while waiting is what delivers the callbacks; a plain sleep would leave
  // them queued. It waits at most ten seconds.
  static bool drainUntil(const std::function<bool()>& done) {
    return platform::MainQueue::runUntil(done, std::chrono::seconds(10));
  }

  // The engine's transport: capturing adapters that never answer, and a fixed server list. Frames
  // are read back with the test share key, which presetKeys() stores before any construction.
  void installFakeTransport() {
    SorvTransportServices t;
    // The closure holds this fixture by plain pointer, so it must not outlive the test; TearDown
    // takes it out with resetSorvTransportServices().
    t.makeAdapter = [this](std::weak_ptr<SocketNetworkAdapterProtocol> d) {
      auto a = std::make_shared<FakeAdapter>();
      a->delegate = d;
      std::lock_guard lock(adaptersMutex);
      // The fixture shares ownership, so an adapter's writes can still be read after the engine
      // has dropped it.
      adapters.push_back(a);
      return a;
    };
    // The pointer is copied now: assigning another list to servers later does not change the
    // installed one.
    t.serverList = [servers = servers] { return servers; };
    t.uploadLogWithDay = [](const std::string&) {};
    setSorvTransportServices(t);
  }
  void presetKeys() {
    const auto share = shareKeyForTests();
    const Bytes pub = clientPubKeyForTests();
    sorvelPlatformInfo->setECDHShareKey(std::span<const uint8_t>(share), std::span<const uint8_t>(pub));
  }
  // Every frame written so far, decoded (read on the run queue, where the adapters are used).
  std::vector<DecodedFrame> frames(const std::shared_ptr<SorvSdk_v2>& sdk) {
    std::vector<DecodedFrame> out;
    sdk->runQueue()->sync([&] {
      std::lock_guard lock(adaptersMutex);
      // Frames come grouped by adapter, in the order the adapters were made, which need not be the
      // order of sending across adapters. A write that does not decode is skipped, so the result
      // can be shorter than the number of writes.
      for (const auto& a : adapters)
        for (const auto& w : a->writes)
          if (auto f = decodeRequestFrame(w.frame)) out.push_back(*f);
    });
    return out;
  }

  // Declared first, so it exists before SetUp opens any store and is destroyed after the fixture's
  // other members.
  kuile::test::TempHome home;
  std::shared_ptr<FakeServerList> servers = std::make_shared<FakeServerList>();
  std::mutex adaptersMutex;
  std::vector<std::shared_ptr<FakeAdapter>> adapters;
};

}  // namespace sorvel::test
