#pragma once
// The test side's view of the login command's frames, written from the wire format and sharing no
// code with the library (big-endian throughout):
//
//   request  0x02 | u16 L = 51+P+C | 25-byte client head | 0x01 | type | sKey[16] | 0x01 0x02 | u16 P |
//            client public key[P] | body enciphered[C] | 0x03
//            type 1: body under the share key, P = 25; type 2: body under sKey itself, P = 0
//   body     u16 sub-command | u16 record count | records
//   reply    0x02 | u16 L | 13-byte server head | body enciphered | 0x03      (L counts every byte)
//   body     u16 sub-command | u8 reply code | u16 record count | records
//
// plus the password ticket (TGTGT) plain text and its key. Both directions are here, so a test can
// play the client against the test login server, or decode frames a fake adapter captured.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/login/TestCipher.h"
#include "tests/support/login/TlvList.h"

namespace kuile::test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kLoginCommand = 0x810;
inline constexpr uint16_t kTransferCommand = 0x812;
inline constexpr uint8_t kFrameStart = 0x02;
inline constexpr uint8_t kFrameEnd = 0x03;

struct ClientPkgHead {
  static constexpr std::size_t kSize = 25;
  uint16_t version = 8001, command = kLoginCommand, seq = 0;
  uint32_t uin = 0;
  uint8_t extVer = 3, cmdVer = 7, retryTimes = 0;
  uint32_t clientType = 1, pubNo = 0, instanceId = 0;

  Bytes encode() const;
  static std::optional<ClientPkgHead> decode(std::span<const uint8_t> in);  // exactly kSize bytes read
};

struct ServerPkgHead {
  static constexpr std::size_t kSize = 13;
  uint16_t version = 8001, command = kLoginCommand, seq = 0;
  uint32_t uin = 0;
  uint16_t flag = 0;
  uint8_t retryTimes = 0;

  Bytes encode() const;
  static std::optional<ServerPkgHead> decode(std::span<const uint8_t> in);
};

// A whole request frame of the login command, split.
struct LoginRequestFrame {
  static constexpr std::size_t kFixedSize = 51;  // every byte but the public key and the cipher
  ClientPkgHead head;
  uint8_t constantOne = 1;
  uint8_t encryptionType = 1;
  TeaKey sKey{};
  std::array<uint8_t, 2> marker{0x01, 0x02};
  Bytes clientPublicKey;
  Bytes cipher;
};

// Splits a whole frame; none (with the reason in `why`) when the start or end byte, the length field,
// the constant bytes or the public-key length do not hold.
std::optional<LoginRequestFrame> parseLoginRequestFrame(std::span<const uint8_t> frame, std::string* why = nullptr);
// Type 1 enciphers `plainBody` under `bodyKey` and carries `clientPublicKey`; type 2 enciphers under
// `sKey` and carries no key (whatever is given).
Bytes buildLoginRequestFrame(const ClientPkgHead& head, uint8_t encryptionType, const TeaKey& sKey,
                             std::span<const uint8_t> clientPublicKey, std::span<const uint8_t> plainBody,
                             const TeaKey& bodyKey);

struct LoginRequestBody {
  uint16_t subCommand = 0;
  uint16_t count = 0;           // as written
  std::vector<RawTlv> records;  // every record that follows, in order
};
// None when the sub-command, count or a record does not read; the count is not checked here.
std::optional<LoginRequestBody> parseLoginRequestBody(std::span<const uint8_t> plain);
// Deciphers a split frame's body (type 2 under its own sKey, else under `shareKey`) and decodes it.
std::optional<LoginRequestBody> decipherLoginRequest(const LoginRequestFrame& frame, const TeaKey& shareKey);
Bytes buildLoginRequestBody(uint16_t subCommand, const std::vector<Bytes>& encodedRecords);

struct LoginReplyFrame {
  ServerPkgHead head;
  Bytes cipher;
};
std::optional<LoginReplyFrame> parseLoginReplyFrame(std::span<const uint8_t> frame, std::string* why = nullptr);
Bytes buildLoginReplyFrame(const ServerPkgHead& head, std::span<const uint8_t> cipher);

struct LoginReplyBody {
  uint16_t subCommand = 0;
  uint8_t code = 0;
  uint16_t count = 0;
  std::vector<RawTlv> records;  // the counted records; bytes after them are ignored
};
std::optional<LoginReplyBody> parseLoginReplyBody(std::span<const uint8_t> plain);
Bytes buildLoginReplyBody(uint16_t subCommand, uint8_t code, const std::vector<Bytes>& encodedRecords);

// A counted record list (u16 count, records), the value of 0x161 and the plain text of 0x119 and 0x144.
Bytes countedRecordList(const std::vector<Bytes>& encodedRecords);
// Exactly `count` records; trailing bytes are allowed only when `allowTrailing`.
std::optional<std::vector<RawTlv>> readCountedRecordList(std::span<const uint8_t> in, bool allowTrailing = false);

// The chained cipher with fresh random padding.
Bytes teaEncryptRandom(std::span<const uint8_t> plain, const TeaKey& key);

// The 96-byte plain text of the password ticket.
struct TgtgtPlain {
  static constexpr std::size_t kSize = 96;
  uint16_t version = 3;
  uint32_t random = 0, dbBufVer = 0, appId = 0, appClientVer = 0;
  uint64_t uin = 0;
  uint32_t time = 0, clientIp = 0;
  uint8_t flag = 0;
  std::array<uint8_t, 16> passwordMd5{};
  TeaKey a1Key{};
  uint32_t zero = 0;
  uint8_t isGetGuid = 0;
  std::array<uint8_t, 16> guid{};
  uint32_t subAppId = 0, sigSrc = 0;

  Bytes encode() const;
  static std::optional<TgtgtPlain> decode(std::span<const uint8_t> in);  // exactly kSize bytes
};
// MD5(password MD5 || account number as u64 big-endian).
TeaKey tgtgtKey(const std::array<uint8_t, 16>& passwordMd5, uint64_t account);

}  // namespace kuile::test
