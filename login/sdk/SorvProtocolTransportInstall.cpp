/*
 * Gives the protocol engine three functions: one makes a network adapter, one hands out a server
 * choice and one uploads a day's log. Two small classes translate between the sides. Events go
 * from the adapter through `AdapterBridge` to the engine's delegate, and server calls go from the
 * engine through `ServerListChoice` to the list. The functions capture the given list, so it lives
 * at least as long as they do.
 */
#include "login/sdk/SorvProtocolTransportInstall.h"

#include "login/protocol/SorvNetworkAdapter.h"
#include "login/sdk/ErrorLogUpload.h"
#include "login/sdk/RemortServerList.h"
#include "login/sdk/SocketNetworkAdapter.h"

namespace sorvel {

namespace {

// The adapter's delegate, passing its events on to the engine's side of the interface.
class AdapterBridge : public SocketNetworkAdapterProtocol {
 public:
  // Holds the engine's delegate weakly, so an open adapter does not keep it alive. Each event
  // locks it for the length of the call and is dropped when it is gone.
  explicit AdapterBridge(std::weak_ptr<SorvNetworkAdapterDelegate> target) : target_(std::move(target)) {}
  void onSocket(SocketNetworkAdapter& sock, std::vector<uint8_t> data, int32_t tag) override {
    if (auto t = target_.lock()) t->onSocketRead(sock, std::move(data), tag);
  }
  void onSocket(SocketNetworkAdapter& sock, const SorvNetworkError& error) override {
    if (auto t = target_.lock()) t->onSocketError(sock, error.code, error.localizedDescription);
  }
  void onSocketDidDisconnect(SocketNetworkAdapter& sock) override {
    if (auto t = target_.lock()) t->onSocketDidDisconnect(sock);
  }
  void onSocket(SocketNetworkAdapter& sock, const std::string& host, uint16_t port) override {
    if (auto t = target_.lock()) t->onSocketConnected(sock, host, port);
  }

 private:
  std::weak_ptr<SorvNetworkAdapterDelegate> target_;
};

// The adapter holds its delegate weakly: the bridge lives as long as the adapter handed out.
struct BridgedAdapter {
  // Declared before `adapter` so that it is destroyed after it: members go in reverse order, and
  // the adapter's delegate is still there while the adapter is released.
  std::shared_ptr<AdapterBridge> bridge;
  std::shared_ptr<SocketNetworkAdapter> adapter;
};

// Keeps no state of its own: each call goes to the shared list, so separate choices over one list
// see each other's changes.
class ServerListChoice : public SorvServerChoice {
 public:
  explicit ServerListChoice(std::shared_ptr<RemortServerList> list) : list_(std::move(list)) {}
  bool getRemortHost(std::string& h, uint16_t& p, uint16_t& t) override { return list_->getRemortHost(h, p, t); }
  bool getNextRemortHost(std::string& h, uint16_t& p, uint16_t& t) override {
    return list_->getNextRemortHost(h, p, t);
  }
  bool setNextIP(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                 uint16_t port2, int32_t mode) override {
    return list_->setNextIP(ip, port, nextIp, port2, mode);
  }
  bool setNowIp(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                uint16_t port2) override {
    return list_->setNowIp(ip, port, nextIp, port2);
  }
  bool setHostType(int32_t type, const std::optional<std::string>& host, uint16_t port) override {
    return list_->setHostType(type, host, port);
  }
  bool switchNetworkType() override { return list_->switchNetworkType(); }
  int32_t wHostType() const override { return list_->wHostType(); }
  void setWHostType(int32_t type) override { list_->setWHostType(type); }
  int32_t wNetworkType() const override { return list_->wNetworkType(); }

 private:
  std::shared_ptr<RemortServerList> list_;
};

}  // namespace

void installSorvProtocolTransport(std::shared_ptr<RemortServerList> serverList) {
  SorvProtocolTransport transport;
  transport.makeAdapter = [serverList](std::weak_ptr<SorvNetworkAdapterDelegate> delegate) {
    auto held = std::make_shared<BridgedAdapter>();
    held->bridge = std::make_shared<AdapterBridge>(std::move(delegate));
    held->adapter = SocketNetworkAdapter::initWithDelegate(held->bridge, serverList);
    // The aliasing constructor points at the adapter but shares ownership of `held`. Returning
    // `held->adapter` alone would free the bridge here, and the adapter's weak delegate would be
    // empty from the start.
    return std::shared_ptr<SorvNetworkAdapter>(held, static_cast<SorvNetworkAdapter*>(held->adapter.get()));
  };
  transport.serverList = [serverList]() -> std::shared_ptr<SorvServerChoice> {
    // The process-wide list is looked up at each call, not at install time; with no list at all
    // the engine gets a null choice.
    auto list = serverList ? serverList : RemortServerList::shared();
    return list ? std::make_shared<ServerListChoice>(list) : nullptr;
  };
  transport.uploadLogWithDay = [](const std::string& day) { (void)ErrorLogUpload::shared().uploadLogWithDay(day); };
  setSorvProtocolTransport(std::move(transport));
}

}  // namespace sorvel
