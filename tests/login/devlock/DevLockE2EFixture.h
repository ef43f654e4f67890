#pragma once
// The device lock end to end: an account signs in at the test login server (which gives it "ST"
// and "TGT" tickets), and a device-lock flow on the public interface talks to the server's
// device-lock role over TCP or HTTP. A recording delegate notes every call with the queue it came on.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "login/devlock/SorvDevLockSdk.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/DevLockRole.h"

namespace sorvel::test {

inline constexpr uint32_t kDevLockUin = 30003;
inline constexpr uint32_t kDevLockAppId = 0x3001;
inline constexpr uint32_t kDevLockSmsAppId = 0x6A;
inline const std::string kDevLockAccount = std::to_string(kDevLockUin);

enum class DevLockRoad { Tcp, Http };

// One call the delegate heard.
struct DevLockHeard {
  std::string name;  // the slot: "onQueryStatusSucc", ...
  int32_t code = 0;
  uint16_t errorCode = 0;
  std::string errorTitle, errorMsg;
  uint32_t devSetup = 0;
  SorvDevLocStatusInfo detail;
  uint16_t availMsgCnt = 0, timeLimit = 0;
  bool onMain = false;
};

class DevLockRecorder {
 public:
  // A delegate with every slot, or with only the generic failure.
  std::shared_ptr<SorvDevLockDelegate> delegate(bool full = true) {
    auto d = std::make_shared<SorvDevLockDelegate>();
    d->onDevLockFail = [this](int32_t c, const SorvDevLockDelegate::Error& e) { add("onDevLockFail", c, e); };
    if (!full) return d;
    d->onQueryStatusSucc = [this](uint32_t setup, const SorvDevLocStatusInfo& detail) {
      DevLockHeard h = named("onQueryStatusSucc");
      h.devSetup = setup;
      h.detail = detail;
      push(std::move(h));
    };
    d->onCloseDevLockSucc = [this] { push(named("onCloseDevLockSucc")); };
    d->onAskSmsSucc = [this](uint16_t n, uint16_t t) {
      DevLockHeard h = named("onAskSmsSucc");
      h.availMsgCnt = n;
      h.timeLimit = t;
      push(std::move(h));
    };
    d->onOpenDevLockSucc = [this] { push(named("onOpenDevLockSucc")); };
    d->onCheckSmsCodeFailed = [this](const SorvDevLockDelegate::Error& e) { add("onCheckSmsCodeFailed", 0, e); };
    d->onQueryStatusFail = [this](int32_t c, const SorvDevLockDelegate::Error& e) { add("onQueryStatusFail", c, e); };
    d->onCloseDevLockFail = [this](int32_t c, const SorvDevLockDelegate::Error& e) { add("onCloseDevLockFail", c, e); };
    d->onOpenDevLockFail = [this](int32_t c, const SorvDevLockDelegate::Error& e) { add("onOpenDevLockFail", c, e); };
    d->onAskSmsFail = [this](int32_t c, uint16_t n, uint16_t t, const SorvDevLockDelegate::Error& e) {
      DevLockHeard h = with("onAskSmsFail", c, e);
      h.availMsgCnt = n;
      h.timeLimit = t;
      push(std::move(h));
    };
    return d;
  }
  std::vector<DevLockHeard> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return heard_.size();
  }

 private:
  static DevLockHeard named(std::string name) {
    DevLockHeard h;
    h.name = std::move(name);
    return h;
  }
  static DevLockHeard with(std::string name, int32_t code, const SorvDevLockDelegate::Error& e) {
    DevLockHeard h = named(std::move(name));
    h.code = code;
    if (e) {
      h.errorCode = e->wErrorCode();
      h.errorTitle = e->sErrorTitle().value_or("");
      h.errorMsg = e->sErrorMsg().value_or("");
    }
    return h;
  }
  void add(std::string name, int32_t code, const SorvDevLockDelegate::Error& e) {
    push(with(std::move(name), code, e));
  }
  void push(DevLockHeard h) {
    h.onMain = platform::DispatchQueue::current() == platform::MainQueue::queue().get();
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(h));
  }
  mutable std::mutex mutex_;
  std::vector<DevLockHeard> heard_;
};

class DevLockE2ETest : public SdkTest {
 protected:
  void start(DevLockRoad road) {
    DevLockCmd::resetSequenceForTesting();  // process-wide: an earlier test may have left it even
    server.addAccount(kuile::test::LoginTestAccount::withPassword(kDevLockUin, "Lock-pass-7"));
    role.addAccount({.uin = kDevLockUin});
    auto settings = SorvTransportSettings::builtIn();
    settings.httpPort = server.port();
    settings.transferPort = server.port();
    ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    onQueue(api, [&] {
      EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), server.port()));
      if (road == DevLockRoad::Http) RemortServerList::shared()->switchNetworkType();
    });
    auto receiver = std::make_shared<RecordingReceiver>();
    ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2(kDevLockAccount, kDevLockAppId, 0xF36F7, 0, nullptr,
                                                    std::string("Lock-pass-7"), 1, receiver),
              0);
    ASSERT_TRUE(drainUntil([&] { return receiver->count() >= 1; }));
    ASSERT_EQ(receiver->calls().back().form, "loginSuccessSig_v2_tag");
    // The list's own port is not the transfer's.
    onQueue(api, [&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), 1)); });
    delegate = recorder.delegate();
    flow =
        SorvDevLockSdk::initWithDevLockSdk(std::weak_ptr<SorvSdk_v2>(api), kDevLockAppId, kDevLockSmsAppId, delegate);
  }
  void TearDown() override {
    flow.reset();
    api.reset();
    SdkTest::TearDown();
    SorvTransportSettings::setCurrent(std::nullopt);
  }
  // Waits on the main queue for the delegate's next call and returns it.
  DevLockHeard next() {
    const size_t want = ++expected;
    if (!drainUntil([&] { return recorder.count() >= want; })) {
      ADD_FAILURE() << "no delegate call " << want;
      return {};
    }
    return recorder.heard()[want - 1];
  }
  // Runs a request that must be sent, and returns the call it ends in.
  template <typename F>
  DevLockHeard run(F&& request) {
    const int32_t code = request();
    EXPECT_EQ(code, 0);
    if (code != 0) return {};
    return next();
  }
  std::vector<kuile::test::DevLockRequestSeen> seenByRole() const { return role.requests(); }

  kuile::test::LoginServerPeer server;
  kuile::test::DevLockRole role{server};
  std::shared_ptr<SorvSdk_v2> api;
  DevLockRecorder recorder;
  std::shared_ptr<SorvDevLockDelegate> delegate;
  std::shared_ptr<SorvDevLockSdk> flow;
  size_t expected = 0;
};

// Holds the role's next reply until released (or 10 s have passed), so a request stays out.
class ReplyGate {
 public:
  kuile::test::DevLockRole::Tweak tweak() {
    return [f = future_](kuile::test::DevLockReplyDraft&) { f.wait_for(std::chrono::seconds(10)); };
  }
  void release() {
    if (!released_) promise_.set_value();
    released_ = true;
  }
  ~ReplyGate() { release(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  bool released_ = false;
};

}  // namespace sorvel::test
