// Whole reply frames of the login command (head, cipher text, records) fed to the engine's reply
// reader under a fixed share key and a fixed A1 key, after a request is in flight. Any over-read,
// and any reply that ends in more than one callback, is a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvTlv.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvProtocol.h"
#include "login/transport/SorvTransportServices.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ui/AlertView.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serves the reads the engine asks for from the bytes it is fed.
class FeedAdapter : public sorvel::SocketNetworkAdapter {
 public:
  void setSocketDispatchQueue(std::shared_ptr<platform::DispatchQueue>) override {}
  bool isConnected() override { return connected; }
  bool connectToHost(const std::string&, uint16_t, double, sorvel::SorvNetworkError*) override {
    connected = true;
    return true;
  }
  void writeData(Bytes, double, const std::optional<sorvel::SorvParamDict>&, int32_t) override {}
  void readDataToLength(uint32_t length, double, int32_t tag) override { reads.emplace_back(length, tag); }
  void disconnect() override { connected = false; }
  void feed(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (!reads.empty() && size - at >= reads.front().first) {
      auto [length, tag] = reads.front();
      reads.pop_front();
      Bytes chunk(data + at, data + at + length);
      at += length;
      if (auto d = delegate.lock()) d->onSocket(*this, std::move(chunk), tag);
    }
  }
  std::weak_ptr<sorvel::SocketNetworkAdapterProtocol> delegate;
  std::deque<std::pair<uint32_t, int32_t>> reads;
  bool connected = false;
};

class CountingDelegate : public sorvel::SorvProtocolDelegate {
 public:
  void caculateChallenge(sorvel::UserLoginProcess*) override { ++calls; }
  void protocolLoginSuccessSig(sorvel::UserLoginProcess*) override { ++calls; }
  void protocolNegotiateSecGUID(sorvel::UserLoginProcess*) override { ++calls; }
  void protocolLoginFailed(sorvel::UserLoginProcess*, int32_t, std::shared_ptr<sorvel::SorvErrInfo>) override {
    ++calls;
  }
  void protocolLoginError(sorvel::UserLoginProcess*, int32_t, std::shared_ptr<sorvel::SorvErrInfo>) override {
    ++calls;
  }
  void protocolShowPicture(sorvel::UserLoginProcess*) override { ++calls; }
  void protocolInputSmsCode(sorvel::UserLoginProcess*, std::shared_ptr<sorvel::SorvMbPhoneInfo>) override { ++calls; }
  void protocolInputSmsCodeBySmsVerifyLogin(sorvel::UserLoginProcess*) override { ++calls; }
  void protocolSetPwdFlag(sorvel::UserLoginProcess*, int8_t) override {}
  void networkInfo(const sorvel::SorvNetInfo&) override {}
  bool isLoginProcess() const override { return true; }
  int calls = 0;
};

class FixedServers : public sorvel::SorvServerChoice {
 public:
  bool getRemortHost(std::string& h, uint16_t& p, uint16_t& t) override {
    h = "fuzz.test";
    p = 1;
    t = 1;
    return true;
  }
  bool getNextRemortHost(std::string& h, uint16_t& p, uint16_t& t) override { return getRemortHost(h, p, t); }
  bool setNextIP(const std::optional<std::string>&, uint16_t, const std::optional<std::string>&, uint16_t,
                 int32_t) override {
    return true;
  }
  bool setNowIp(const std::optional<std::string>&, uint16_t, const std::optional<std::string>&, uint16_t) override {
    return true;
  }
  bool setHostType(int32_t, const std::optional<std::string>&, uint16_t) override { return true; }
  bool switchNetworkType() override { return true; }
  int32_t wHostType() const override { return 2; }
  void setWHostType(int32_t) override {}
  int32_t wNetworkType() const override { return 0; }
};

std::shared_ptr<FeedAdapter> g_adapter;
CountingDelegate g_delegate;
std::shared_ptr<sorvel::SorvProtocol> g_engine;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No diagnostic log files and no console lines, not even for the damaged replies it provokes.
  sorvel::sorvel_innerlog_ctl = 0;
  sorvel::sorvel_login_level = -1;
  // A home of its own: the platform information keeps its files there.
  fuzz::useTempHome();
  sorvel::InitSorvelPlatformInfo();
  Bytes share(16);
  for (size_t i = 0; i < share.size(); ++i) share[i] = static_cast<uint8_t>(0x11 + i);
  const Bytes pub(25, 0x5A);
  sorvel::sorvelPlatformInfo->setECDHShareKey(std::span<const uint8_t>(share), std::span<const uint8_t>(pub));
  sorvel::SorvTransportServices transport;
  transport.makeAdapter = [](std::weak_ptr<sorvel::SocketNetworkAdapterProtocol> d) {
    g_adapter = std::make_shared<FeedAdapter>();
    g_adapter->delegate = d;
    return g_adapter;
  };
  auto servers = std::make_shared<FixedServers>();
  transport.serverList = [servers] { return servers; };
  sorvel::setSorvTransportServices(transport);
  g_engine = sorvel::SorvProtocol::initWithClientVer(8001, 1, 1, &g_delegate);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_engine->resetProtocol();
  g_engine->addBasicTlv(std::make_shared<sorvel::SorvTlv_Buff>(0x104, Bytes{1}));
  if (g_engine->refreshPic() != 0) std::abort();
  g_delegate.calls = 0;
  g_adapter->feed(data, size);
  if (g_delegate.calls > 1) __builtin_trap();  // one reply, at most one callback
  // A tips alert is shown on the main queue: show it, press its button, let it go.
  platform::MainQueue::runUntilIdle();
  for (const auto& alert : platform::AlertView::visibleAlerts()) alert->dismissWithClickedButtonIndex(0);
  platform::MainQueue::runUntilIdle();
  platform::AlertView::resetForTesting();
  return 0;
}
