#pragma once
// Account creation (command 0x6): the last registration command. Its body is the token field and,
// behind a one-byte length, the chained cipher of
//
//   token field | userPwd (u8) | cForceFlag | u8 item count | items (u8 type, u8 length, value)
//
// items in this order: 1 regAccount, 3 cLang, 5 appUrl, 15 dwOpenDevLockFlag (the three with an
// account), 9 cSmsVerifyLoginFlag, 10 mGuid, 11 mPassWord, 13 dwSubAppid, 14 appName (the SMS-verify
// form, with an account), 6 userNick (when given), 8 the byte 1. The count is the number of items
// written.
//
// Key: MD5 of msgCode when a token is held (MD5 of no bytes without a code), else the registration
// cipher key setting. The reply's part is deciphered under the same key:
//
//   reply  code | u8 c | cipher (c bytes) | token | notice
//   plain  token | u64 llUin | u16 freeSigData | u8 count | items: 4 jumpEmailUrl, 7 msgValidSig,
//          12 ddwMUin (8 bytes); others skipped
//
// An item 12 leaves the SMS-verify login values in the platform information, once the whole reply
// has been read: a reply that fails after it changes nothing there.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "login/register/RegisterCmd.h"

namespace sorvel {

// The key that enciphers an account creation sent without a token (an e-mail registration). A
// setting whose default is the 16-character text the library ships.
struct SorvRegisterCipherKey {
  static const std::string& builtIn();
  static std::string current();
  // Replaces the key in use (16 bytes, else refused with false); none restores the shipped one.
  static bool setCurrent(std::optional<std::string> key);
};

class RegisterCmd_0x6 : public RegisterCmd {
 public:
  static constexpr const char* kInitialJumpEmailUrl = "http:";
  static constexpr std::size_t kMaxReplyPlain = 2048;

  RegisterCmd_0x6() : RegisterCmd(0x6) {}
  [[nodiscard]] int encode(Bytes& out) const override;
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;

  std::optional<std::string> msgCode;
  std::optional<std::string> userPwd;
  uint64_t llUin = 0;
  // The key of the last encode; the reply is read under it.
  mutable std::array<uint8_t, 16> msgCodeMd5{};
  Bytes freeSigData;
  uint8_t cForceFlag = 0;
  std::optional<std::string> regAccount;
  uint8_t cLang = 0;
  std::optional<std::string> jumpEmailUrl = std::string(kInitialJumpEmailUrl);
  std::optional<std::string> appUrl;
  std::optional<std::string> userNick;
  Bytes msgValidSig;
  Bytes mGuid;
  Bytes mPassWord;
  uint64_t ddwMUin = 0;
  uint32_t dwSubAppid = 0;
  uint8_t cSmsVerifyLoginFlag = 0;
  std::optional<std::string> appName;
  uint32_t dwOpenDevLockFlag = 0;

 private:
  std::array<uint8_t, 16> chooseKey() const;
  RegisterWriter plainPart() const;
  // The deciphered part; `smsVerify` is set when it carried item 12.
  int decodePlain(std::span<const uint8_t> plain, bool& smsVerify);
  void applySmsVerifyLogin() const;
};

}  // namespace sorvel
