#pragma once
// The test side's view of the registration commands (the payload of transfer role 95), written
// from the wire format and sharing no code with the library. Big-endian; "text8" is a one-byte
// length and the bytes, "bytes16" a two-byte length and the bytes.
//
//   request  0x02 | u16 L (every byte) | u16 version | u16 command | u8 m | m reserved | body | 0x03
//   reply    0x02 | u16 L | u16 version | u16 command | u8 m | m reserved | u8 code | rest | 0x03
//
//   0x7  query type | text8 query | u32 app id                 rest: notice (bytes16)
//   0x1  text8 phone | u8 4 | text8 os | text8 app name | text8 app version | country | language |
//        picture type | u32 app id | u32 client ip | text8 imei | text8 iccid
//   0xa  the same | u8 count | count x (u8 tag, text8 value)
//   0x2  type | text8 token | text8 answer | bytes16 picture signature
//   0x3  text8 token | version 1: text8 cipher of (text8 token) under MD5(uplink text); else text8 phone
//   0x4  text8 token
//   0x5  text8 token | text8 cipher of (text8 token) under MD5(code)        rest: text8 token, notice
//   0x6  text8 token | text8 cipher of the creation plain text
//        plain: text8 token | text8 password | force flag | u8 count | items (u8 type, text8 value)
//        rest: text8 cipher of (text8 token | u64 uin | bytes16 free sig | u8 count | items) |
//              text8 token | notice
//   parts (0x1, 0xa, 0x2, 0x3, 0x4): rest is u16 part length | part | text8 token | notice

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/login/TestCipher.h"

namespace kuile::test {

using Bytes = std::vector<uint8_t>;

struct RegisterRequest {
  uint16_t length = 0;  // as written
  uint16_t version = 0, command = 0;
  Bytes reserved;
  Bytes body;
};
// None when the frame's bytes, length field or end byte are wrong.
std::optional<RegisterRequest> parseRegisterRequest(std::span<const uint8_t> pkg, std::string* why = nullptr);

using RegItems = std::vector<std::pair<uint8_t, Bytes>>;

struct RegCheckBody {
  uint8_t queryType = 0;
  std::string query;
  uint32_t appId = 0;
};
struct RegPhoneBody {
  std::string phone;
  uint8_t fixedByte = 0;
  std::string osVer, appName, appVer;
  uint8_t country = 0, lang = 0, sigType = 0;
  uint32_t appId = 0, clientIp = 0;
  std::string imei, iccid;
  uint8_t recordCount = 0;  // 0xa
  RegItems records;         // 0xa
};
struct RegPictureBody {
  uint8_t type = 0;
  Bytes token;
  std::string answer;
  Bytes pictureSig;
};
struct RegProofBody {
  Bytes token;
  Bytes cipher;       // 0x3 version 1 and 0x5
  std::string phone;  // 0x3 version 0
};
struct RegCreationBody {
  Bytes token;
  Bytes cipher;
};
struct RegCreationPlain {
  Bytes token;
  std::string password;
  uint8_t forceFlag = 0;
  uint8_t count = 0;  // as written
  RegItems items;     // as many as the bytes hold
};

// Each reads the whole body; none when it does not.
std::optional<RegCheckBody> parseRegCheckBody(std::span<const uint8_t> body);
std::optional<RegPhoneBody> parseRegPhoneBody(std::span<const uint8_t> body, bool withRecords);
std::optional<RegPictureBody> parseRegPictureBody(std::span<const uint8_t> body);
std::optional<RegProofBody> parseRegProofBody(std::span<const uint8_t> body, bool withCipher);
std::optional<RegCreationBody> parseRegCreationBody(std::span<const uint8_t> body);
std::optional<RegCreationPlain> parseRegCreationPlain(std::span<const uint8_t> plain);

// Whether `cipher` deciphers under MD5(`text`) to the token field of `token`.
bool regProofHolds(std::span<const uint8_t> cipher, std::span<const uint8_t> token, std::string_view text);
TeaKey regKeyOf(std::string_view text);       // MD5 of the text's bytes
TeaKey regTextKey(std::string_view sixteen);  // the 16 bytes of a 16-character text

// Replies. `rest` is everything after the code.
Bytes buildRegisterReply(uint16_t version, uint16_t command, uint8_t code, std::span<const uint8_t> rest,
                         std::span<const uint8_t> reserved = {});
Bytes regText8(std::string_view text);
Bytes regBytes8(std::span<const uint8_t> bytes);
Bytes regBytes16(std::span<const uint8_t> bytes);
Bytes regNotice(std::string_view text);
// u16 part length | part | text8 token | notice.
Bytes regPartRest(std::span<const uint8_t> part, std::span<const uint8_t> token, std::string_view notice);
Bytes regPart0(uint32_t verifyResult, std::string_view returnText);
Bytes regPart1(std::span<const uint8_t> picture, std::span<const uint8_t> signature);
Bytes regPart2(std::string_view number, std::string_view text);
Bytes regPart3(std::string_view url);
Bytes regTimes(uint16_t first, uint16_t total);
// text8 cipher | text8 token | notice.
Bytes regCreationRest(std::span<const uint8_t> cipher, std::span<const uint8_t> token, std::string_view notice);
// text8 token | u64 uin | bytes16 free sig | u8 count | items.
Bytes regCreationReplyPlain(std::span<const uint8_t> token, uint64_t uin, std::span<const uint8_t> freeSig,
                            const RegItems& items);
Bytes regItemBytes(const RegItems& items);
// The parts one after another.
Bytes regCat(std::initializer_list<Bytes> parts);
Bytes regBe64(uint64_t v);
Bytes regBe32(uint32_t v);

}  // namespace kuile::test
