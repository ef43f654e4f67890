/*
 * Declares one plain value type per record layout, each with a static decode that turns a view of
 * the record's value into an optional of that type. The tag is not passed in, so the caller picks
 * the type from the tag it has already read. The types share no state, and their texts and byte
 * vectors own their contents, so a decoded record outlives the buffer it came from. Numbers start
 * at zero, so only the optional tells an absent or bad record from one full of zeros.
 */
#pragma once
// The test side's decoders for the records the login client sends, as a login server reads them.
// Written from the wire format and sharing no code with the library. Each `decode` takes one
// record's value and gives none unless the value holds exactly the fields of its layout.
// Texts are the raw bytes that came.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kuile::test {

using Bytes = std::vector<uint8_t>;

struct ClientTlv0x18 {
  uint16_t pingVer = 0;
  uint32_t ssoVer = 0, appId = 0, appClientVer = 0, uin = 0;
  uint16_t redirectCount = 0, resvLen = 0;
  static std::optional<ClientTlv0x18> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x100 {
  uint16_t dbBufVer = 0;
  uint32_t ssoVer = 0, appId = 0, subAppId = 0, appClientVer = 0, getSig = 0;
  static std::optional<ClientTlv0x100> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x107 {
  uint16_t picType = 0;
  uint8_t capType = 0;
  uint16_t picSize = 0;
  uint8_t picRetType = 0;
  static std::optional<ClientTlv0x107> decode(std::span<const uint8_t> value);
};

// The count on the wire is one byte, so a record carries at most 255 ids. It has no member of its
// own: a test reads appIds.size() instead.
struct ClientTlv0x116 {
  uint8_t ver = 0;
  uint32_t miscBitmap = 0, appSigBitmap = 0;
  std::vector<uint32_t> appIds;  // the count byte is their number
  static std::optional<ClientTlv0x116> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x141 {
  uint16_t dataVer = 0;
  std::string carrier;
  uint16_t netType = 0, resvLen = 0;
  static std::optional<ClientTlv0x141> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x142 {
  uint16_t idVer = 0;
  std::string identifier;
  static std::optional<ClientTlv0x142> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x147 {
  uint32_t appVerId = 0;
  // Either text may hold zero bytes, since std::string keeps its own length. Compare by size and
  // content, not as C strings.
  std::string appVer, appSig;
  static std::optional<ClientTlv0x147> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x185 {
  uint8_t ver = 0, flag = 0;
  static std::optional<ClientTlv0x185> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x8 {
  uint16_t timeZoneVer = 0;
  uint32_t localeId = 0;
  // Unsigned, so a negative offset written in these 16 bits shows as its two's complement: -60
  // reads as 65476.
  uint16_t timeZoneOffsetMin = 0;
  static std::optional<ClientTlv0x8> decode(std::span<const uint8_t> value);
};

// 0x166 and 0x191: one byte.
struct ClientTlvByte {
  uint8_t value = 0;
  // The parameter has the same name as the member. Inside this static function `value` means the
  // bytes, and the member is reached through an instance.
  static std::optional<ClientTlvByte> decode(std::span<const uint8_t> value);
};

// 0x153: one 16-bit value.
struct ClientTlvWord {
  uint16_t value = 0;
  static std::optional<ClientTlvWord> decode(std::span<const uint8_t> value);
};

// 0x17a: one 32-bit value.
struct ClientTlvDWord {
  uint32_t value = 0;
  static std::optional<ClientTlvDWord> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x16b {
  // An empty vector in a returned record is a different result from no record at all, so test the
  // optional first.
  std::vector<std::string> domains;
  static std::optional<ClientTlv0x16b> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x177 {
  uint8_t ver = 0;
  uint32_t buildTime = 0;
  std::string buildVer;
  static std::optional<ClientTlv0x177> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x124 {
  std::string os, osVer;
  uint16_t netInfo = 0;
  std::string netDetail, addr;
  static std::optional<ClientTlv0x124> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x128 {
  uint16_t ver = 0;
  // Kept as bytes and not as bool, so a test can see a value other than 0 or 1.
  uint8_t newInstall = 0, readGuid = 0, guidChanged = 0, guidSource = 0, readFailFlag = 0, devChangeFlag = 0,
          resvFlag = 0;
  std::string deviceType;
  // The type sets no length here, unlike the 16-byte array in TgtgtPlain, so a test that expects
  // 16 bytes must check the size.
  Bytes guid;
  static std::optional<ClientTlv0x128> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x168 {
  std::vector<Bytes> guids;
  static std::optional<ClientTlv0x168> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x148 {
  std::string appName;
  uint32_t ssoVer = 0, appId = 0, subAppId = 0;
  std::string appVer, appSig;
  static std::optional<ClientTlv0x148> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x2 {
  uint16_t picSigVer = 0;
  std::string code;
  Bytes picTicket;
  static std::optional<ClientTlv0x2> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x123 {
  Bytes g, n, y, x;
  uint32_t calcTimeMs = 0;
  static std::optional<ClientTlv0x123> decode(std::span<const uint8_t> value);
};

// 0x17c: one text.
struct ClientTlvText {
  std::string text;
  static std::optional<ClientTlvText> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x127 {
  uint16_t ver = 0;
  std::string code;
  Bytes randData;
  static std::optional<ClientTlv0x127> decode(std::span<const uint8_t> value);
};

struct ClientTlv0x180 {
  std::string countryCode, phone;
  static std::optional<ClientTlv0x180> decode(std::span<const uint8_t> value);
};

}  // namespace kuile::test
