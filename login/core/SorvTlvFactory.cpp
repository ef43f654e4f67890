/*
 * Maps a 16-bit tag to a new record object. recordFor tries the tags with a class of their own
 * first, then those filled from the platform information, then text and raw buffers, and falls
 * back to a bare record. The same code builds unique or shared records, with Maker choosing the
 * allocation. The overload that takes a user stands apart: it looks up a per-user value for one
 * tag and does not go through recordFor. The platform information is looked up at each call, so a
 * record made without it is not filled in later.
 */
#include "login/core/SorvTlvFactory.h"

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"

namespace sorvel {

namespace {

// Copies the bytes into the record, so the source may go away after the call; without a value the
// buffer is empty.
std::unique_ptr<SorvTlv> buffer(uint16_t tag, std::span<const uint8_t> value = {}) {
  return std::make_unique<SorvTlv_Buff>(tag, std::vector<uint8_t>(value.begin(), value.end()));
}

// Handles the seven tags that recordFor sends here and gives null for others. A tag added to that
// group needs a case here too, or recordFor would return null.
std::unique_ptr<SorvTlv> filled(uint16_t tag, const SorvelPlatformInfo& info) {
  switch (tag) {
    case 0x124: {
      auto r = std::make_unique<SorvTlv_0x124>();
      r->sOs = info.osName();
      r->sOsVer = info.iosVer();
      r->wNetInfo = static_cast<uint16_t>(info.netState());
      r->sNetDetail = info.crtCarrierName();
      r->sAddr = std::string();
      return r;
    }
    case 0x128: {
      auto r = std::make_unique<SorvTlv_0x128>();
      r->wVer = 0;
      r->cNewInstall = info.cIsNew();
      r->cReadGuid = info.cIsGetGuid();
      r->cGuidChg = info.cIsDiff();
      r->cGUIDSrc = info.cGUIDSrc();
      r->cReadFailFlag = info.cReadFailFlag();
      r->cDevChgFlag = info.cDevChgFlag();
      r->cResvFlag = 0;
      r->deviceType = info.devType();
      r->guid = info.guid();
      return r;
    }
    case 0x191: {
      auto r = std::make_unique<SorvTlv_0x191>();
      r->cCanWebVerify = info.cCanWebVerify();
      return r;
    }
    case 0x145: return buffer(tag, info.guid());
    case 0x16e: {
      // The const reference keeps the name alive until buffer has copied it, even if devName
      // returns a temporary.
      const std::string& name = info.devName();
      return buffer(tag, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    }
    // A missing value becomes an empty buffer, so the record still exists and encodes as a head
    // with length 0.
    case 0x187: return buffer(tag, info.sMacInfo().value_or(std::vector<uint8_t>()));
    case 0x190: return buffer(tag, info.sVendorID().value_or(std::vector<uint8_t>()));
    default: return nullptr;
  }
}

// Must give the same class as filled does for each tag, since callers may rely on the record's
// type whether or not it was filled. The default covers the four tags that filled makes as
// buffers: 0x145, 0x16e, 0x187 and 0x190.
std::unique_ptr<SorvTlv> filledEmpty(uint16_t tag) {
  switch (tag) {
    case 0x124: return std::make_unique<SorvTlv_0x124>();
    case 0x128: return std::make_unique<SorvTlv_0x128>();
    case 0x191: return std::make_unique<SorvTlv_0x191>();
    default: return buffer(tag);
  }
}

// Owned records are made by make_unique; shared ones by make_shared, so a record the protocol keeps
// shares one allocation with its count.
template <class Ptr>
struct Maker;
// Chosen when Ptr is a unique_ptr. Deleting through the base pointer is well defined because
// SorvTlv has a virtual destructor.
template <>
struct Maker<std::unique_ptr<SorvTlv>> {
  template <class Record, class... Args>
  static std::unique_ptr<SorvTlv> make(Args&&... args) {
    return std::make_unique<Record>(std::forward<Args>(args)...);
  }
};
// Chosen when Ptr is a shared_ptr. Building a unique_ptr first and converting it would cost a
// second allocation for the count.
template <>
struct Maker<std::shared_ptr<SorvTlv>> {
  template <class Record, class... Args>
  static std::shared_ptr<SorvTlv> make(Args&&... args) {
    return std::make_shared<Record>(std::forward<Args>(args)...);
  }
};

// Records of their own class; none for any other tag.
template <class Ptr>
Ptr ownClassRecord(uint16_t tag) {
  using M = Maker<Ptr>;
  // M depends on Ptr, hence the `template` keyword before make. The tag is not passed on, unlike
  // for the buffer records below: wTlvT is whatever the class's default constructor sets.
  switch (tag) {
    case 0x2: return M::template make<SorvTlv_0x2>();
    case 0x8: return M::template make<SorvTlv_0x8>();
    case 0xa: return M::template make<SorvTlv_0xa>();
    case 0x17: return M::template make<SorvTlv_0x17>();
    case 0x18: return M::template make<SorvTlv_0x18>();
    case 0x100: return M::template make<SorvTlv_0x100>();
    case 0x105: return M::template make<SorvTlv_0x105>();
    case 0x107: return M::template make<SorvTlv_0x107>();
    case 0x113: return M::template make<SorvTlv_0x113>();
    case 0x116: return M::template make<SorvTlv_0x116>();
    case 0x118: return M::template make<SorvTlv_0x118>();
    case 0x11a: return M::template make<SorvTlv_0x11a>();
    case 0x11d: return M::template make<SorvTlv_0x11d>();
    case 0x11f: return M::template make<SorvTlv_0x11f>();
    case 0x122: return M::template make<SorvTlv_0x122>();
    case 0x123: return M::template make<SorvTlv_0x123>();
    case 0x125: return M::template make<SorvTlv_0x125>();
    case 0x126: return M::template make<SorvTlv_0x126>();
    case 0x127: return M::template make<SorvTlv_0x127>();
    case 0x129: return M::template make<SorvTlv_0x129>();
    case 0x130: return M::template make<SorvTlv_0x130>();
    case 0x132: return M::template make<SorvTlv_0x132>();
    case 0x138: return M::template make<SorvTlv_0x138>();
    case 0x140: return M::template make<SorvTlv_0x140>();
    case 0x141: return M::template make<SorvTlv_0x141>();
    case 0x142: return M::template make<SorvTlv_0x142>();
    case 0x146: return M::template make<SorvTlv_0x146>();
    case 0x147: return M::template make<SorvTlv_0x147>();
    case 0x148: return M::template make<SorvTlv_0x148>();
    case 0x149: return M::template make<SorvTlv_0x149>();
    case 0x150: return M::template make<SorvTlv_0x150>();
    case 0x153: return M::template make<SorvTlv_0x153>();
    case 0x165: return M::template make<SorvTlv_0x165>();
    case 0x166: return M::template make<SorvTlv_0x166>();
    case 0x167: return M::template make<SorvTlv_0x167>();
    case 0x168: return M::template make<SorvTlv_0x168>();
    case 0x16b: return M::template make<SorvTlv_0x16b>();
    case 0x16c: return M::template make<SorvTlv_0x16c>();
    case 0x173: return M::template make<SorvTlv_0x173>();
    case 0x177: return M::template make<SorvTlv_0x177>();
    case 0x178: return M::template make<SorvTlv_0x178>();
    case 0x179: return M::template make<SorvTlv_0x179>();
    case 0x17a: return M::template make<SorvTlv_0x17a>();
    case 0x17b: return M::template make<SorvTlv_0x17b>();
    case 0x17c: return M::template make<SorvTlv_0x17c>();
    case 0x17d: return M::template make<SorvTlv_0x17d>();
    case 0x180: return M::template make<SorvTlv_0x180>();
    case 0x182: return M::template make<SorvTlv_0x182>();
    case 0x184: return M::template make<SorvTlv_0x184>();
    case 0x185: return M::template make<SorvTlv_0x185>();
    case 0x186: return M::template make<SorvTlv_0x186>();
    default: return nullptr;
  }
}

template <class Ptr>
Ptr recordFor(uint16_t tag) {
  using M = Maker<Ptr>;
  // Tickets are most of a large reply: ahead of the search through the tags.
  if (tag == 0x11d) return M::template make<SorvTlv_0x11d>();
  // Null means that the tag has no class in that switch, and the search goes on below; a tag
  // listed in both places would be taken here.
  if (Ptr own = ownClassRecord<Ptr>(tag)) return own;
  switch (tag) {
    // Records filled from the platform information.
    case 0x124:
    case 0x128:
    case 0x191:
    case 0x145:
    case 0x16e:
    case 0x187:
    case 0x190: {
      // The pointer is read once, so the test and the use see the same object. filled returns a
      // unique_ptr; when Ptr is shared, the return converts it and the count gets an allocation of
      // its own.
      if (const SorvelPlatformInfo* info = sorvelPlatformInfo) return filled(tag, *info);
      SORV_LOG(1, "tlv 0x%x made empty: no platform information", static_cast<unsigned>(tag));
      // Keeps the result non-null, so a caller can still decode into the record or set its fields.
      return filledEmpty(tag);
    }

    // Text rather than raw bytes: a received value that is not UTF-8 leaves the string none.
    case 0x112: return M::template make<SorvTlv_String>(tag);

    // Raw values.
    case 0x101:
    case 0x102:
    case 0x103:
    case 0x104:
    case 0x106:
    case 0x108:
    case 0x10a:
    case 0x10b:
    case 0x10c:
    case 0x10d:
    case 0x10e:
    case 0x10f:
    case 0x110:
    case 0x111:
    case 0x114:
    case 0x115:
    case 0x117:
    case 0x119:
    case 0x11c:
    case 0x120:
    case 0x121:
    case 0x133:
    case 0x134:
    case 0x135:
    case 0x136:
    case 0x143:
    case 0x144:
    case 0x161:
    case 0x164:
    case 0x169:
    case 0x16a:
    case 0x16d:
    case 0x171:
    case 0x172:
    case 0x174:
    case 0x175:
    case 0x176:
    case 0x17e:
    case 0x181:
    case 0x183:
    case 0x192:
    case 0x193:
    case 0x305:
    case 0x400:
    case 0x401:
    case 0x402:
    // Keeps the value that is read and writes tag, length and value. A tag moved from this list to
    // the default would lose its received value and be sent as a tag without a length.
    case 0x403: return M::template make<SorvTlv_Buff>(tag);

    // An unknown tag does not stop the reading of a list: for tag 0x999 with length 3, decode
    // steps over 2 + 3 bytes and the next tag follows.
    default: return M::template make<SorvTlv>(tag);
  }
}

}  // namespace

std::unique_ptr<SorvTlv> SorvTlvFactory::initTlvWithTag(uint16_t tag) {
  return recordFor<std::unique_ptr<SorvTlv>>(tag);
}

std::shared_ptr<SorvTlv> SorvTlvFactory::initSharedTlvWithTag(uint16_t tag) {
  return recordFor<std::shared_ptr<SorvTlv>>(tag);
}

std::unique_ptr<SorvTlv> SorvTlvFactory::initTlvWithTag(uint16_t tag, std::string_view user) {
  // Bypasses recordFor, so the result can differ from the one-argument overload: 0x104 is a buffer
  // record there and a bare one here.
  if (tag != 0x108) return SorvTlv::initWithTag(tag);
  const SorvelPlatformInfo* info = sorvelPlatformInfo;
  // No platform information counts the same as a user without a ksid: both lead to null, where the
  // one-argument overload would give an empty buffer for 0x108. Callers must test the result.
  std::optional<std::vector<uint8_t>> ksid = info ? info->ksidForUser(user) : std::nullopt;
  // The ksid is a credential: its length only.
  SORV_LOG(4, "ksid for user: %s", ksid ? SorvRedacted(*ksid).c_str() : "none");
  if (!ksid || ksid->empty()) return nullptr;
  // The record holds its own copy, since the local ksid ends with this call.
  return buffer(tag, *ksid);
}

}  // namespace sorvel
