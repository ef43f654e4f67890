#pragma once
// The test side's view of the QR-code login commands (transfer role 114), written from the wire
// format and sharing no code with the library (big-endian throughout):
//
//   package   0x02 | DB head 28 | cloud head 14 | body | 0x03
//   DB head   u16 package length | u16 command | u16 server id | u32 client IP | u16 client port |
//             u32 conn IP | u16 conn port | u32 interface IP | u16 interface port | u8 process seq |
//             u8 DB id | u16 pad
//   cloud     u16 version | u32 seq | u64 account
//   body      every body opens with u16 + reserved bytes
//
//   0x31 req  u32 appid | u64 account | u8 sig type | u16 + login sig | u16 n | n records (tlv)
//   0x31 rsp  u32 appid | u8 result | 0: u16 + QR sig, u16 n, records | else u16 + message
//   0x12 req  u32 appid | u16 + QR sig | u64 account | u8 sig type | u16 + login sig | u16 n | n tags
//   0x12 rsp  u32 appid | u8 result | 0: u64 account, u32 sig time, u16 n, records
//   0x13 req  u32 appid | u64 account | u16 + QR sig | u16 + TGT | guid 16 | u8 platform | u16 app
//             version | u8 sig type | u16 n, n tags | u16 m, m records
//   0x13 rsp  u64 account | u8 result | 0: u32 time, u16 + app name, u16 n, records | else u16 + msg
//   0x14 req  u32 appid | u64 account | u16 + QR sig | u16 + TGT | u8 sig type | u16 m, m records
//   0x14 rsp  u64 account | u8 result | 0: u32 time, u16 + app name, u16 + ticket block | else
//             u16 + message; the block is a counted record list under the chained cipher
//
// QR signatures travel in login URLs as base64 with "*" and "-" for digits 62 and 63, unpadded.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/login/LoginFrame.h"
#include "tests/support/login/TlvList.h"

namespace kuile::test {

inline constexpr uint32_t kQrRole = 114;
inline constexpr uint16_t kQrQuery = 0x12;
inline constexpr uint16_t kQrVerify = 0x13;
inline constexpr uint16_t kQrConfirm = 0x14;
inline constexpr uint16_t kQrPicture = 0x31;

struct QrHeads {
  uint16_t length = 0;  // as written
  uint16_t command = 0, serverId = 0;
  uint32_t clientIp = 0;
  uint16_t clientPort = 0;
  uint32_t connIp = 0;
  uint16_t connPort = 0;
  uint32_t interfaceIp = 0;
  uint16_t interfacePort = 0;
  uint8_t processSeq = 0, dbId = 3;
  uint16_t pad = 0;
  uint16_t version = 50;
  uint32_t seq = 0;
  uint64_t account = 0;
};

struct QrPackage {
  uint8_t start = 0x02, end = 0x03;
  QrHeads heads;
  Bytes body;  // between the cloud head and the end byte
};
// None (with the reason) when shorter than the frame or the length field is not the package's.
std::optional<QrPackage> parseQrPackage(std::span<const uint8_t> package, std::string* why = nullptr);
// The length field is set to the package's length.
Bytes buildQrPackage(QrHeads heads, std::span<const uint8_t> body);

// ---- Requests as the server reads them (each checks that the body ends where its fields do).
struct QrPictureRequest {
  Bytes reserved;
  uint32_t appId = 0;
  uint64_t account = 0;
  uint8_t sigType = 0;
  Bytes loginSig;
  uint16_t count = 0;
  std::vector<RawTlv> records;
  const RawTlv* record(uint16_t tag) const;
};
struct QrQueryRequest {
  Bytes reserved;
  uint32_t appId = 0;
  Bytes qrSig;
  uint64_t account = 0;
  uint8_t sigType = 0;
  Bytes loginSig;
  std::vector<uint16_t> tags;
};
struct QrVerifyRequest {
  Bytes reserved;
  uint32_t appId = 0;
  uint64_t account = 0;
  Bytes qrSig, tgt;
  std::array<uint8_t, 16> guid{};
  uint8_t platform = 0;
  uint16_t appVersion = 0;
  uint8_t sigType = 0;
  std::vector<uint16_t> tags;
  std::vector<RawTlv> records;
  const RawTlv* record(uint16_t tag) const;
};
struct QrConfirmRequest {
  Bytes reserved;
  uint32_t appId = 0;
  uint64_t account = 0;
  Bytes qrSig, tgt;
  uint8_t sigType = 0;
  std::vector<RawTlv> records;
  const RawTlv* record(uint16_t tag) const;
};
std::optional<QrPictureRequest> parseQrPictureRequest(std::span<const uint8_t> body);
std::optional<QrQueryRequest> parseQrQueryRequest(std::span<const uint8_t> body);
std::optional<QrVerifyRequest> parseQrVerifyRequest(std::span<const uint8_t> body);
std::optional<QrConfirmRequest> parseQrConfirmRequest(std::span<const uint8_t> body);

// ---- Reply bodies as the server writes them (reserved bytes first).
Bytes qrPictureReply(uint32_t appId, uint8_t result, std::span<const uint8_t> sigOrMessage,
                     const std::vector<Bytes>& records, std::span<const uint8_t> reserved = {});
// A failure carries nothing after the result.
Bytes qrQueryReply(uint32_t appId, uint8_t result, uint64_t account, uint32_t sigTime,
                   const std::vector<Bytes>& records, std::span<const uint8_t> reserved = {});
Bytes qrVerifyReply(uint64_t account, uint8_t result, uint32_t time, std::span<const uint8_t> nameOrMessage,
                    const std::vector<Bytes>& records, std::span<const uint8_t> reserved = {});
Bytes qrConfirmReply(uint64_t account, uint8_t result, uint32_t time, std::span<const uint8_t> nameOrMessage,
                     std::span<const uint8_t> block, std::span<const uint8_t> reserved = {});
// The confirm reply's ticket block: the records as a counted list, enciphered under `key`.
Bytes qrTicketBlock(const std::vector<Bytes>& records, const TeaKey& key);
// Record 28: expiry and query interval.
Bytes qrRecord28(uint32_t expire, uint16_t query);

// ---- The client's records, read back.
struct QrRecord22 {
  uint32_t ssoVer = 0, appId = 0, subAppId = 0;
  std::array<uint8_t, 16> guid{};
  std::string name, version, sig;
  static std::optional<QrRecord22> decode(std::span<const uint8_t> value);  // the value, exactly
};
struct QrRecord27 {
  std::array<uint32_t, 7> params{};
  Bytes reserved;
  static std::optional<QrRecord27> decode(std::span<const uint8_t> value);
};
struct QrRecord29 {
  uint8_t version = 0;
  uint32_t miscBitmap = 0, getAppSig = 0;
  std::vector<uint32_t> appIds;
  static std::optional<QrRecord29> decode(std::span<const uint8_t> value);
};
struct QrRecord31 {
  uint8_t rooted = 0;
  std::string os, osVersion;
  uint16_t network = 0;
  std::string carrier, address;
  uint16_t tail = 0;
  static std::optional<QrRecord31> decode(std::span<const uint8_t> value);
};

// The login URL's signature text ("*" and "-" for 62 and 63, no padding), and back.
std::string qrBase64Url(std::span<const uint8_t> bytes);

// The remembered password signature as the stores keep it, deciphered under the file key: u32
// account, u32 appid, u16 + name, u16 + key, u16 + ticket.
struct QrStoredPasswordTicket {
  uint32_t account = 0, appId = 0;
  std::string name;
  Bytes key, ticket;
};
std::optional<QrStoredPasswordTicket> readStoredPasswordTicket(std::span<const uint8_t> blob, const TeaKey& fileKey);

}  // namespace kuile::test
