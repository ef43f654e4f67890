// The device-lock flow's state against the test login server: one request at a time (also from two
// threads), refusals that leave it idle, a second flow object, and logs that hold no secrets.

#include <atomic>
#include <thread>

#include "login/core/SorvLog.h"
#include "tests/login/devlock/DevLockE2EFixture.h"

namespace sorvel::test {
namespace {

namespace kt = kuile::test;

class DeviceLockFlowE2E : public DevLockE2ETest {
 protected:
  void SetUp() override {
    DevLockE2ETest::SetUp();
    start(DevLockRoad::Tcp);
  }
};

TEST_F(DeviceLockFlowE2E, OneRequestAtATime) {
  // The SMS steps need a status reply's query signature.
  EXPECT_EQ(flow->askDevLockSms(kDevLockAccount), SorvDevLockSdk::kBusy);
  EXPECT_EQ(flow->checkDevLockSms(kDevLockAccount, "246810"), SorvDevLockSdk::kBusy);
  ReplyGate gate;
  role.tweakNext(gate.tweak());
  ASSERT_EQ(flow->queryDevLockStatus(kDevLockAccount), 0);
  EXPECT_EQ(SorvDevLockSdk::iDevStatus(), 1);
  EXPECT_EQ(flow->queryDevLockStatus(kDevLockAccount), SorvDevLockSdk::kBusy);
  EXPECT_EQ(flow->closeDevLock(kDevLockAccount), SorvDevLockSdk::kBusy);
  EXPECT_EQ(flow->setMsgType(5, 7, 8), SorvDevLockSdk::kBusy);
  gate.release();
  EXPECT_EQ(next().name, "onQueryStatusSucc");
  EXPECT_EQ(flow->setMsgType(5, 7, 8), 0);
  EXPECT_EQ(seenByRole().size(), 1u);
  // A reset forgets the signature.
  flow->resetDevLockProcess();
  EXPECT_EQ(flow->askDevLockSms(kDevLockAccount), SorvDevLockSdk::kBusy);
}

// Two threads start a request at once while none is out: one is sent, the other refused, and one
// outcome comes.
TEST_F(DeviceLockFlowE2E, RequestsFromTwoThreads) {
  for (int round = 0; round < 4; ++round) {
    ReplyGate gate;
    role.tweakNext(gate.tweak());
    std::atomic<int> ready{0};
    int32_t codes[2] = {-1, -1};
    auto go = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      codes[i] = i == 0 ? flow->queryDevLockStatus(kDevLockAccount) : flow->closeDevLock(kDevLockAccount);
    };
    std::thread a(go, 0), b(go, 1);
    a.join();
    b.join();
    EXPECT_TRUE((codes[0] == 0) != (codes[1] == 0)) << codes[0] << " " << codes[1];
    EXPECT_TRUE(codes[0] == SorvDevLockSdk::kBusy || codes[1] == SorvDevLockSdk::kBusy);
    gate.release();
    const auto h = next();
    EXPECT_EQ(h.name, codes[0] == 0 ? "onQueryStatusSucc" : "onCloseDevLockSucc");
  }
  EXPECT_EQ(seenByRole().size(), 4u);
  EXPECT_EQ(recorder.count(), 4u);
}

// Refusals by the carrier leave the flow idle: the next request goes out.
TEST_F(DeviceLockFlowE2E, RefusedSendsLeaveTheFlowIdle) {
  EXPECT_EQ(flow->queryDevLockStatus("40004"), 2);  // signed in never: no "ST" ticket
  EXPECT_EQ(SorvDevLockSdk::iDevStatus(), 0);
  EXPECT_EQ(flow->closeDevLock("unknown_account_name"), 2);  // a name the name table lacks
  EXPECT_EQ(SorvDevLockSdk::iDevStatus(), 0);
  EXPECT_TRUE(seenByRole().empty());
  EXPECT_EQ(run([&] { return flow->queryDevLockStatus(kDevLockAccount); }).name, "onQueryStatusSucc");
  // A code longer than a record can hold: the package is not built, and the flow stays idle.
  EXPECT_EQ(flow->checkDevLockSms(kDevLockAccount, std::string(70000, '1')), SorvDevLockSdk::kNotBuilt);
  EXPECT_EQ(SorvDevLockSdk::iDevStatus(), 0);
  EXPECT_EQ(run([&] { return flow->askDevLockSms(kDevLockAccount); }).name, "onAskSmsSucc");
}

TEST_F(DeviceLockFlowE2E, DelegateWithOnlyTheGenericFailure) {
  auto generic = recorder.delegate(false);
  auto second =
      SorvDevLockSdk::initWithDevLockSdk(std::weak_ptr<SorvSdk_v2>(api), kDevLockAppId, kDevLockSmsAppId, generic);
  role.tweakNext([](kt::DevLockReplyDraft& d) { d.result(7, "查询失败", "请稍后再试"); });
  const auto h = run([&] { return second->queryDevLockStatus(kDevLockAccount); });
  EXPECT_EQ(h.name, "onDevLockFail");
  EXPECT_EQ(h.code, 16);
  EXPECT_EQ(h.errorCode, 17);
  EXPECT_EQ(h.errorMsg, "need onQueryStatusFail.");
}

// A second flow object takes the process-wide state over; the first one's requests are refused
// and its end leaves the second one working.
TEST_F(DeviceLockFlowE2E, SecondObjectTakesOver) {
  ASSERT_EQ(run([&] { return flow->queryDevLockStatus(kDevLockAccount); }).name, "onQueryStatusSucc");
  auto second =
      SorvDevLockSdk::initWithDevLockSdk(std::weak_ptr<SorvSdk_v2>(api), kDevLockAppId, kDevLockSmsAppId, delegate);
  EXPECT_TRUE(second->ownsFlow());
  EXPECT_FALSE(flow->ownsFlow());
  EXPECT_EQ(flow->queryDevLockStatus(kDevLockAccount), SorvDevLockSdk::kBusy);
  // The new owner starts without the earlier signature.
  EXPECT_EQ(second->askDevLockSms(kDevLockAccount), SorvDevLockSdk::kBusy);
  flow.reset();
  EXPECT_TRUE(second->ownsFlow());
  EXPECT_EQ(run([&] { return second->queryDevLockStatus(kDevLockAccount); }).name, "onQueryStatusSucc");
  EXPECT_EQ(run([&] { return second->askDevLockSms(kDevLockAccount); }).name, "onAskSmsSucc");
  second.reset();
  EXPECT_EQ(SorvDevLockSdk::iDevStatus(), 0);
}

// Given the main login object itself, a request made on another thread still runs on that object's
// run queue, where its name and ticket stores change: every line the request logs comes from there.
TEST_F(DeviceLockFlowE2E, RequestsOfTheMainObjectRunOnItsQueue) {
  struct Lines {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> lines;  // a request's line, and whether on the run queue
  };
  auto seen = std::make_shared<Lines>();
  auto sink = std::make_shared<SorvLogDelegate>();
  const auto queue = api->runQueue();
  sink->log = [seen, queue](const char*, const char* func, int, const std::string& msg) {
    if (std::string_view(func) != "sendRequest") return;
    std::lock_guard lock(seen->mutex);
    seen->lines.emplace_back(msg, queue->isCurrent());
  };
  setSorvelLogDelegate(sink);
  sorvel_login_level = 4;
  const auto main = api->globalSorvelSdk();
  auto bare = SorvDevLockSdk::initWithDevLockSdk(main.get(), kDevLockAppId, kDevLockSmsAppId, delegate);
  int32_t code = -1;
  std::thread caller([&] { code = bare->queryDevLockStatus(kDevLockAccount); });
  caller.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(next().name, "onQueryStatusSucc");
  sorvel_login_level = 0;
  setSorvelLogDelegate(nullptr);
  std::lock_guard lock(seen->mutex);
  ASSERT_FALSE(seen->lines.empty());
  for (const auto& [line, onQueue] : seen->lines) EXPECT_TRUE(onQueue) << line;
}

// Every line the flow logs on the way, at the most detailed level, holds no code, key or ticket.
TEST_F(DeviceLockFlowE2E, LogsHoldNoSecrets) {
  kt::DevLockTestAccount account = *role.account(kDevLockUin);
  account.key = {'S', 'E', 'C', 'R', 'E', 'T', 'K', 'E', 'Y'};
  role.addAccount(account);
  // Shared with the sink: a line from another thread may still arrive while the sink is taken away.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto seen = std::make_shared<Lines>();
  auto sink = std::make_shared<SorvLogDelegate>();
  sink->log = [seen](const char*, const char*, int, const std::string& msg) {
    std::lock_guard lock(seen->mutex);
    seen->lines.push_back(msg);
  };
  setSorvelLogDelegate(sink);
  sorvel_login_level = 4;
  ASSERT_EQ(run([&] { return flow->queryDevLockStatus(kDevLockAccount); }).name, "onQueryStatusSucc");
  ASSERT_EQ(run([&] { return flow->askDevLockSms(kDevLockAccount); }).name, "onAskSmsSucc");
  ASSERT_EQ(run([&] { return flow->checkDevLockSms(kDevLockAccount, "246810"); }).name, "onOpenDevLockSucc");
  ASSERT_EQ(run([&] { return flow->openDevLockDirectly(kDevLockAccount); }).name, "onOpenDevLockSucc");
  sorvel_login_level = 0;
  setSorvelLogDelegate(nullptr);
  std::lock_guard lock(seen->mutex);
  EXPECT_FALSE(seen->lines.empty());
  for (const auto& line : seen->lines) {
    EXPECT_EQ(line.find("246810"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRETKEY"), std::string::npos) << line;
    EXPECT_EQ(line.find("534543524554"), std::string::npos) << line;  // the key as hexadecimal digits
  }
}

}  // namespace
}  // namespace sorvel::test
