#pragma once
// The registration commands' frame and its shared reply pieces.
//
// Request, big-endian: 0x02 | u16 whole length (body + 13) | u16 wVer | u16 wCmd | u8 4 | 4 zero
// bytes | body | 0x03. Reply: 0x02 | u16 whole length | u16 version | u16 command | u8 m | m
// reserved bytes | u8 reply code | the command's rest | 0x03. The start byte of a reply is not
// checked and its end byte never read.
//
// Shared reply pieces: part 1 (u16 picture, u16 picture signature), part 2 (u8 number, u8 text),
// part 3 (u16 address), the token (u8) and the notice (u16). A text that is not UTF-8 reads as
// none. Each reader takes a view of what is left and moves it on only when it succeeds; the
// fields it filled keep their values when a later piece fails.
//
// A command is made per request by the registration flows, filled, encoded and then reads the
// reply to it. A reply whose command number is not the command's own is refused: the flows act on
// that number, and reading another command's reply into this object would take fields it lacks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/core/SorvTlv.h"

namespace sorvel {

// Builds a command body. A field whose length does not fit its length field marks the body
// failed (it is then never sent): a wrapped length byte would send a package the server misreads.
class RegisterWriter {
 public:
  using Bytes = std::vector<uint8_t>;

  void u8(uint32_t v);
  void u16(uint32_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(std::span<const uint8_t> bytes);
  // One-byte length and the bytes; at most 255.
  void field8(std::span<const uint8_t> bytes);
  void text8(const std::optional<std::string>& text);
  // Two-byte length and the bytes; at most 65,535.
  void field16(std::span<const uint8_t> bytes);
  void fail() { ok_ = false; }

  bool ok() const { return ok_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  bool ok_ = true;
};

// Readers over a view of what is left; each moves the view only on success (0), else -1.
namespace registerwire {
int readBytes(std::span<const uint8_t>& in, std::size_t n, std::vector<uint8_t>& out);
int readField8(std::span<const uint8_t>& in, std::vector<uint8_t>& out);
int readField16(std::span<const uint8_t>& in, std::vector<uint8_t>& out);
// A text that is not valid UTF-8 reads as none (and still succeeds).
int readText8(std::span<const uint8_t>& in, std::optional<std::string>& out);
int readText16(std::span<const uint8_t>& in, std::optional<std::string>& out);
std::span<const uint8_t> textBytes(const std::optional<std::string>& text);
}  // namespace registerwire

class RegisterCmd : public SorvProtocolBuff {
 public:
  using Bytes = std::vector<uint8_t>;

  static constexpr uint8_t kStartByte = 0x02;
  static constexpr uint8_t kEndByte = 0x03;
  static constexpr std::size_t kFrameOverhead = 13;  // start byte, 12-byte head, end byte
  static constexpr uint8_t kReservedLength = 4;
  static constexpr std::size_t kMaxPackage = 0xFFFF;

  explicit RegisterCmd(uint16_t cmd = 0) : wCmd(cmd) {}
  ~RegisterCmd() override = default;

  // The base writes and reads nothing.
  [[nodiscard]] int encode(Bytes&) const override { return 0; }
  [[nodiscard]] int decode(std::span<const uint8_t>&) override { return 0; }

  // From the length field on (the start byte is read): the length must be that of the whole
  // reply, the command number the object's own; the version replaces wVer; m reserved bytes are
  // skipped. 0 or -1.
  [[nodiscard]] int decodeRegHead(std::span<const uint8_t>& in);
  // The twelve head bytes after the start byte. -1 (nothing appended) when the package would be
  // longer than its length field can say.
  [[nodiscard]] int encodeRegHead(Bytes& out, std::size_t bodyLength) const;

  [[nodiscard]] int decodePic(std::span<const uint8_t>& in);
  [[nodiscard]] int decodeToken(std::span<const uint8_t>& in);
  [[nodiscard]] int decodeUpSms(std::span<const uint8_t>& in);
  [[nodiscard]] int decodeUrl(std::span<const uint8_t>& in);
  [[nodiscard]] int decodeNoticeInfo(std::span<const uint8_t>& in);
  [[nodiscard]] int decodeReturnInfo(std::span<const uint8_t>& in);

  uint16_t wVer = 0;
  uint16_t wCmd = 0;
  uint8_t cReplayCode = 0;
  Bytes tokenData;
  Bytes picData;
  Bytes picSigData;
  std::optional<std::string> upSmsNo;
  std::optional<std::string> upSmsMsg;
  std::optional<std::string> jumpUrl;
  std::optional<std::string> noticeInfo;
  std::optional<std::string> returnInfo;

 protected:
  // Start byte, head, body, end byte appended to `out`; -1 with nothing appended when the body
  // failed or the package does not fit.
  [[nodiscard]] int frame(Bytes& out, const RegisterWriter& body) const;
  // The start byte, the head and the reply code.
  [[nodiscard]] int decodeReplyStart(std::span<const uint8_t>& in);
  // The token field of a request: one-byte length and the token.
  void writeToken(RegisterWriter& w) const { w.field8(tokenData); }
};

// The commands whose replies carry a part chosen by the reply code (0x1, 0xa, 0x2, 0x3, 0x4):
// reply code, u16 part length, the part when that length is not 0, the token, the notice.
class RegisterPartCmd : public RegisterCmd {
 public:
  using RegisterCmd::RegisterCmd;
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;

  uint32_t dwVerifyRst = 0;  // from part 0

 protected:
  // A part of a code beyond the shared 0 to 3; -1 for a code the command does not know.
  [[nodiscard]] virtual int decodeOwnPart(uint8_t code, std::span<const uint8_t>& in);
  // Code 255's part: a two-byte length and that many bytes, skipped.
  [[nodiscard]] static int skipPart(std::span<const uint8_t>& in);
};

}  // namespace sorvel
