#pragma once
// The network report of one exchange of the login command: filled by the engine as it sends and as
// the reply (or the failure) comes, handed to the login process, which turns it into a process-log
// entry.

#include <array>
#include <cstdint>

namespace sorvel {

struct SorvNetInfo {
  uint16_t wCmd = 0;
  uint16_t wSubCmd = 0;
  int16_t wRst = 0;
  uint32_t dwUsed = 0;
  uint32_t dwCalUsed = 0;
  uint16_t wTry = 0;
  // Text fields: at most their size in bytes; a text that fills the field has no terminating zero.
  std::array<char, 32> acHostName{};
  std::array<char, 32> acHostIp{};
  uint16_t wPort = 0;
  uint8_t cConn = 0;
  uint8_t cNetType = 0;
  uint8_t cNetwork = 0;
  std::array<char, 64> acErrorStr{};
  uint16_t wSendDataLen = 0;
  uint16_t wResvDataLen = 0;
};

}  // namespace sorvel
