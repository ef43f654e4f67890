#pragma once
// The frame shared by the four QR-code login commands, and the base of their classes. Big-endian
// throughout:
//
//   package  0x02 | DB head (28) | cloud head (14) | command body | 0x03
//   DB head  u16 wPkgLen (the whole package) | u16 wCommand | u16 wServerId | u32 dwClientIP |
//            u16 wClientPort | u32 dwConnIP | u16 wConnPort | u32 dwInterfaceIP | u16 wInterfacePort |
//            u8 cProcessSeq | u8 cDbID | u16 wPad
//   cloud    u16 wVersion (50) | u32 dwSeq | u64 ddwUin
//
// A reply opens with the same frame (its start byte is not checked), then a u16 reserved length
// and that many bytes, then the command's part, then the end byte (read, not checked). The package
// travels as the data of the transfer command under role 114.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/core/SorvTlv.h"

namespace sorvel {

struct QRCodeDBPkgHead {
  static constexpr std::size_t kSize = 28;
  uint16_t wPkgLen = 0;
  uint16_t wCommand = 0;
  uint16_t wServerId = 0;
  uint32_t dwClientIP = 0;
  uint16_t wClientPort = 0;
  uint32_t dwConnIP = 0;
  uint16_t wConnPort = 0;
  uint32_t dwInterfaceIP = 0;
  uint16_t wInterfacePort = 0;
  uint8_t cProcessSeq = 0;
  uint8_t cDbID = 0;
  uint16_t wPad = 0;
};

struct QRCodeCldPkgHead {
  static constexpr std::size_t kSize = 14;
  uint16_t wVersion = 50;
  uint32_t dwSeq = 0;
  uint64_t ddwUin = 0;
};

// Appends the big-endian fields of a command body. Lengths that do not fit their 16-bit field mark
// the writer failed, so a body is either whole or refused.
class QRCodeBodyWriter {
 public:
  void u8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(std::span<const uint8_t> v) { out_.insert(out_.end(), v.begin(), v.end()); }
  // u16 length, then the bytes; none is length 0.
  void bytes16(std::span<const uint8_t> v);
  void bytes16(const std::optional<std::vector<uint8_t>>& v);
  void text16(const std::optional<std::string>& v);
  // A u16 count of what follows (records, tags).
  void count16(std::size_t n);
  void fail() { ok_ = false; }

  bool ok() const { return ok_; }
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  std::vector<uint8_t> out_;
  bool ok_ = true;
};

// Reads the fields of a reply with the byte cursor helpers; every read checks what is left.
namespace qrread {
bool u8(std::span<const uint8_t>& in, uint8_t& v);
bool u16(std::span<const uint8_t>& in, uint16_t& v);
bool u32(std::span<const uint8_t>& in, uint32_t& v);
bool u64(std::span<const uint8_t>& in, uint64_t& v);
// u16 length n, then n bytes as a view into `in`.
bool view16(std::span<const uint8_t>& in, std::span<const uint8_t>& v);
// u16 length n, then n bytes read as UTF-8: none for bytes that are not.
bool utf8Text16(std::span<const uint8_t>& in, std::optional<std::string>& v);
}  // namespace qrread

class QRCodeCmd : public SorvProtocolBuff {
 public:
  static constexpr uint8_t kStx = 0x02;
  static constexpr uint8_t kEtx = 0x03;
  static constexpr uint8_t kDbId = 3;
  static constexpr uint16_t kCldVersion = 50;
  // Start byte, both heads and end byte: a package is its body plus this.
  static constexpr std::size_t kFrameBytes = 1 + QRCodeDBPkgHead::kSize + QRCodeCldPkgHead::kSize + 1;
  static constexpr std::size_t kMaxPackage = 0xFFFF;

  static constexpr uint16_t kCmdQuery = 0x12;
  static constexpr uint16_t kCmdVerify = 0x13;
  static constexpr uint16_t kCmdConfirm = 0x14;
  static constexpr uint16_t kCmdPicture = 0x31;

  QRCodeCmd() = default;
  explicit QRCodeCmd(uint16_t cmd) : wCmd(cmd) {}
  QRCodeCmd(const QRCodeCmd&) = default;
  QRCodeCmd& operator=(const QRCodeCmd&) = default;
  ~QRCodeCmd() override = default;

  int encodeQRCodeDBPkgHead(std::vector<uint8_t>& out) const;
  int encodeQRCodeCldPkgHead(std::vector<uint8_t>& out) const;
  // Each reads its head's fields in order: 0, or -1 (`in` unchanged) when too few bytes are left.
  int decodeQRCodeDBPkgHead(std::span<const uint8_t>& in);
  int decodeQRCodeCldPkgHead(std::span<const uint8_t>& in);

  void SetPkgLen(uint16_t v) { stDBPkgHead.wPkgLen = v; }
  uint16_t PkgLen() const { return stDBPkgHead.wPkgLen; }
  void SetPkgCmd(uint16_t v) { stDBPkgHead.wCommand = v; }
  uint16_t PkgCmd() const { return stDBPkgHead.wCommand; }
  void SetPkgClientIP(uint32_t v) { stDBPkgHead.dwClientIP = v; }
  uint32_t PkgClientIP() const { return stDBPkgHead.dwClientIP; }
  void SetPkgUin(uint64_t v) { stCldPkgHead.ddwUin = v; }
  uint64_t PkgUin() const { return stCldPkgHead.ddwUin; }
  void SetPkgDbID(uint8_t v) { stDBPkgHead.cDbID = v; }
  uint8_t PkgDbID() const { return stDBPkgHead.cDbID; }

  // The base writes and reads nothing; each command overrides both.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;

  uint8_t cStx = kStx;
  uint8_t cEtx = kEtx;
  uint16_t wCmd = 0;
  uint8_t cResult = 0;  // of the last reply read; 0 success
  QRCodeDBPkgHead stDBPkgHead;
  QRCodeCldPkgHead stCldPkgHead;

 protected:
  // Puts the frame around `body`, with wPkgLen its length: 0, or -1 (nothing appended) when the
  // body was refused or the package would not fit its 16-bit length.
  int encodeFrame(QRCodeBodyWriter& body, std::vector<uint8_t>& out) const;
  // Reads the frame's opening from `in`, whose size is the whole reply: the heads (kept in this
  // object), the length and command checks, and the reserved bytes. 0 or -1.
  int decodePrologue(std::span<const uint8_t>& in);
  // The prologue, then the reply's u64 account, which must be `account` (a reply for another account
  // is not readable), then its u8 result. 0 or -1.
  int decodeAccountPrologue(std::span<const uint8_t>& in, uint64_t account, uint8_t& result);
  // The end byte: -1 when none is left.
  static int decodeEnd(std::span<const uint8_t>& in);
};

}  // namespace sorvel
