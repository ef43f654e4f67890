#pragma once
// One server list: five host slots for one network state (mobile or Wi-Fi) and one network type
// (TCP or HTTP). Slots 0, 1 and 4 (first choice, second choice, fallback) are kept in a property
// list file in "Library/SorvelConf"; slots 2 and 3 hold the built-in domain names in random order.
// A search walks the slots from the current index; a recorded reply rewrites the file.
//
// No lock of its own: RemortServerList holds it under its lock.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "login/transport/SorvTransportSettings.h"

namespace sorvel {

class TryServerSet {
 public:
  static constexpr std::size_t kSlotCount = 5;
  static constexpr uint16_t kLoadedTimeout = 20;
  static constexpr const char* kIP1 = "IP1";
  static constexpr const char* kPORT1 = "PORT1";
  static constexpr const char* kIP2 = "IP2";
  static constexpr const char* kPORT2 = "PORT2";
  static constexpr const char* kDEFAULT_IP = "DEFAULT_IP";
  static constexpr const char* kDEFAULT_PORT = "DEFAULT_PORT";
  static constexpr const char* kCarrierMobile = "中国移动";
  static constexpr const char* kCarrierSecond = "中国联通";
  static constexpr const char* kCarrierTelecom = "中国电信";

  using RandomSource = std::function<uint32_t()>;

  // Loads the slots from the file, or seeds them from the built-in table when there is no file.
  // Host type 1 is a mobile list (its table by carrier), 2 a Wi-Fi list. Always true.
  bool initIPListWithFileName(const std::string& fileName, int32_t netWorkType, int32_t hostType,
                              const std::string& carrier, const RandomSource& random,
                              const SorvTransportSettings& settings);

  // The first usable slot from the current index; false (index 5) when none is left.
  [[nodiscard]] bool getRemortHost(std::string& host, uint16_t& port, uint16_t& timeout);
  // The first usable slot after the current one (4 wraps to 0); on false the index is put back.
  [[nodiscard]] bool getNextRemortHost(std::string& host, uint16_t& port, uint16_t& timeout);
  // Records a reply: `ip`:`port` answered, `nextIp`:`port2` is the server's suggestion (none or
  // port 0 for none). False, changing nothing, without an answering host, with port 0, or with a
  // host too long for its field.
  bool setNowIp(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                uint16_t port2);
  bool resetTryOrder();
  void printServerSet() const;

  uint16_t wNextHostIndex = 0;
  std::array<ServerHost, kSlotCount> astHostList{};
  std::map<std::string, std::string> ServerSetDict;
  std::string filePath;
  int32_t configNetworkType = 0;
  std::string sConfigFileName;

 private:
  [[nodiscard]] bool search(std::string& host, uint16_t& port, uint16_t& timeout);
  void writeFile() const;
};

}  // namespace sorvel
