#pragma once
// The test side's view of the device lock's packages (role 505 of the transfer command), written
// from the wire format and sharing no code with the library (big-endian throughout):
//
//   package  0x02 | head (110) | u16 record count | records | 0x03     (the length counts every byte)
//   head     u16 length | u32 account | u16 system type | u16 message type | u32 app id |
//            u32 0 | u16 0 | u32 0 | u16 0 | u32 sequence | u32 0 | u32 0 | u16 language |
//            u16 0 | u16 version | u8 encryption | u8 retry | 64 zero bytes
//   record   u16 tag | u16 length | value; texts and byte fields as a u16 count and the bytes
//
// Message types: 5 status query, 7 SMS request, 8 SMS check, 12 close. Records: 1 result, 2 app
// information, 3 set-up, 4 mobile phone, 5 SMS configuration, 6 SMS limits, 7 SMS code, 8 query
// signature (raw), 0xb key (raw), 0xE guide, 0xF verification address, 0x12 protection text (raw).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/login/TlvList.h"

namespace kuile::test {

using DevLockBytes = std::vector<uint8_t>;

inline constexpr uint32_t kDevLockRole = 505;
inline constexpr uint16_t kDevLockQueryStatus = 5;
inline constexpr uint16_t kDevLockGetSms = 7;
inline constexpr uint16_t kDevLockCheckSms = 8;
inline constexpr uint16_t kDevLockClose = 12;
inline constexpr size_t kDevLockHeadSize = 110;

struct DevLockHead {
  uint16_t length = 0;  // as read; written from the package's size
  uint32_t uin = 0;
  uint16_t sysType = 0, msgType = 0;
  uint32_t appId = 0;
  uint32_t seq = 0;
  uint16_t localId = 0, version = 1;
  uint8_t encrypt = 0, retry = 0;
  bool reservedZero = true;  // as read: every reserved byte was 0
};

struct DevLockPackage {
  DevLockHead head;
  uint16_t declaredCount = 0;
  std::vector<RawTlv> records;
  const RawTlv* record(uint16_t tag) const;  // the first of that tag, or null
  std::vector<uint16_t> tags() const;
};

// Strict: start and end byte, the length against the bytes, the count against the records.
std::optional<DevLockPackage> parseDevLockPackage(std::span<const uint8_t> bytes, std::string* why = nullptr);
// `records` are whole encoded records; the count is theirs unless `count` is given.
DevLockBytes buildDevLockPackage(const DevLockHead& head, const std::vector<DevLockBytes>& records,
                                 std::optional<uint16_t> count = std::nullopt);
// The head alone (offsets 1 to 110) with the given length field.
DevLockBytes encodeDevLockHead(const DevLockHead& head, uint16_t length);

// --- Records the server writes ---
struct DevLockCommRsp {
  uint32_t retCode = 0, reason = 0;
  std::string title, msg;
  uint16_t infoType = 0;
  std::string info;
  DevLockBytes encode() const;
};
struct DevLockSetupInfo {
  uint32_t devSetup = 0;
  int8_t allowSet = 1;
  std::string protectInfo, warnTitle, warnMsg;
  uint16_t warnInfoType = 0;
  std::string warnInfo;
  DevLockBytes encode() const;
};
struct DevLockMobileInfo {
  std::string countryCode, phoneNo;
  uint32_t phoneStatus = 0;
  uint16_t availMsgCnt = 0, timeLimit = 0;
  DevLockBytes encode() const;
};
struct DevLockSmsInfo {
  uint16_t availMsgCnt = 0, timeLimit = 0;
  DevLockBytes encode() const;
};
struct DevLockGuideInfo {
  uint16_t guideType = 0;
  std::string guideMsg;
  uint16_t infoType = 0;
  std::string info;
  DevLockBytes encode() const;
};
DevLockBytes devLockUnionVerify(const std::string& url);
DevLockBytes devLockRaw(uint16_t tag, std::span<const uint8_t> bytes);

// --- Records the client writes, as the server reads them ---
struct DevLockAppInfo {
  uint32_t appId = 0, subAppId = 0;
  DevLockBytes loginKey, guid;
  std::string appName, sdkVersion, platform, osVersion;
  static std::optional<DevLockAppInfo> decode(std::span<const uint8_t> value);  // exact
};
std::optional<uint32_t> decodeDevLockSmsConfig(std::span<const uint8_t> value);   // exactly 4 bytes
std::optional<std::string> decodeDevLockSmsCode(std::span<const uint8_t> value);  // exact

}  // namespace kuile::test
