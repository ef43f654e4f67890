/*
 * Keeps one user's record behind a mutex, archives it by key, and reads and rewrites the
 * enciphered account list. Reading turns a blob into an array of records whose ids are still
 * enciphered, then into a map keyed by the deciphered uin; writing turns such a map back into a
 * blob. Insert and delete are a full read, one change to the map and a full rewrite, so an entry
 * whose id did not decipher is absent from the new blob.
 */
#include "login/core/SorvUserInfo.h"

#include <limits>

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "platform/plist/PropertyList.h"

namespace sorvel {
namespace {

constexpr size_t kIdPlainBytes = 4;

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary, so a
// long nickname stays valid UTF-8 and the entry stays readable by every app.
std::string_view utf8Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // With a limit of 1024 and a three-byte character at bytes 1023 to 1025, text[1024] is a
  // continuation byte, so end steps back to 1023 and the whole character is dropped. Reading
  // text[limit] is in range because the text is longer than the limit here.
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A u16 length and that many bytes, within the text and the field limit.
std::optional<std::span<const uint8_t>> readField(std::span<const uint8_t>& in) {
  // Works on a copy, so the caller's span moves past the field only once the whole field has been
  // read.
  std::span<const uint8_t> at = in;
  uint16_t length = 0;
  if (Swq_GetWord(at, length) != 0) return std::nullopt;
  // A length of 5 with 3 bytes left is refused. A length of 0 is a valid, empty field.
  if (length > SorvUserInfo::kMaxFieldBytes || length > at.size()) return std::nullopt;
  in = at.subspan(length);
  return at.first(length);
}

std::optional<std::string> textOf(std::span<const uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  // Bad UTF-8 costs only this text: the caller stores nullopt and keeps the entry.
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return text;
}

void addField(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  // High byte first: 300 bytes give 01 2C. The size must fit in 16 bits, which addText() ensures
  // by cutting the text.
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void addText(std::vector<uint8_t>& out, const std::optional<std::string>& text) {
  // An absent text and an empty one both become a zero length, so a reader cannot tell them apart.
  const std::string_view cut =
      utf8Prefix(text ? std::string_view(*text) : std::string_view(), SorvUserInfo::kMaxFieldBytes);
  addField(out, std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
}

// Longer keys pass too; for the GUID just the first kSorvKeyLength bytes are then used.
bool usableKey(const SorvBytesArg& key) { return key && key->size() >= kSorvKeyLength; }

std::optional<uint32_t> u32Of(platform::KeyedUnarchiver& coder, std::string_view key, uint64_t max) {
  const int64_t v = coder.decodeInt64(key);
  // Checked before narrowing: a wFaceId of 70000 is refused instead of wrapping to 4464.
  if (v < 0 || static_cast<uint64_t>(v) > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

// The mutex cannot be copied, so the new record gets its own and the assignment copies the fields
// under both locks.
SorvUserInfo::SorvUserInfo(const SorvUserInfo& other) : platform::Archivable(other) { *this = other; }

SorvUserInfo& SorvUserInfo::operator=(const SorvUserInfo& other) {
  // Locking the same mutex twice below would be undefined behaviour.
  if (this == &other) return *this;
  // Takes both locks without a fixed order, so a = b and b = a on two threads cannot deadlock.
  std::scoped_lock lock(mutex_, other.mutex_);
  dwUserUin_ = other.dwUserUin_;
  sUserMainAccount_ = other.sUserMainAccount_;
  wFaceId_ = other.wFaceId_;
  cAge_ = other.cAge_;
  cGender_ = other.cGender_;
  sNickName_ = other.sNickName_;
  sFaceUrl_ = other.sFaceUrl_;
  quickLoginData_ = other.quickLoginData_;
  return *this;
}

// The getter copies under the lock, so the result stays valid after a later set. The mutex is not
// recursive: code that already holds it must use the fields directly.
#define SORV_USER_FIELD(Type, name, Setter) \
  Type SorvUserInfo::name() const {         \
    std::lock_guard lock(mutex_);           \
    return name##_;                         \
  }                                         \
  void SorvUserInfo::Setter(Type value) {   \
    std::lock_guard lock(mutex_);           \
    name##_ = std::move(value);             \
  }

SORV_USER_FIELD(uint32_t, dwUserUin, setDwUserUin)
SORV_USER_FIELD(std::optional<std::string>, sUserMainAccount, setSUserMainAccount)
SORV_USER_FIELD(uint16_t, wFaceId, setWFaceId)
SORV_USER_FIELD(uint8_t, cAge, setCAge)
SORV_USER_FIELD(uint8_t, cGender, setCGender)
SORV_USER_FIELD(std::optional<std::string>, sNickName, setSNickName)
SORV_USER_FIELD(std::optional<std::string>, sFaceUrl, setSFaceUrl)
SORV_USER_FIELD(std::optional<std::vector<uint8_t>>, quickLoginData, setQuickLoginData)
#undef SORV_USER_FIELD

std::string SorvUserInfo::description() const {
  // Held until the text is built, because the c_str() pointers lead into the fields.
  std::lock_guard lock(mutex_);
  return SorvFormat("account:%s uin:%u faceId:%u age:%u gender:%u nick:%s faceUrl:%s",
                    sUserMainAccount_ ? sUserMainAccount_->c_str() : "(null)", dwUserUin_, unsigned{wFaceId_},
                    unsigned{cAge_}, unsigned{cGender_}, sNickName_ ? sNickName_->c_str() : "(null)",
                    sFaceUrl_ ? sFaceUrl_->c_str() : "(null)");
}

void SorvUserInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
  std::lock_guard lock(mutex_);
  // An absent text writes no key at all, which keeps it distinct from an empty one.
  if (sUserMainAccount_) coder.encodeObject(*sUserMainAccount_, "sUserMainAccount");
  if (sNickName_) coder.encodeObject(*sNickName_, "sNickName");
  coder.encodeInt(dwUserUin_, "dwUserUin");
  coder.encodeInt(wFaceId_, "wFaceId");
  coder.encodeInt(cAge_, "cAge");
  coder.encodeInt(cGender_, "cGender");
  if (sFaceUrl_) coder.encodeObject(*sFaceUrl_, "sFaceUrl");
}

bool SorvUserInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  const auto uin = u32Of(coder, "dwUserUin", std::numeric_limits<uint32_t>::max());
  const auto faceId = u32Of(coder, "wFaceId", std::numeric_limits<uint16_t>::max());
  const auto age = u32Of(coder, "cAge", std::numeric_limits<uint8_t>::max());
  const auto gender = u32Of(coder, "cGender", std::numeric_limits<uint8_t>::max());
  // All four numbers are checked before a field is touched, so a refused archive leaves the record
  // as it was.
  if (!uin || !faceId || !age || !gender) return false;
  std::lock_guard lock(mutex_);
  sUserMainAccount_ = coder.decodeString("sUserMainAccount");
  sNickName_ = coder.decodeString("sNickName");
  dwUserUin_ = *uin;
  wFaceId_ = static_cast<uint16_t>(*faceId);
  cAge_ = static_cast<uint8_t>(*age);
  cGender_ = static_cast<uint8_t>(*gender);
  // Without this key the record keeps the face URL it already had.
  if (coder.containsValue("sFaceUrl")) sFaceUrl_ = coder.decodeString("sFaceUrl");
  return true;
}

int32_t SorvUserInfo::_data2UserArray(SorvBytesArg inData, SorvBytesArg guid, UserArray* mArray) {
  if (!mArray || !usableKey(guid)) return kErrArgument;
  if (!inData) return kErrDecipher;
  const auto text = SorvelRuvoDecrypt(*inData, SorvKey(guid->first<kSorvKeyLength>()));
  if (!text) return kErrDecipher;

  std::span<const uint8_t> in(*text);
  uint16_t count = 0;
  if (Swq_GetWord(in, count) != 0) return kOk;  // shorter than 2 bytes: an empty list
  for (uint16_t i = 0; i < count; ++i) {
    const auto face = readField(in);
    // Each read runs only if the one before it succeeded, so testing the id alone covers all three
    // fields.
    const auto nick = face ? readField(in) : std::nullopt;
    const auto id = nick ? readField(in) : std::nullopt;
    if (!id) return kErrEntry;
    // No other thread can see the new record yet, so its fields are set without the lock.
    auto user = std::make_shared<SorvUserInfo>();
    user->sFaceUrl_ = textOf(*face);
    user->sNickName_ = textOf(*nick);
    user->quickLoginData_ = std::vector<uint8_t>(id->begin(), id->end());
    mArray->push_back(std::move(user));
  }
  return kOk;
}

int32_t SorvUserInfo::_data2UserDict(SorvBytesArg inData, SorvBytesArg guid, SorvBytesArg key, UserDict* mDict) {
  if (!mDict) return kErrArgument;
  UserArray users;
  // Read into a local array, so a bad entry late in the blob leaves mDict untouched.
  const int32_t result = _data2UserArray(inData, guid, &users);
  if (result != kOk) return result;
  auto services = sorvKeyServices();
  for (auto& user : users) {
    std::vector<uint8_t> plain;
    const auto& id = user->quickLoginData_;
    if (!id || !services->tryDecrypt(*id, key, plain) || plain.size() < kIdPlainBytes) {
      SORV_LOG(1, "decypt error");
      continue;
    }
    // Low byte first: 10 27 00 00 is uin 10000. If two entries hold the same uin, the later one
    // replaces the earlier. The uin goes into the map key only; the record's own dwUserUin_ stays
    // 0.
    const uint32_t uin =
        uint32_t{plain[0]} | uint32_t{plain[1]} << 8 | uint32_t{plain[2]} << 16 | uint32_t{plain[3]} << 24;
    (*mDict)[uin] = std::move(user);
  }
  return kOk;
}

int32_t SorvUserInfo::_UserDict2Data(const UserDict& dict, SorvBytesArg guid, SorvBytesArg key,
                                     std::vector<uint8_t>& outData) {
  if (!usableKey(guid) || !usableKey(key)) return kErrArgument;
  // The count field has 16 bits, so 65535 entries is the limit.
  if (dict.size() > std::numeric_limits<uint16_t>::max()) return kErrOutput;
  std::vector<uint8_t> text;
  text.push_back(static_cast<uint8_t>(dict.size() >> 8));
  text.push_back(static_cast<uint8_t>(dict.size()));
  const SorvKeyBytes idKey = SorvBlobKey(key);
  for (const auto& [uin, user] : dict) {
    // A null record still gets an entry with two empty texts, or the count written above would be
    // wrong.
    if (user) {
      std::lock_guard lock(user->mutex_);
      // Lengths count bytes: a face URL sent by the server may hold non-ASCII text.
      addText(text, user->sFaceUrl_);
      addText(text, user->sNickName_);
    } else {
      addText(text, std::nullopt);
      addText(text, std::nullopt);
    }
    // Taken from the map key, since records read from a blob have uin 0.
    const uint8_t id[kIdPlainBytes] = {static_cast<uint8_t>(uin), static_cast<uint8_t>(uin >> 8),
                                       static_cast<uint8_t>(uin >> 16), static_cast<uint8_t>(uin >> 24)};
    // Enciphered anew for every entry, so ids that were read with another key end up under the
    // caller's key as well.
    addField(text, SorvelRuvoEncrypt(id, SorvKey(idKey)));
  }
  const auto blob = SorvelRuvoEncrypt(text, SorvKey(guid->first<kSorvKeyLength>()));
  outData.insert(outData.end(), blob.begin(), blob.end());
  return kOk;
}

std::optional<SorvUserInfo::UserArray> SorvUserInfo::readUserInfoListFromPasteboard(SorvBytesArg guid,
                                                                                    SorvBytesArg inData) {
  if (!guid || !inData) return std::nullopt;
  UserArray users;
  // Entries read before an error are dropped here, while a valid but empty list returns an empty
  // array.
  if (_data2UserArray(inData, guid, &users) != kOk) return std::nullopt;
  return users;
}

int32_t SorvUserInfo::insertUserInfoToPasteboard(const SorvUserInfo& userInfo, SorvBytesArg guid, SorvBytesArg key,
                                                 SorvBytesArg inData, std::vector<uint8_t>& outData) {
  UserDict dict;
  const int32_t read = _data2UserDict(inData, guid, key, &dict);
  // Goes on after a failed read: dict is still empty then, and the new blob starts with this user
  // alone. A missing GUID is caught by _UserDict2Data().
  if (read != kOk) SORV_LOG(1, "_data2UserDict err: %d", read);
  auto copy = std::make_shared<SorvUserInfo>(userInfo);
  // std::move is only a cast, so copy still holds the record when its uin is read for the key.
  dict[copy->dwUserUin()] = std::move(copy);
  return _UserDict2Data(dict, guid, key, outData);
}

int32_t SorvUserInfo::deleteUserInfoFromPasteboard(uint32_t uin, SorvBytesArg guid, SorvBytesArg key,
                                                   SorvBytesArg inData, std::vector<uint8_t>& outData) {
  UserDict dict;
  const int32_t read = _data2UserDict(inData, guid, key, &dict);
  // Stops here, unlike the insert: rewriting from the empty map would replace an unreadable list
  // with an empty one.
  if (read != kOk) {
    SORV_LOG(1, "_data2UserDict err: %d", read);
    return kErrDeleteUnreadable;
  }
  // A uin that is not listed is no error; the list is simply written again.
  dict.erase(uin);
  return _UserDict2Data(dict, guid, key, outData);
}

}  // namespace sorvel
