#pragma once
// The registration commands of the phone and SMS steps (the account creation, 0x6, has a file of
// its own). Bodies, big-endian, a text or token as a one-byte length and its bytes:
//
//   0x7  cQueryType | queryStr | u32 dwAppid                     reply: code, notice
//   0x1  phoneNo | 4 | osVer | appName | appVer | cCountry | cLang | cSigType | u32 dwAppid |
//        u32 dwClientIp | imei | iccid                           reply: code, part, token, notice
//   0xa  the body of 0x1 | u8 count | per record: u8 tag, u8 length, value (tag ascending)
//   0x2  cType | token | verifyCode | u16 length and picSigData
//   0x3  token | (wVer 1) u8 length and the cipher of the token field under MD5(upSmsMsg)
//              | (else)   phoneNo
//   0x4  token
//   0x5  token | u8 length and the cipher of the token field under MD5(msgCode)   reply: code, token, notice
//
// Reply parts by code: 0 to 3 shared (RegisterCmd.h); 4 the up-SMS times (0x3), 5 the resend times
// (0x4), 255 skipped (0x2, 0x3, 0x4); any other code with a part fails. encode fails, appending
// nothing, when a field is longer than its length byte can say.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "login/register/RegisterCmd.h"

namespace sorvel {

// Account check.
class RegisterCmd_0x7 : public RegisterCmd {
 public:
  RegisterCmd_0x7() : RegisterCmd(0x7) {}
  [[nodiscard]] int encode(Bytes& out) const override;
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;

  uint8_t cQueryType = 0;
  std::optional<std::string> queryStr;
  uint32_t dwAppid = 0;
};

// Phone submission.
class RegisterCmd_0x1 : public RegisterPartCmd {
 public:
  RegisterCmd_0x1() : RegisterPartCmd(0x1) {}
  [[nodiscard]] int encode(Bytes& out) const override;

  std::optional<std::string> phoneNo, osVer, appName, appVer;
  uint8_t cCountry = 0, cLang = 0, cSigType = 0;
  uint32_t dwAppid = 0, dwClientIp = 0;
  std::optional<std::string> imei, iccid;

 protected:
  explicit RegisterCmd_0x1(uint16_t cmd) : RegisterPartCmd(cmd) {}
  // The fields of 0x1 in their order.
  void writePhoneBody(RegisterWriter& w) const;
};

// Phone submission with extra records.
class RegisterCmd_0xa : public RegisterCmd_0x1 {
 public:
  RegisterCmd_0xa() : RegisterCmd_0x1(0xa) {}
  [[nodiscard]] int encode(Bytes& out) const override;
  // Puts `data` under `tag`, replacing a value of the same tag; none changes nothing. A tag above
  // 255 cannot be written and makes encode fail.
  void setTlv(uint16_t tag, std::optional<Bytes> data);
  const std::map<uint16_t, Bytes>& reqTlvDataDic() const { return reqTlvDataDic_; }

 private:
  std::map<uint16_t, Bytes> reqTlvDataDic_;
};

// Picture code.
class RegisterCmd_0x2 : public RegisterPartCmd {
 public:
  RegisterCmd_0x2() : RegisterPartCmd(0x2) {}
  [[nodiscard]] int encode(Bytes& out) const override;

  uint8_t cType = 0;
  std::optional<std::string> verifyCode;

 protected:
  [[nodiscard]] int decodeOwnPart(uint8_t code, std::span<const uint8_t>& in) override;
};

// Up-SMS check.
class RegisterCmd_0x3 : public RegisterPartCmd {
 public:
  RegisterCmd_0x3() : RegisterPartCmd(0x3) {}
  [[nodiscard]] int encode(Bytes& out) const override;

  std::optional<std::string> phoneNo;
  uint16_t wNextCheckTime = 0, wTotalTimeOver = 0;
  // The key of the last encode (version 1).
  mutable std::array<uint8_t, 16> msgCodeMd5{};

 protected:
  [[nodiscard]] int decodeOwnPart(uint8_t code, std::span<const uint8_t>& in) override;
};

// Resend of the downlink SMS.
class RegisterCmd_0x4 : public RegisterPartCmd {
 public:
  RegisterCmd_0x4() : RegisterPartCmd(0x4) {}
  [[nodiscard]] int encode(Bytes& out) const override;

  uint16_t wNextResendTime = 0, wTotalTimeOver = 0;

 protected:
  [[nodiscard]] int decodeOwnPart(uint8_t code, std::span<const uint8_t>& in) override;
};

// SMS code.
class RegisterCmd_0x5 : public RegisterCmd {
 public:
  RegisterCmd_0x5() : RegisterCmd(0x5) {}
  [[nodiscard]] int encode(Bytes& out) const override;
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;

  std::optional<std::string> msgCode;
  mutable std::array<uint8_t, 16> msgCodeMd5{};
};

// The proof of 0x3 (version 1) and 0x5: the token field enciphered under `key`, with its one-byte
// length. Fails the writer when the cipher text is longer than 255 bytes (a token over 237 bytes).
void writeTokenProof(RegisterWriter& w, std::span<const uint8_t> tokenData, const std::array<uint8_t, 16>& key);

}  // namespace sorvel
