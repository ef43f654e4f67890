/*
 * Turns the value bytes of server records into the fields of their classes. Each decodeValue puts
 * a reader over its value and takes the fields in wire order, returning -1 at the first one that
 * does not fit. Most records only fill their own members. 0x165 also asks a shared wording source
 * for its default text, and 0x138 passes changed ticket lifetimes to a shared store. Both hooks
 * are guarded by a mutex, copied out under it and called after it is released.
 */
#include "login/core/SorvServerTlvs.h"

#include <cstring>
#include <mutex>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"

namespace sorvel {

namespace {

// Reads the common head of the clock records.
template <class Record>
int decodeClock(Record& r, std::span<const uint8_t> value) {
  // A template because the two clock records repeat the same fields without a common base for
  // them. The reserved block carries its own length, and a length larger than what remains fails
  // the whole record.
  SorvTlvReader in(value);
  if (!in.u16(r.wDataVer) || !in.u32(r.dwTime) || !in.u32(r.dwClientIP) || !in.u16(r.wClientPort) ||
      !in.u16(r.wResvLen) || !in.skip(r.wResvLen)) {
    return -1;
  }
  SORV_LOG(4, "tlv %s time=%u ip=%u", r.getTlvTagString().c_str(), r.dwTime, r.dwClientIP);
  return 0;
}

}  // namespace

// The order of the reads is the wire layout, and || stops at the first failure, so a field moved
// in this chain would shift all those after it.
int SorvTlv_0x146::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wErrorVer) || !in.u16(wErrorCode) || !in.text16(sErrorTitle) || !in.text16(sErrorMsg) ||
      !in.u16(wErrorInfoType) || !in.text16(sErrorInfo)) {
    return -1;
  }
  SORV_LOG(4, "0x146 code=%u infoType=%u", wErrorCode, wErrorInfoType);
  return 0;
}

int SorvTlv_0xa::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wErrorVer) || !in.u16(wErrorCode) || !in.text16(sErrorInfo)) return -1;
  SORV_LOG(4, "0xa code=%u", wErrorCode);
  return 0;
}

// The ticket is logged by length only, since it is what proves the answer belongs to this
// challenge.
int SorvTlv_0x105::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.bytes16(acSig) || !in.bytes16(acPicData)) return -1;
  SORV_LOG(4, "0x105 sig %s, picture %zu bytes", SorvRedacted(acSig).c_str(), acPicData.size());
  return 0;
}

// --- 0x165 ---

namespace {

// Guards gWordingSource, which one thread may replace while another decodes.
std::mutex gWordingMutex;
SorvTlv_0x165::WordingSource gWordingSource;

// The source is called on a copy with the lock released: std::mutex is not recursive, so a source
// that itself called setWordingSource would otherwise deadlock.
std::string wordingFor(std::string_view key) {
  SorvTlv_0x165::WordingSource source;
  {
    std::lock_guard lock(gWordingMutex);
    source = gWordingSource;
  }
  return source ? source(key) : std::string(key);
}

// The text of a key or value as far as its first zero byte, when that is UTF-8.
std::optional<std::string> cutText(const std::vector<uint8_t>& bytes) {
  // An empty vector may have a null data(), which memchr must not be given even for zero bytes.
  if (bytes.empty()) return std::string();
  const void* zero = std::memchr(bytes.data(), 0, bytes.size());
  // For the bytes 61 62 00 63 the zero is at offset 2, so n is 2 and the text is "ab". Without a
  // zero the whole array counts.
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes.data()) : bytes.size();
  return SorvUtf8Text(std::span(bytes.data(), n));
}

}  // namespace

// An empty function takes the lookup out again, and wordingFor then returns the key itself.
void SorvTlv_0x165::setWordingSource(WordingSource source) {
  std::lock_guard lock(gWordingMutex);
  gWordingSource = std::move(source);
}

int SorvTlv_0x165::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  uint32_t count = 0;
  if (!in.u32(count)) return -1;
  if (count == 0) {
    picWordings_["pic_reason"] = wordingFor("kWordingNeedPic");
    return 0;
  }
  // The count needs no limit of its own: an entry takes at least 5 bytes (1 for the key count, 4
  // for the value count), so a huge count soon runs out of value and returns -1. Entries stored
  // before that stay in the map.
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t keyCount = 0;
    if (!in.u8(keyCount)) return -1;
    // Tested before the key is read, so an overlong key gives its own code even when its bytes are
    // missing too. 131 bytes pass, 132 do not.
    if (keyCount > kMaxTextBytes) {
      SORV_LOG(1, "0x165 key of %u bytes", keyCount);
      return kKeyTooLong;
    }
    std::vector<uint8_t> key;
    if (!in.bytes(keyCount, key)) return -1;
    uint32_t valueCount = 0;
    if (!in.u32(valueCount)) return -1;
    // This count is 32 bits wide, so the limit must come before the read that would size a buffer
    // by it.
    if (valueCount > kMaxTextBytes) {
      SORV_LOG(1, "0x165 value of %u bytes", valueCount);
      return kValueTooLong;
    }
    std::vector<uint8_t> text;
    if (!in.bytes(valueCount, text)) return -1;
    auto keyText = cutText(key);
    auto valueText = cutText(text);
    // An entry that is not text cannot be shown: it is dropped, the rest of the record is used.
    if (!keyText || !valueText) {
      SORV_LOG(2, "0x165 entry %u is not UTF-8, dropped", i);
      continue;
    }
    // A key that occurs twice keeps its last value. Keys are compared after the cut at the zero
    // byte, so two that differ only behind it are the same key.
    picWordings_[std::move(*keyText)] = std::move(*valueText);
  }
  return 0;
}

// The four numbers stay as raw bytes with any leading zeros. The reserved block at the end must be
// present in full, though its content is ignored.
int SorvTlv_0x122::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  uint16_t reserved = 0;
  if (!in.bytes16(G) || !in.bytes16(N) || !in.bytes16(Y) || !in.bytes16(S) || !in.u16(reserved) || !in.skip(reserved)) {
    return -1;
  }
  SORV_LOG(4, "0x122 G %zu N %zu Y %zu S %zu bytes", G.size(), N.size(), Y.size(), S.size());
  return 0;
}

int SorvTlv_0x149::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wTipsType) || !in.text16(sTipsTitle) || !in.text16(sTipsContent) || !in.text16(sOtherInfo)) {
    return -1;
  }
  SORV_LOG(4, "0x149 type=%u", wTipsType);
  return 0;
}

int SorvTlv_0x186::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u8(cVer) || !in.u8(cFlag)) return -1;
  SORV_LOG(4, "0x186 ver=%u flag=%u", cVer, cFlag);
  return 0;
}

int SorvTlv_0x150::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  uint8_t net = 0;
  if (!in.u32(dwBitmap) || !in.u8(net)) return -1;
  // Read unsigned, then kept as a signed byte: FF on the wire becomes -1.
  cNet = static_cast<int8_t>(net);
  SORV_LOG(4, "0x150 bitmap=0x%x net=%d", dwBitmap, cNet);
  return 0;
}

// 0x17 and 0x130 share one reader; the tag text in its log line tells them apart.
int SorvTlv_0x17::decodeValue(std::span<const uint8_t> value) { return decodeClock(*this, value); }

int SorvTlv_0x130::decodeValue(std::span<const uint8_t> value) { return decodeClock(*this, value); }

// --- 0x138 ---

namespace {

// Guards gSigStore. While that holds nothing, decoding falls back to defaultStore().
std::mutex gSigStoreMutex;
std::optional<SorvTlv_0x138::Store> gSigStore;

// The stored configuration of the platform information; none while there is none.
std::optional<SorvTlv_0x138::Store> defaultStore() {
  // Both functions capture this one pointer without owning it, so the object must outlive the
  // decode that uses the store.
  SorvelPlatformInfo* info = sorvelPlatformInfo;
  if (!info) return std::nullopt;
  SorvTlv_0x138::Store store;
  store.get = [info](uint32_t type) { return info->sigVailidateBySigType(type); };
  store.set = [info](const std::vector<SorvTlv_0x138::Entry>& changed) {
    // Widens the 16-bit types to the map the platform information takes. A failed save is only
    // logged: set returns nothing, so the decode still succeeds.
    std::map<uint32_t, uint32_t> lifetimes;
    for (const auto& e : changed) lifetimes[e.wSigType] = e.dwValidity;
    if (!info->setSigVailidateTime(lifetimes)) SORV_LOG(1, "ticket lifetimes not saved");
  };
  return store;
}

}  // namespace

// nullopt brings the default store back. A store with either function empty turns storing off,
// while `entries` is still filled.
void SorvTlv_0x138::setStore(std::optional<Store> store) {
  std::lock_guard lock(gSigStoreMutex);
  gSigStore = std::move(store);
}

int SorvTlv_0x138::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  uint32_t count = 0;
  if (!in.u32(count)) return -1;
  // Each entry is 10 bytes: a count the value cannot hold is refused before anything is read.
  if (count > in.left() / 10) return -1;
  // The check above bounds this reservation: with 25 bytes left, 25 / 10 allows 2 entries and a
  // count of 3 is refused. Dividing also avoids count * 10, which could overflow 32 bits.
  std::vector<Entry> read;
  read.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Entry e;
    // The last 4 of an entry's 10 bytes. Nothing uses them, but they must be read to reach the
    // next entry.
    uint32_t unused = 0;
    if (!in.u16(e.wSigType) || !in.u32(e.dwValidity) || !in.u32(unused)) return -1;
    read.push_back(e);
  }
  // Replaced only after a complete read, so a failed decode leaves the previous entries in place.
  entries = std::move(read);

  std::optional<Store> store;
  {
    std::lock_guard lock(gSigStoreMutex);
    store = gSigStore;
  }
  if (!store) store = defaultStore();
  if (!store || !store->get || !store->set) return 0;
  // Later entries of a type replace earlier ones, as when they were stored one by one.
  std::map<uint16_t, uint32_t> wanted;
  // Types 7→100 and then 7→200 leave one wish, 7→200. Comparing the raw entries with the store
  // instead could send both.
  for (const Entry& e : entries) wanted[e.wSigType] = e.dwValidity;
  std::vector<Entry> changed;
  for (const auto& [type, validity] : wanted) {
    // Only lifetimes that differ from the stored ones are passed on, in ascending type order, so a
    // reply that repeats known values causes no write.
    if (store->get(type) != validity) changed.push_back({type, validity});
  }
  if (!changed.empty()) {
    SORV_LOG(3, "0x138 %zu ticket lifetimes changed", changed.size());
    store->set(changed);
  }
  return 0;
}

// --- 0x173 ---

int SorvTlv_0x173::decodeValue(std::span<const uint8_t> value) {
  // Cleared first, so a reused record cannot pair an old address with a new one when the reply
  // names just one type. After a failure, too, only this record's addresses remain.
  sBinHost.reset();
  wBinPort = 0;
  sHttpHost.reset();
  wHttpPort = 0;
  SorvTlvReader in(value);
  uint8_t version = 0;
  uint8_t countByte = 0;
  if (!in.u8(version) || !in.u8(countByte)) return -1;
  // The count is a signed byte: 127 is the largest, and 80 to FF turn negative, so the loop does
  // not run and the record decodes to no addresses.
  const int count = static_cast<int8_t>(countByte);
  for (int i = 0; i < count; ++i) {
    uint8_t type = 0;
    std::optional<std::string> host;
    uint16_t port = 0;
    // Every entry, of a known type or not, is a host with its count and a port, so an entry of a
    // type this client does not know is stepped over whole.
    if (!in.u8(type) || !in.text16(host) || !in.u16(port)) return -1;
    // When a type repeats, the last entry wins. A host that is not valid text arrives as none, yet
    // its port is still taken, so test the host before using the port.
    if (type == 1) {
      sBinHost = std::move(host);
      wBinPort = port;
    } else if (type == 2) {
      sHttpHost = std::move(host);
      wHttpPort = port;
    } else {
      SORV_LOG(2, "0x173 entry of type %u skipped", type);
    }
  }
  SORV_LOG(4, "0x173 bin %s:%u http %s:%u", sBinHost.value_or("").c_str(), wBinPort, sHttpHost.value_or("").c_str(),
           wHttpPort);
  return 0;
}

// Like the clock records, this one ends in a reserved block that is stepped over by its own
// length.
int SorvTlv_0x140::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wDataVer) || !in.text16(sLoginHost) || !in.u16(wLoginPort) || !in.u16(wResvLen) || !in.skip(wResvLen)) {
    return -1;
  }
  SORV_LOG(4, "0x140 %s:%u", sLoginHost.value_or("").c_str(), wLoginPort);
  return 0;
}

// The log line carries the status and the counters but neither the country code nor the number.
int SorvTlv_0x178::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.text16(sCountryCode) || !in.text16(sPhoneNo) || !in.u32(dwMbPhoneStatus) || !in.u16(wAvailMsgCnt) ||
      !in.u16(wTimeLimit)) {
    return -1;
  }
  SORV_LOG(4, "0x178 status=%u avail=%u limit=%u", dwMbPhoneStatus, wAvailMsgCnt, wTimeLimit);
  return 0;
}

int SorvTlv_0x179::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.text16(sUnionVerifyUrl)) return -1;
  return 0;
}

int SorvTlv_0x17b::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wAvailMsgCnt) || !in.u16(wTimeLimit)) return -1;
  SORV_LOG(4, "0x17b avail=%u limit=%u", wAvailMsgCnt, wTimeLimit);
  return 0;
}

int SorvTlv_0x17d::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wMbGuideType) || !in.text16(sMbGuideMsg) || !in.u16(wMbGuideInfoType) || !in.text16(sMbGuideInfo)) {
    return -1;
  }
  return 0;
}

int SorvTlv_0x182::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u8(cVer) || !in.u16(wMsgCnt) || !in.u16(wTimeOut)) return -1;
  SORV_LOG(4, "0x182 count=%u timeout=%u", wMsgCnt, wTimeOut);
  return 0;
}

// The random bytes are logged by length only.
int SorvTlv_0x126::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wVer) || !in.bytes16(randData)) return -1;
  SORV_LOG(4, "0x126 ver=%u rand %s", wVer, SorvRedacted(randData).c_str());
  return 0;
}

int SorvTlv_0x129::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u32(dwTimeout) || !in.u32(dwHoldTime) || !in.text16(phoneNo)) return -1;
  return 0;
}

// Growth of the base class, of kInline or of a field here stops the build rather than quietly
// moving each ticket to a larger block.
static_assert(sizeof(SorvTlv_0x11d) <= 120, "a ticket record should stay in the allocator's smallest blocks");

// The key's size comes from the array, so exactly 16 bytes are taken. The ticket is first a view
// into the value, which saves a temporary vector, and assign then copies it: 76 bytes stay in the
// record, 77 go to the heap. If the ticket does not fit, the new app id and key stand beside the
// old ticket.
int SorvTlv_0x11d::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  std::span<const uint8_t> sig;
  if (!in.u32(dwAppid) || !in.bytes(acSigKey) || !in.view16(sig)) return -1;
  acSig.assign(sig);
  SORV_LOG(4, "0x11d appid=%u key %s sig %s", dwAppid, SorvRedacted(acSigKey).c_str(), SorvRedacted(acSig).c_str());
  return 0;
}

// The last two bytes are not kept but must be there: a value under 10 bytes fails.
int SorvTlv_0x11f::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  uint16_t unused = 0;
  if (!in.u32(dwExchangeTime) || !in.u32(dwPriority) || !in.u16(unused)) return -1;
  return 0;
}

int SorvTlv_0x11a::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wFaceId) || !in.u8(cAge) || !in.u8(cGender) || !in.text8(sNickName)) return -1;
  return 0;
}

// The numeric id is logged, the name is not.
int SorvTlv_0x113::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u32(dwUin) || !in.u16(wNameTag) || !in.ascii16(sName)) return -1;
  SORV_LOG(4, "0x113 uin=%u", dwUin);
  return 0;
}

int SorvTlv_0x118::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u32(dwFlag) || !in.ascii8(sName)) return -1;
  return 0;
}

// The expiry time lies between the two byte strings, so its offset depends on the token's length.
int SorvTlv_0x132::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.bytes16(accessToken) || !in.u32(dwExpireTime) || !in.bytes16(openId)) return -1;
  SORV_LOG(4, "0x132 token %s", SorvRedacted(accessToken).c_str());
  return 0;
}

// The second string goes into the inherited acSigBuff, so code that handles this as a buffer
// record sees that string without the open id.
int SorvTlv_0x125::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.bytes16(openId) || !in.bytes16(acSigBuff)) return -1;
  SORV_LOG(4, "0x125 %s", SorvRedacted(acSigBuff).c_str());
  return 0;
}

int SorvTlv_0x167::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u8(cImgType) || !in.u8(cImgFormat) || !in.text16(sImgUrl)) return -1;
  return 0;
}

int SorvTlv_0x16c::decodeValue(std::span<const uint8_t> value) {
  // Emptied first, so a reused record keeps no domain of an earlier reply, even when this one
  // fails.
  pskeyDic.clear();
  SorvTlvReader in(value);
  uint16_t count = 0;
  if (!in.u16(count)) return -1;
  for (uint16_t i = 0; i < count; ++i) {
    std::optional<std::string> domain;
    std::vector<uint8_t> key;
    // Domain and key are both read before the domain is judged, so dropping an entry leaves the
    // reader at the start of the next.
    if (!in.text16(domain) || !in.bytes16(key)) return -1;
    // A domain that is not text names no page the key could go with.
    if (!domain) {
      SORV_LOG(2, "0x16c entry %u is not UTF-8, dropped", i);
      continue;
    }
    // A domain listed twice keeps its last key.
    pskeyDic[std::move(*domain)] = std::move(key);
  }
  SORV_LOG(4, "0x16c %zu domains", pskeyDic.size());
  return 0;
}

}  // namespace sorvel
