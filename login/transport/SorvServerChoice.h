#pragma once
// The server list as the login engine's driver uses it: which host to try, the network type and the
// addresses a reply names. RemortServerList is the one the library makes; tests script their own.

#include <cstdint>
#include <optional>
#include <string>

namespace sorvel {

class SorvServerChoice {
 public:
  virtual ~SorvServerChoice() = default;
  virtual bool getRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) = 0;
  virtual bool getNextRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) = 0;
  virtual bool setNextIP(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                         uint16_t port2, int32_t mode) = 0;
  virtual bool setNowIp(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                        uint16_t port2) = 0;
  virtual bool setHostType(int32_t hostType, const std::optional<std::string>& host, uint16_t port) = 0;
  virtual bool switchNetworkType() = 0;
  virtual int32_t wHostType() const = 0;
  virtual void setWHostType(int32_t type) = 0;
  virtual int32_t wNetworkType() const = 0;
};

}  // namespace sorvel
