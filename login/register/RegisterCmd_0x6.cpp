/*
 * Writes the account creation request and reads its reply. encode lets plainPart assemble the
 * items, enciphers them under the key from chooseKey and sends the token in the open beside the
 * cipher. That key stays in msgCodeMd5, and decode needs it to open the reply, so the object that
 * encoded a request has to read its answer. decode goes through the deciphered part and then the
 * open token and notice, and only after all of that hands SMS-verify values to the shared platform
 * information. The fallback key is a process-wide setting behind a lock.
 */
#include "login/register/RegisterCmd_0x6.h"

#include <algorithm>

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/sync/Locked.h"
#include "platform/text/Utf8.h"

namespace sorvel {

namespace {

constexpr char kBuiltInKey[] = "b3f81c6a9d2e4075";
constexpr std::size_t kKeyLength = 16;

// Holds the replacement key. An empty optional means none has been set, and current() then falls
// back to builtIn(). As a function-local static it is constructed on first use, whatever the order
// of static initialisation.
platform::Locked<std::optional<std::string>>& keySetting() {
  static platform::Locked<std::optional<std::string>> setting;
  return setting;
}

// Types 4, 7 and 12 are read from replies, the others are written by plainPart. The enum is
// unscoped so its values convert to the uint8_t that Items takes.
enum ItemType : uint8_t {
  kItemAccount = 1,
  kItemLang = 3,
  kItemJumpEmailUrl = 4,
  kItemAppUrl = 5,
  kItemNick = 6,
  kItemValidSig = 7,
  kItemEnd = 8,
  kItemSmsVerifyFlag = 9,
  kItemGuid = 10,
  kItemPassword = 11,
  kItemMUin = 12,
  kItemSubAppid = 13,
  kItemAppName = 14,
  kItemDevLockFlag = 15,
};

// Most significant byte first: 0x01020304 becomes 1, 2, 3, 4.
std::array<uint8_t, 4> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Items with their count.
class Items {
 public:
  void add(uint8_t type, std::span<const uint8_t> value) {
    w_.u8(type);
    w_.field8(value);
    // Counts the item even when the writer has failed, so the count means nothing until
    // writer().ok() has been checked.
    ++count_;
  }
  void add(uint8_t type, const std::optional<std::string>& text) { add(type, registerwire::textBytes(text)); }
  void addByte(uint8_t type, uint8_t value) { add(type, std::span<const uint8_t>(&value, 1)); }
  void addWord32(uint8_t type, uint32_t value) { add(type, be32(value)); }
  std::size_t count() const { return count_; }
  const RegisterWriter& writer() const { return w_; }

 private:
  RegisterWriter w_;
  std::size_t count_ = 0;
};

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

const std::string& SorvRegisterCipherKey::builtIn() {
  static const std::string key(kBuiltInKey);
  return key;
}

std::string SorvRegisterCipherKey::current() { return keySetting().get().value_or(builtIn()); }

bool SorvRegisterCipherKey::setCurrent(std::optional<std::string> key) {
  // The length check applies to a given key only; an empty optional passes and clears the setting.
  if (key && key->size() != kKeyLength) return false;
  keySetting().set(std::move(key));
  return true;
}

std::array<uint8_t, 16> RegisterCmd_0x6::chooseKey() const {
  if (!tokenData.empty()) return SorvelMd5HashBuffer(registerwire::textBytes(msgCode));
  const std::string key = SorvRegisterCipherKey::current();
  std::array<uint8_t, 16> out{};
  std::copy_n(key.begin(), std::min(key.size(), out.size()), out.begin());
  return out;
}

// The item count depends on the fields: 2 with neither account nor nick (types 3 and 8), 5 with
// just an account (1, 3, 5, 15, 8), and 11 with account, SMS-verify form and nick.
RegisterWriter RegisterCmd_0x6::plainPart() const {
  Items items;
  const bool account = nonEmpty(regAccount);
  if (account) items.add(kItemAccount, regAccount);
  items.addByte(kItemLang, cLang);
  if (account) {
    items.add(kItemAppUrl, appUrl);
    items.addWord32(kItemDevLockFlag, dwOpenDevLockFlag);
    if (cSmsVerifyLoginFlag == 1) {
      items.addByte(kItemSmsVerifyFlag, cSmsVerifyLoginFlag);
      items.add(kItemGuid, mGuid);
      items.add(kItemPassword, mPassWord);
      items.addWord32(kItemSubAppid, dwSubAppid);
      items.add(kItemAppName, appName);
    }
  }
  if (nonEmpty(userNick)) items.add(kItemNick, userNick);
  // The end item is counted like the others, so it has to be added before count() is read.
  items.addByte(kItemEnd, 1);

  RegisterWriter plain;
  writeToken(plain);
  plain.text8(userPwd);
  plain.u8(cForceFlag);
  plain.u8(static_cast<uint32_t>(items.count()));
  // Items has a writer of its own, so an overlong value there has to be carried over to plain by
  // hand, or encode would send a damaged item list.
  if (!items.writer().ok()) plain.fail();
  plain.raw(items.writer().bytes());
  return plain;
}

int RegisterCmd_0x6::encode(Bytes& out) const {
  const RegisterWriter plain = plainPart();
  if (!plain.ok()) return -1;
  // Stored before sending, so a later change of msgCode or of the key setting does not affect
  // reading the reply. A second encode replaces it, and a reply to the first could then no longer
  // be read.
  msgCodeMd5 = chooseKey();
  const Bytes cipher = SorvelRuvoEncrypt(plain.bytes(), SorvKey(msgCodeMd5));
  RegisterWriter w;
  writeToken(w);
  w.field8(cipher);
  return frame(out, w);
}

// Fields are assigned as they are read, so a failure part way leaves the earlier ones changed. A
// repeated item overwrites the previous value.
int RegisterCmd_0x6::decodePlain(std::span<const uint8_t> plain, bool& smsVerify) {
  uint8_t count = 0;
  if (decodeToken(plain) != 0 || GetDDWord(plain, llUin) != 0 || registerwire::readField16(plain, freeSigData) != 0 ||
      GetChar(plain, count) != 0) {
    return -1;
  }
  for (unsigned i = 0; i < count; ++i) {
    uint8_t type = 0;
    Bytes value;
    if (GetChar(plain, type) != 0 || registerwire::readField8(plain, value) != 0) return -1;
    switch (type) {
      case kItemJumpEmailUrl: {
        std::string text(value.begin(), value.end());
        // Text that is not valid UTF-8 clears the field rather than keeping its initial value.
        jumpEmailUrl = platform::isValidUtf8(text) ? std::optional<std::string>(std::move(text)) : std::nullopt;
        break;
      }
      case kItemValidSig: msgValidSig = std::move(value); break;
      case kItemMUin: {
        std::span<const uint8_t> number(value);
        if (GetDDWord(number, ddwMUin) != 0) return -1;
        smsVerify = true;
        break;
      }
      // The value has already been consumed by readField8, so an unknown type leaves the position
      // at the next item.
      default: break;
    }
  }
  return 0;
}

void RegisterCmd_0x6::applySmsVerifyLogin() const {
  if (!sorvelPlatformInfo) return;
  sorvelPlatformInfo->setDdwSmsVerifyLoginMUin(ddwMUin);
  sorvelPlatformInfo->setDdwSmsVerifyLoginUin(llUin);
  // The account and password come from the request and the two numbers from the reply, so the
  // request fields must be unchanged when the reply arrives.
  sorvelPlatformInfo->setSmsVerifyLoginPhone(regAccount);
  const auto md5 = SorvelMd5HashBuffer(mPassWord);
  sorvelPlatformInfo->setMVerifyLoginPassWordMd5(Bytes(md5.begin(), md5.end()));
  sorvelPlatformInfo->setCSmsVerifyLoginFlag(1);
}

int RegisterCmd_0x6::decode(std::span<const uint8_t>& in) {
  auto rest = in;
  Bytes cipher;
  if (decodeReplyStart(rest) != 0 || registerwire::readField8(rest, cipher) != 0) return -1;
  bool smsVerify = false;
  // An empty cipher is accepted: the reply then carries no account values, and llUin and the item
  // fields stay as they were.
  if (!cipher.empty()) {
    const auto plain = SorvelRuvoDecrypt(cipher, SorvKey(msgCodeMd5));
    if (!plain || plain->size() > kMaxReplyPlain) {
      SORV_LOG(1, "account creation reply does not decipher (%zu bytes)", cipher.size());
      return -1;
    }
    if (decodePlain(*plain, smsVerify) != 0) return -1;
  }
  if (decodeToken(rest) != 0 || decodeNoticeInfo(rest) != 0) return -1;
  if (smsVerify) applySmsVerifyLogin();
  in = rest;
  return 0;
}

}  // namespace sorvel
