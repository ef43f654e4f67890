#pragma once
// The test side's encoders for the records a login server sends, written from the wire format and
// sharing no code with the library. Each `encode` gives the whole record: tag, length, value.
// Texts are written as given (bytes), so a test can send text that is not UTF-8.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/login/TestCipher.h"

namespace kuile::test {

using Bytes = std::vector<uint8_t>;

struct ServerTlv0x146 {
  uint16_t errorVer = 0, errorCode = 0;
  std::string title, message;
  uint16_t infoType = 0;
  std::string info;
  Bytes encode() const;
};

struct ServerTlv0xa {
  uint16_t errorVer = 0, errorCode = 0;
  std::string info;
  Bytes encode() const;
};

struct ServerTlv0x105 {
  Bytes picTicket, picture;
  Bytes encode() const;
};

// Entries as raw key and value bytes, so keys with zero bytes or too long for the client fit.
struct ServerTlv0x165 {
  std::vector<std::pair<std::string, std::string>> entries;
  Bytes encode() const;
};

struct ServerTlv0x122 {
  Bytes g, n, y, s, reserved;
  Bytes encode() const;
};

struct ServerTlv0x149 {
  uint16_t tipsType = 0;
  std::string title, content, otherInfo;
  Bytes encode() const;
};

struct ServerTlv0x186 {
  uint8_t ver = 0, flag = 0;
  Bytes encode() const;
};

struct ServerTlv0x150 {
  uint32_t dayBitmap = 0;
  int8_t wifiOnly = 0;
  Bytes encode() const;
};

// 0x17 and 0x130.
struct ServerTlvClock {
  uint16_t tag = 0x17;
  uint16_t dataVer = 0;
  uint32_t serverTime = 0, clientIp = 0;
  uint16_t clientPort = 0;
  Bytes reserved;
  Bytes encode() const;
};

struct ServerTlv0x138 {
  struct Entry {
    uint16_t sigType = 0;
    uint32_t validity = 0, unused = 0;
  };
  std::vector<Entry> entries;
  Bytes encode() const;
};

struct ServerTlv0x173 {
  struct Entry {
    uint8_t type = 0;
    std::string host;
    uint16_t port = 0;
  };
  uint8_t ver = 0;
  std::optional<uint8_t> countByte;  // none: the number of entries
  std::vector<Entry> entries;
  Bytes encode() const;
};

struct ServerTlv0x140 {
  uint16_t dataVer = 0;
  std::string host;
  uint16_t port = 0;
  Bytes reserved;
  Bytes encode() const;
};

struct ServerTlv0x178 {
  std::string countryCode, phone;
  uint32_t phoneStatus = 0;
  uint16_t availMsgCnt = 0, timeLimit = 0;
  Bytes encode() const;
};

struct ServerTlv0x179 {
  std::string url;
  Bytes encode() const;
};

struct ServerTlv0x17b {
  uint16_t availMsgCnt = 0, timeLimit = 0;
  Bytes encode() const;
};

struct ServerTlv0x17d {
  uint16_t guideType = 0;
  std::string guideMsg;
  uint16_t guideInfoType = 0;
  std::string guideInfo;
  Bytes encode() const;
};

struct ServerTlv0x182 {
  uint8_t ver = 0;
  uint16_t msgCnt = 0, timeOut = 0;
  Bytes encode() const;
};

struct ServerTlv0x126 {
  uint16_t ver = 0;
  Bytes randData;
  Bytes encode() const;
};

struct ServerTlv0x129 {
  uint32_t timeout = 0, holdTime = 0;
  std::string phone;
  Bytes encode() const;
};

// The key is written without a count, as many bytes as given (16 on a sound reply).
struct ServerTlv0x11d {
  uint32_t appId = 0;
  Bytes sigKey, sig;
  Bytes encode() const;
};

struct ServerTlv0x11f {
  uint32_t exchangeTime = 0, priority = 0;
  uint16_t unused = 0;
  Bytes encode() const;
};

struct ServerTlv0x11a {
  uint16_t faceId = 0;
  uint8_t age = 0, gender = 0;
  std::string nickName;  // 8-bit count
  Bytes encode() const;
};

struct ServerTlv0x113 {
  uint32_t uin = 0;
  uint16_t nameTag = 0;
  std::string name;
  Bytes encode() const;
};

struct ServerTlv0x118 {
  uint32_t flag = 0;
  std::string name;  // 8-bit count
  Bytes encode() const;
};

struct ServerTlv0x132 {
  Bytes accessToken;
  uint32_t expireTime = 0;
  Bytes openId;
  Bytes encode() const;
};

struct ServerTlv0x125 {
  Bytes openId, key;
  Bytes encode() const;
};

struct ServerTlv0x167 {
  uint8_t imgType = 0, imgFormat = 0;
  std::string url;
  Bytes encode() const;
};

struct ServerTlv0x16c {
  std::vector<std::pair<std::string, Bytes>> entries;
  Bytes encode() const;
};

// A record whose value is an enciphered record list: the ticket record 0x119 of a successful
// login (under the login's A1 key), or 0x161.
struct ServerTlvEnciphered {
  uint16_t tag = 0x119;
  Bytes plainList;  // the inner records, already encoded
  TeaKey key{};
  std::array<uint8_t, 10> randomBytes{};
  Bytes encode() const;
};

// A record whose value is given whole (tickets, session data, 0x17e's text).
struct ServerTlvRaw {
  uint16_t tag = 0;
  Bytes value;
  Bytes encode() const;
};

}  // namespace kuile::test
