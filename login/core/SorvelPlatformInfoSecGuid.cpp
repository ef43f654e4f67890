// Platform information: the secure-GUID values (DevPwd, SecG, the random seed) made for a login,
// kept per account in the config, and the device A1 built from them.

#include "login/core/MemSig.h"  // SorvNowSeconds
#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/core/SorvelPlatformInfoDetail.h"

namespace sorvel {

using platform::PlistValue;
using Bytes = SorvelPlatformInfo::Bytes;
using detail::first16;
using detail::uinKey;

namespace {

// Each of the three names a config entry holding a dictionary from uinKey(uin) to raw bytes, so a
// changed string would leave the values already stored unfound.
constexpr const char* kSecGUIDDPwd = "SorvelSecGUIDDPwd";
constexpr const char* kSecGUIDRandSeed = "SorvelSecGUIDRandSeed";
constexpr const char* kSecGUIDG = "SorvelSecGUIDG";

}  // namespace

// ----- Secure GUID

void SorvelPlatformInfo::resetSecGUIDParam() { SORV_LOG(3, "resetSecGUIDParam"); }

// Makes a new 16-byte value on each call and replaces the held DevPwd with it; if the random
// source fails, the held one stays as it was.
std::optional<Bytes> SorvelPlatformInfo::generateSecGUID_DPwd() {
  auto pwd = SorvRandStr(16);
  if (!pwd) {
    SORV_LOG(1, "DevPwd not made: secure random failed");
    return std::nullopt;
  }
  setDevPwd(*pwd);
  return pwd;
}

// SecG is the 16-byte MD5 of guid, new DevPwd and salt, joined in that order. randSeed does not
// enter the digest; it is only held for the later save.
std::optional<Bytes> SorvelPlatformInfo::generateSecGUID_SecG(std::span<const uint8_t> salt,
                                                              std::span<const uint8_t> randSeed) {
  // Checked before anything is set, so a refused salt leaves the held values unchanged.
  if (salt.size() > kMaxSaltLength) {
    SORV_LOG(1, "salt of %zu bytes refused", salt.size());
    return std::nullopt;
  }
  // This replaces DevPwd, so a SecG from an earlier call no longer matches the held one: save the
  // two together.
  auto pwd = generateSecGUID_DPwd();
  if (!pwd) return std::nullopt;
  setSalt(Bytes(salt.begin(), salt.end()));
  setRandSeed(Bytes(randSeed.begin(), randSeed.end()));
  Bytes input = guid();
  input.insert(input.end(), pwd->begin(), pwd->end());
  input.insert(input.end(), salt.begin(), salt.end());
  const auto digest = SorvelMd5HashBuffer(input);
  Bytes secG(digest.begin(), digest.end());
  setSecG(secG);
  return secG;
}

// Returns 1 only when the file write succeeds. After a failed write the new values still stay in
// the config in memory.
uint8_t SorvelPlatformInfo::setSaveSecGUIDInfoToConfig(uint32_t uin) {
  const auto g = SecG(), d = DevPwd(), s = RandSeed();
  if (!g || !d || !s) {
    SORV_LOG(1, "SecGUID nil, G=%d, DPwd=%d, Seed=%d.", g ? static_cast<int>(g->size()) : 0,
             d ? static_cast<int>(d->size()) : 0, s ? static_cast<int>(s->size()) : 0);
    return 0;
  }
  // Held across the three inserts, so generateSecGUID_DA1 cannot read a SecG from one login with a
  // DevPwd from another.
  std::lock_guard lock(storeMutex_);
  const std::string key = uinKey(uin);
  for (const auto& [name, value] :
       {std::pair{kSecGUIDG, &*g}, std::pair{kSecGUIDDPwd, &*d}, std::pair{kSecGUIDRandSeed, &*s}}) {
    // Works on a copy of the whole dictionary and puts it back, which keeps the entries of other
    // accounts; a missing entry starts as an empty dictionary.
    auto dic = configDictionaryLocked(name);
    dic.insert_or_assign(key, *value);
    sorvelConfigDic_.insert_or_assign(name, std::move(dic));
  }
  return writeConfigLocked() ? 1 : 0;
}

uint8_t SorvelPlatformInfo::setSaveRandSeedToConfig(SorvBytesArg randSeed, uint32_t uin) {
  if (!randSeed) {
    SORV_LOG(1, "sRandSeed nil, Seed=%d.", 0);
    return 0;
  }
  std::lock_guard lock(storeMutex_);
  auto dic = configDictionaryLocked(kSecGUIDRandSeed);
  dic.insert_or_assign(uinKey(uin), Bytes(randSeed->begin(), randSeed->end()));
  // setConfigObject locks storeMutex_ again on this thread, so the mutex has to be recursive.
  return setConfigObject(std::move(dic), kSecGUIDRandSeed) ? 1 : 0;
}

std::optional<Bytes> SorvelPlatformInfo::generateSecGUID_DA1(uint32_t uin, uint32_t appId, uint32_t subAppId) {
  std::optional<Bytes> g, d, s;
  {
    std::lock_guard lock(storeMutex_);
    auto gd = sorvelConfigDic_.find(kSecGUIDG);
    auto dd = sorvelConfigDic_.find(kSecGUIDDPwd);
    auto sd = sorvelConfigDic_.find(kSecGUIDRandSeed);
    const auto end = sorvelConfigDic_.end();
    if (gd == end || dd == end || sd == end) {
      SORV_LOG(1, "SecGUID nil, G=%p, DPwd=%p, Seed=%p.", gd == end ? nullptr : static_cast<const void*>(&gd->second),
               dd == end ? nullptr : static_cast<const void*>(&dd->second),
               sd == end ? nullptr : static_cast<const void*>(&sd->second));
      return std::nullopt;
    }
    // Local values: the held ones may belong to a negotiation that is not saved yet.
    const std::string key = uinKey(uin);
    // An account without an entry, or with one that is not data, leaves the optional empty and is
    // turned away below.
    if (const PlistValue* v = gd->second.find(key); v && v->data()) g = *v->data();
    if (const PlistValue* v = dd->second.find(key); v && v->data()) d = *v->data();
    if (const PlistValue* v = sd->second.find(key); v && v->data()) s = *v->data();
  }
  if (!g || !d || !s) {
    SORV_LOG(1, "SecGUID nil, G=%d, DPwd=%d, Seed=%d.", g ? static_cast<int>(g->size()) : 0,
             d ? static_cast<int>(d->size()) : 0, s ? static_cast<int>(s->size()) : 0);
    return std::nullopt;
  }
  const Bytes deviceGuid = guid();
  // The plaintext has fixed-width fields, so a stored value of another length would shift
  // everything after it.
  if (d->size() != 16 || s->size() != 8 || g->size() != 16 || deviceGuid.size() != kGuidLength) {
    SORV_LOG(1, "SecGUID data error, DPwdLen=%d, RandSeedLen=%d, SecGLen=%d", static_cast<int>(d->size()),
             static_cast<int>(s->size()), static_cast<int>(g->size()));
    return std::nullopt;
  }
  // The fields add up to 2 + 8 + 16 + 16 + 4 + 4 + 4 + 8 = 62 bytes, in the order of the calls
  // below; a new field needs a new size here.
  Bytes plain(62);
  std::span<uint8_t> out(plain);
  // Added in 64 bits, then cut to 32: a sum of 4294967300 would become 4.
  const auto now = static_cast<uint32_t>(static_cast<int64_t>(SorvNowSeconds()) + dwDiffTime());
  AddWord(out, 1);
  AddDDWord(out, uin);
  AddBuffer(out, deviceGuid);
  AddBuffer(out, *d);
  AddDWord(out, appId);
  AddDWord(out, subAppId);
  AddDWord(out, now);
  AddBuffer(out, *s);
  // Enciphered under the stored SecG, not the held one. The padding is new each time, so equal
  // inputs still give different bytes.
  Bytes cipher = SorvelRuvoEncrypt(plain, first16(*g));
  SORV_LOG(3, "Gen DeviceA1 len = %d", static_cast<int>(cipher.size()));
  return cipher;
}

}  // namespace sorvel
