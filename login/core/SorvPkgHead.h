#pragma once
// The fixed head at the front of every login-command and transfer-command packet: the 25-byte head
// the client writes and the 13-byte head the server answers with, both big-endian. Each protocol
// engine and the transfer carrier own one and reset it between requests.

#include <cstdint>
#include <span>
#include <vector>

#include "login/core/SorvTlv.h"

namespace sorvel {

inline constexpr uint16_t kSorvCmdLogin = 0x810;
inline constexpr uint16_t kSorvCmdTransfer = 0x812;
inline constexpr uint16_t kSorvPkgVersion = 8001;

struct stClientPkgHead {
  uint16_t wVersion = 0;
  uint16_t wCommand = 0;
  uint16_t wSeq_num = 0;  // nothing sets it
  uint32_t dwUin = 0;
  uint8_t cExtVer = 3;
  uint8_t cCmdVer = 0;
  uint8_t cRetryTimes = 0;
  uint32_t dwClientType = 0;
  uint32_t dwPubNo = 0;
  uint32_t dwInstanceID = 0;
};

struct stServerPkgHead {
  uint16_t wVersion = 0;
  uint16_t wCommand = 0;
  uint16_t wSeq_num = 0;
  uint32_t dwUin = 0;
  uint16_t wFlag = 0;
  uint8_t cRetryTimes = 0;
};

class SorvPkgHead : public SorvProtocolBuff {
 public:
  static constexpr size_t kClientHeadSize = 25;
  static constexpr size_t kServerHeadSize = 13;

  // Command version 0: the transfer carrier's head.
  static SorvPkgHead initWithVer(uint16_t ver, uint32_t pubNo, uint32_t clientType);
  // Command version 7 (elliptic-curve key agreement): the protocol engine's head.
  static SorvPkgHead initWithVerWithEcdh(uint16_t ver, uint32_t pubNo, uint32_t clientType);

  // Clears the retry count and the instance id; command, account and versions stay. Always true.
  bool resetHead();

  void setPkgCmd(uint16_t cmd) { client_.wCommand = cmd; }
  uint16_t pkgCmd() const { return client_.wCommand; }
  void setPkgUin(uint32_t uin) { client_.dwUin = uin; }
  uint32_t pkgUin() const { return client_.dwUin; }
  void setCmdVer(uint8_t ver) { client_.cCmdVer = ver; }
  uint8_t cmdVer() const { return client_.cCmdVer; }

  // Appends the 25-byte client head; cannot fail.
  int encode(std::vector<uint8_t>& out) const override;
  // Reads the 13-byte server head: -1, with `in` unchanged, when fewer than 13 bytes remain. The
  // head read last is kept, whole or not at all.
  int decode(std::span<const uint8_t>& in) override;

  const stClientPkgHead& clientHead() const { return client_; }
  const stServerPkgHead& serverHead() const { return server_; }

 private:
  SorvPkgHead(uint16_t ver, uint32_t pubNo, uint32_t clientType, uint8_t cmdVer);

  stClientPkgHead client_;
  stServerPkgHead server_;
};

}  // namespace sorvel
