/*
 * Packs one ticket into an enciphered blob and reads it back, tells whether an app id's tickets
 * have expired, and archives the user record together with the ticket list. Both blob kinds share
 * one path: encodeBlob lays out and enciphers the fields, decodeBlob deciphers and checks them,
 * and fill moves them into the caller's ticket. The password variant demands that the blob's user
 * id match this record, while the jump-login variant takes that id over. Results are written after
 * the checks have passed, so a failed call leaves the caller's ticket and this record as they
 * were.
 */
#include "login/core/MemUserAppidSig.h"

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "platform/plist/PropertyList.h"

namespace sorvel {
namespace {

struct BlobFields {
  uint32_t uin = 0;
  uint32_t appid = 0;
  std::string name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> sig;
};

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The prefix holds 16 bits, so a field above 65535 bytes would lose the top of its length;
// encodeBlob's limit on the whole plain text keeps fields far below that.
void putField(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads on a copy of the span and moves `in` forward on success only. The bytes 00 03 54 47 54
// give the three bytes of "TGT"; a length of 3 with two bytes left gives none.
std::optional<std::vector<uint8_t>> getField(std::span<const uint8_t>& in) {
  std::span<const uint8_t> at = in;
  uint16_t length = 0;
  if (Swq_GetWord(at, length) != 0 || length > at.size()) return std::nullopt;
  in = at.subspan(length);
  return std::vector<uint8_t>(at.begin(), at.begin() + length);
}

// Appends the blob of one ticket; false when it would not fit the blob's limit. Tickets and keys
// come from the server with 16-bit lengths each, so the limit is reachable.
bool encodeBlob(uint32_t uin, const MemSig& sig, SorvBytesArg key, std::vector<uint8_t>& out) {
  // A missing name, key or ticket is written as an empty field, so after a round trip it comes
  // back present but empty.
  const std::string name = sig.sigName.value_or(std::string());
  const std::vector<uint8_t> empty;
  const std::vector<uint8_t>& sigKey = sig.sigKey ? *sig.sigKey : empty;
  const std::vector<uint8_t>& ticket = sig.sig ? *sig.sig : empty;
  // Two 4-byte ids and three 2-byte lengths make 14 fixed bytes: a 3-byte name, a 16-byte key and
  // a 100-byte ticket give 133.
  const size_t plainLength = 4 + 4 + 2 + name.size() + 2 + sigKey.size() + 2 + ticket.size();
  if (plainLength > MemUserAppidSig::kMaxBlobPlainBytes) {
    SORV_LOG(1, "sig blob too long: %zu bytes", plainLength);
    return false;
  }
  std::vector<uint8_t> plain;
  plain.reserve(plainLength);
  putU32(plain, uin);
  putU32(plain, sig.dwAppid);
  putField(plain, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  putField(plain, sigKey);
  putField(plain, ticket);
  const SorvKeyBytes blobKey = SorvBlobKey(key);
  const auto cipher = SorvelRuvoEncrypt(plain, SorvKey(blobKey));
  out.insert(out.end(), cipher.begin(), cipher.end());
  return true;
}

std::optional<BlobFields> decodeBlob(std::span<const uint8_t> blob, SorvBytesArg key, const char* errorLine) {
  if (blob.size() > MemUserAppidSig::kMaxBlobCipherBytes) {
    SORV_LOG(2, "%s: blob of %zu bytes", errorLine, blob.size());
    return std::nullopt;
  }
  std::vector<uint8_t> plain;
  if (!sorvKeyServices()->tryDecrypt(blob, key, plain)) {
    SORV_LOG(2, "%s", errorLine);
    return std::nullopt;
  }
  std::span<const uint8_t> in(plain);
  BlobFields f;
  std::optional<std::vector<uint8_t>> name, sigKey, sig;
  // The tests run left to right and each read consumes its bytes, so their order is the blob's
  // layout and must match encodeBlob.
  if (Swq_GetDWord(in, f.uin) != 0 || Swq_GetDWord(in, f.appid) != 0 || !(name = getField(in)) ||
      !(sigKey = getField(in)) || !(sig = getField(in))) {
    SORV_LOG(2, "%s: blob ends early", errorLine);
    return std::nullopt;
  }
  f.name.assign(name->begin(), name->end());
  if (!platform::isValidUtf8(f.name)) {
    SORV_LOG(2, "%s: name is not UTF-8", errorLine);
    return std::nullopt;
  }
  f.key = std::move(*sigKey);
  f.sig = std::move(*sig);
  return f;
}

// The blob carries no times or description, so dwSigTime, dwValidTime and sigDesc keep what the
// caller had in them.
void fill(MemSig& out, BlobFields&& f) {
  out.dwAppid = f.appid;
  out.sigName = std::move(f.name);
  out.sigKey = std::move(f.key);
  out.sig = std::move(f.sig);
}

}  // namespace

// For the five ticket classes the names equal what className() returns; a rename has to be made in
// both places.
platform::ArchiveClassList MemUserAppidSig::archiveClasses() {
  platform::ArchiveClassList classes;
  classes.add<MemSig>("MemSig")
      .add<MemSigManager>("MemSigManager")
      .add<MemAppidSig>("MemAppidSig")
      .add<MemAppidSigManager>("MemAppidSigManager")
      .add<MemUserAppidSig>("MemUserAppidSig")
      .add<SorvUserInfo>("SorvUserInfo");
  return classes;
}

// With an entry time of 1000, an entry lifetime of 600 and an app lifetime of 300, the expiry is
// 1300: false at 1299, true at 1300.
bool MemUserAppidSig::hasExpireByAppid(uint32_t appid, uint32_t appExpTime) const {
  return SorvNowSeconds() >= userSigList_->expireTimeByAppid(appid, appExpTime);
}

bool MemUserAppidSig::hasExpireBySigType(uint32_t sigType, uint32_t appid) const {
  const uint32_t genTime = userSigList_->sigTimeByAppid(appid);
  const uint32_t validity = sorvKeyServices()->sigVailidateBySigType(sigType);
  const uint32_t now = SorvNowSeconds();
  // Added in 64 bits: 4294967000 + 600 would wrap to 304 in 32 bits and make a fresh ticket look
  // expired.
  if (uint64_t{now} >= uint64_t{genTime} + validity) return true;
  SORV_LOG(3, "GenTime : %u, vailidateTime : %u, time : %lu", genTime, validity, static_cast<unsigned long>(now));
  return false;
}

bool MemUserAppidSig::encodeUserPwdSig(const MemSig& sig, SorvBytesArg key, std::vector<uint8_t>& outDataBuff) const {
  return encodeBlob(userUin(), sig, key, outDataBuff);
}

int32_t MemUserAppidSig::decodeUserPwdSigData(std::span<const uint8_t> blob, uint32_t sigAppId, SorvBytesArg key,
                                              MemSig& outPwdSig) const {
  auto f = decodeBlob(blob, key, "decodeUserPwdSigData error");
  if (!f) return -1;
  if (f->uin != userUin()) {
    SORV_LOG(2, "dwUin error");
    return -1;
  }
  fill(outPwdSig, std::move(*f));
  return 0;
}

bool MemUserAppidSig::encodeUserJumpLoginBuff(uint32_t appid, SorvBytesArg key,
                                              std::vector<uint8_t>& outDataBuff) const {
  auto tgt = sigByAppid(appid, kSorvJumpSigName);
  if (!tgt) {
    SORV_LOG(1, "Can not find A2 in Mem for encodeUserJumpLoginBuff");
    return false;
  }
  return encodeBlob(userUin(), *tgt, key, outDataBuff);
}

int32_t MemUserAppidSig::decodeUserJumpLoginBuff(std::span<const uint8_t> blob, SorvBytesArg key, MemSig& outPwdSig) {
  auto f = decodeBlob(blob, key, "decodeUserJumpLoginBuff error");
  if (!f) return -1;
  // Reached only once the whole blob has been read, so a bad buffer cannot change whose record
  // this is.
  setUserUin(f->uin);
  fill(outPwdSig, std::move(*f));
  return 0;
}

void MemUserAppidSig::printUserAndSig() const {
  printUserInfo();
  userSigList_->printAppidSigAll();
}

void MemUserAppidSig::printUserInfo() const {
  SORV_LOG(4, "********** FOR USER %u  ******", userUin());
  SORV_LOG(4, "%s", userInfo_->description().c_str());
}

void MemUserAppidSig::encodeWithCoder(platform::KeyedArchiver& coder) const {
  if (userInfo_) coder.encodeObject(platform::ArchivedObject(userInfo_), "userInfo");
  if (userSigList_) coder.encodeObject(platform::ArchivedObject(userSigList_), "userSigList");
}

bool MemUserAppidSig::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto info = coder.decodeObjectOfClass<SorvUserInfo>("userInfo");
  auto list = coder.decodeObjectOfClass<MemAppidSigManager>("userSigList");
  // A missing part becomes an empty object, because the other methods use both pointers without a
  // null test.
  userInfo_ = info ? std::move(info) : std::make_shared<SorvUserInfo>();
  userSigList_ = list ? std::move(list) : std::make_shared<MemAppidSigManager>();
  return true;
}

}  // namespace sorvel
