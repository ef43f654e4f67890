#pragma once
// The server lists: which host the next login connection goes to. One per process (the platform
// information's `stServerinfo`). It holds the network type the network adapter follows (0 TCP, 1
// HTTP), a server set by the app (host type 20), a time-out override and four TryServerSet lists,
// one per network state (mobile, Wi-Fi) and network type.
//
// Used from the login run queue and from the transfer transport's calling thread: every operation
// takes the list's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "login/transport/SorvServerChoice.h"
#include "login/transport/TryServerSet.h"

namespace sorvel {

class RemortServerList : public SorvServerChoice {
 public:
  static constexpr int32_t kHostTypeMobile = 1;
  static constexpr int32_t kHostTypeWifi = 2;
  static constexpr int32_t kHostTypeSetServer = 20;
  static constexpr uint16_t kSetServerTimeout = 5;
  static constexpr int32_t NETWORK_TYPE_BIN = 0;
  static constexpr int32_t NETWORK_TYPE_HTTP = 1;

  static constexpr const char* kFileFor3G = "ServerSetFor3G";
  static constexpr const char* kFileForWifi = "ServerSetForWifi";
  static constexpr const char* kFileFor3GHttp = "ServerSetFor3GHttp";
  static constexpr const char* kFileForWifiHttp = "ServerSetForWifiHttp";

  // What the lists read from the device; each empty slot takes the platform's own answer.
  struct Sources {
    TryServerSet::RandomSource random;   // default: a generator seeded from the device
    std::function<int32_t()> netState;   // 2 Wi-Fi reachable, else 1
    std::optional<std::string> carrier;  // read once, at construction
  };

  // `init`: reads the carrier, loads or seeds the four lists (under the current settings) and
  // prints them to the trace.
  explicit RemortServerList(Sources sources = {});
  RemortServerList(const RemortServerList&) = delete;
  RemortServerList& operator=(const RemortServerList&) = delete;

  // The process-wide list: the platform information's `stServerinfo`, made (and the platform
  // information started) on first use.
  static std::shared_ptr<RemortServerList> shared();

  // Host for a first attempt / for a retry; false when no slot is left.
  [[nodiscard]] bool getRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) override;
  [[nodiscard]] bool getNextRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) override;
  // Records a reply in the TCP lists (mode 0) or the HTTP lists (any other mode).
  bool setNextIP(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                 uint16_t port2, int32_t mode) override;
  // The same in the lists of the current network type.
  bool setNowIp(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                uint16_t port2) override;
  bool resetTryOrder();
  // False, keeping the previous server, without a host or for one longer than 31 bytes.
  bool setHostType(int32_t hostType, const std::optional<std::string>& host, uint16_t port) override;
  bool switchNetworkType() override;
  // 0 removes the override.
  void setHostTimeout(uint16_t seconds);

  int32_t wHostType() const override { return wHostType_.load(); }
  void setWHostType(int32_t type) override { wHostType_.store(type); }
  int32_t wNetworkType() const override { return wNetworkType_.load(); }

  // Copies, for inspection.
  ServerHost stDefaultHost() const;
  uint16_t wHostTimeOut() const;
  TryServerSet stServerSetFor3G() const;
  TryServerSet stServerSetForWifi() const;
  TryServerSet stServerSetFor3GHttp() const;
  TryServerSet stServerSetForWifiHttp() const;

 private:
  TryServerSet& listFor(int32_t state, int32_t networkType);
  bool setServer(std::string& host, uint16_t& port, uint16_t& timeout);
  void applyOverride(uint16_t& timeout) const;

  std::atomic<int32_t> wHostType_{0};
  std::atomic<int32_t> wNetworkType_{0};
  mutable std::mutex mutex_;
  std::function<int32_t()> netState_;
  ServerHost stDefaultHost_;
  uint16_t wHostTimeOut_ = 0;
  TryServerSet stServerSetFor3G_;
  TryServerSet stServerSetForWifi_;
  TryServerSet stServerSetFor3GHttp_;
  TryServerSet stServerSetForWifiHttp_;
};

}  // namespace sorvel
