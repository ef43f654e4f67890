// The ticket table: how the result records of a successful reply are stored.
#include "login/sdk/SorvSdk.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdkDetail.h"

namespace sorvel {

using namespace sdk_detail;

namespace {

// Narrowed to 32 bits, which holds the seconds since 1970 until the year 2106.
uint32_t nowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// How one result record is stored (the ticket table).
enum class Store { Bytes, Key, None };
// One row says which tag fills which half of a named ticket: Store::Bytes sets sig, Store::Key
// sets sigKey. Two rows with the same name, such as 0x10a and 0x10d for "TGT", describe one ticket
// that arrives in two records.
struct TicketRule {
  uint16_t tag;
  uint32_t type;
  const char* name;
  Store store;
  bool listed;  // once per type
};
// The key rows are not listed, because the bytes row of the same name already puts that ticket on
// the receiver's list. A new row needs a tag not used above, since ruleOf stops at the first
// match, and one that ResultWalk does not take before it asks the table.
constexpr TicketRule kTicketRules[] = {
    {0x101, 0x1, "A4", Store::Bytes, true},         {0x102, 0x10, "A8", Store::Bytes, true},
    {0x103, 0x20, "ST_WEB", Store::Bytes, true},    {0x10a, 0x40, "TGT", Store::Bytes, true},
    {0x10b, 0x2, "A5", Store::Bytes, true},         {0x10d, 0x40, "TGT", Store::Key, false},
    {0x10e, 0x80, "ST", Store::Key, false},         {0x114, 0x80, "ST", Store::Bytes, true},
    {0x115, 0x4, "MINIA2", Store::Bytes, true},     {0x11c, 0x200, "LSKEY", Store::Bytes, true},
    {0x120, 0x1000, "SKEY", Store::Bytes, true},    {0x121, 0x2000, "SIG64", Store::Bytes, true},
    {0x133, 0x10000, "ST_NEW", Store::Bytes, true}, {0x134, 0x10000, "ST_NEW", Store::Key, false},
    {0x136, 0x20000, "VKEY", Store::Bytes, true},   {0x143, 0x40000, "D2", Store::Bytes, true},
    {0x164, 0x80000, "SID", Store::Bytes, true},    {0x171, 0x200000, "AQSIG", Store::Bytes, true},
    {0x305, 0x40000, "D2", Store::Key, false},
};

// Null means the table does not know the tag, and take then drops the record without a log line.
const TicketRule* ruleOf(uint16_t tag) {
  for (const auto& r : kTicketRules)
    if (r.tag == tag) return &r;
  return nullptr;
}

}  // namespace

// Finds the account's store by its number as decimal text, or makes one and enters it in the
// dictionary under that text. The number is set before the store is entered, so no entry made here
// lacks it.
std::shared_ptr<MemUserAppidSig> SorvSdk::storeForUin(uint32_t uin) {
  const std::string number = std::to_string(uin);
  auto store = storeOf(number);
  if (!store) {
    store = initMemUserAppidSig();
    store->setUserUin(uin);
    sorvelPlatformInfo->sigDictionary()[number] = store;
  }
  return store;
}

namespace {

// One walk over a reply's result records: each goes where the ticket table says, and the tickets
// handed to the receiver are gathered in `list` (none: nothing is gathered).
class ResultWalk {
 public:
  // The time is read once, so the tickets stamped in one walk carry the same second. The 0x11f
  // record is fetched up front because the ticket that needs it may come earlier in the walk.
  // Process and store are held by reference and must outlive the walk.
  ResultWalk(UserLoginProcess& process, MemUserAppidSig& store, std::vector<std::shared_ptr<MemSig>>* list)
      : process_(process),
        store_(store),
        list_(list),
        now_(nowSeconds()),
        priority_(recordOf<SorvTlv_0x11f>(process, 0x11f)) {}

  static bool isSignInKey(uint16_t tag) { return tag == 0x106 || tag == 0x10c || tag == 0x16a; }

  // Three stages, the first that claims the tag ends it: sign-in keys, records with their own
  // shape, then the table. The buffer can be null for a record that is not plain bytes, so each
  // path that needs it checks first.
  void take(const SorvProtocol::TlvPtr& record, uint32_t appid) {
    const uint16_t tag = record->wTlvT;
    const auto* buffer = bufferOf(record);
    if (isSignInKey(tag)) {
      takeSignInKey(tag, buffer);
      return;
    }
    if (takeOwnRecord(tag, appid, record, buffer)) return;
    if (const auto* rule = ruleOf(tag); rule && buffer) takeByRule(*rule, appid, *buffer);
  }

 private:
  // The sign-in's TGTGT and its key, and the no-picture ticket.
  void takeSignInKey(uint16_t tag, const std::vector<uint8_t>* buffer) {
    if (!buffer) return;
    if (tag == 0x16a) {
      process_.setTmpNoPicSig(*buffer);
      return;
    }
    // Ticket and key come in separate records, and either may be first: the first one makes the
    // shared object, the other fills in its half.
    auto tgtgt = process_.tmpTGTGT();
    if (!tgtgt) {
      tgtgt = std::make_shared<MemSig>();
      process_.setTmpTGTGT(tgtgt);
    }
    if (tag == 0x10c) {
      tgtgt->sigKey = *buffer;
      return;
    }
    tgtgt->sig = *buffer;
    // The app id is the one the process holds for this sign-in, not the one the record was filed
    // under.
    tgtgt->dwAppid = process_.dwTmpByAppid;
    tgtgt->sigName = "TGTGT";
    // Set with the ticket bytes only; a key arriving alone does not count as a new ticket.
    process_.hasNewTGTGT = 1;
  }

  // The records with a shape of their own; false for those the table rules.
  bool takeOwnRecord(uint16_t tag, uint32_t appid, const SorvProtocol::TlvPtr& record,
                     const std::vector<uint8_t>* buffer) {
    // A tag named here returns true even when its cast fails or its buffer is missing: such a
    // record is skipped, not tried against the table.
    switch (tag) {
      case 0x11d:
        // This record names its own app id, which is used in place of the one it was filed under.
        if (auto* st = dynamic_cast<const SorvTlv_0x11d*>(record.get()))
          keepListed("ST", st->dwAppid, std::vector<uint8_t>(st->acSigKey.begin(), st->acSigKey.end()),
                     st->acSig.vector(), 0x400);
        return true;
      case 0x125:
        if (auto* open = dynamic_cast<const SorvTlv_0x125*>(record.get()))
          keepListed("OPENKEY", appid, open->openId, open->acSigBuff, 0x4000);
        return true;
      case 0x132:
        if (auto* token = dynamic_cast<const SorvTlv_0x132*>(record.get()))
          keepListed("ACCESSTOKEN", appid, token->openId, token->accessToken, 0x8000);
        return true;
      case 0x135:
        if (buffer) keepDeviceSig(appid, *buffer);
        return true;
      case 0x16c:
        if (auto* domains = dynamic_cast<const SorvTlv_0x16c*>(record.get())) keepDomainKeys(*domains, appid);
        return true;
      case 0x16d:
        if (buffer) keepWebKey("SUPER_SKEY", appid, *buffer);
        return true;
      case 0x403:
        if (buffer && sorvelPlatformInfo->setSaveRandSeedToConfig(*buffer, process_.pkgHeadUin()) == 0)
          SORV_LOG(1, "random seed not stored");
        return true;
      default: return false;
    }
  }

  // A ticket is found by app id and name, so the second record of a pair updates the ticket the
  // first one made. For one app id, 0x10a makes "TGT" and sets sig; 0x10d then finds it and sets
  // sigKey, leaving sig alone.
  void takeByRule(const TicketRule& rule, uint32_t appid, const std::vector<uint8_t>& buffer) {
    auto sig = store_.sigByAppid(appid, rule.name);
    if (!sig) {
      sig = std::make_shared<MemSig>();
      sig->sigName = rule.name;
      sig->sigDesc = rule.name;
      sig->dwAppid = appid;
      store_.setSig(sig);
    }
    if (rule.store == Store::Key) {
      sig->sigKey = buffer;
    } else {
      sig->sig = buffer;
    }
    sig->dwSigTime = now_;
    // The priority belongs to the TGT's app id, so it is written only with the 0x10a bytes and
    // only if the reply brought a 0x11f record.
    if (rule.tag == 0x10a && priority_) store_.setPriority(priority_->dwPriority, priority_->dwExchangeTime, appid);
    // The SKEY is kept twice: under its app id as a ticket, and under the name "SKEY" among the
    // web keys.
    if (rule.tag == 0x120) keepWebKey("SKEY", appid, buffer);
    if (rule.listed) note(sig, rule.type, true);
  }

  // With `once` set, a type is listed for the first app id that brings it. If 0x102 arrives for
  // two app ids, both tickets are stored but only the first walked is listed. Without it, each
  // ticket is listed.
  void note(const std::shared_ptr<MemSig>& sig, uint32_t type, bool once) {
    if (!list_) return;
    if (once) {
      if (std::find(listedTypes_.begin(), listedTypes_.end(), type) != listedTypes_.end()) return;
      listedTypes_.push_back(type);
    }
    list_->push_back(sig);
  }

  // A ticket kept under the account and listed for the caller.
  void keepListed(const char* name, uint32_t appid, std::vector<uint8_t> key, std::vector<uint8_t> bytes,
                  uint32_t type) {
    // A new object each time, never an update of an earlier one, so OPENKEY records for two app
    // ids give two list entries.
    auto sig = std::make_shared<MemSig>();
    sig->sigName = name;
    sig->dwAppid = appid;
    sig->sigKey = std::move(key);
    sig->sig = std::move(bytes);
    store_.setSig(sig);
    note(sig, type, false);
  }

  // A web key by its domain name: made on first sight, its bytes and time replaced after.
  void keepWebKey(const char* domain, uint32_t appid, const std::vector<uint8_t>& bytes) {
    // The lookup goes by domain alone. A later key for the same domain therefore keeps the app id
    // of the one that came first.
    auto sig = store_.skeySigByDomain(domain);
    if (!sig) {
      sig = std::make_shared<MemSig>();
      sig->sigName = domain;
      sig->sigDesc = domain;
      sig->dwAppid = appid;
      store_.setSKeySig(sig);
    }
    sig->sig = bytes;
    sig->dwSigTime = now_;
  }

  void keepDomainKeys(const SorvTlv_0x16c& domains, uint32_t appid) {
    // Unlike keepWebKey, this does not look for an earlier key: each domain gets a new object with
    // the current app id.
    for (const auto& [domain, bytes] : domains.pskeyDic) {
      auto sig = std::make_shared<MemSig>();
      sig->sigName = domain;
      sig->sigDesc = domain;
      sig->dwSigTime = now_;
      sig->dwAppid = appid;
      sig->sig = bytes;
      store_.setSKeySig(sig);
    }
  }

  // Static because the device ticket belongs to the machine: it goes to the platform info and
  // touches neither the account's store nor the list.
  static void keepDeviceSig(uint32_t appid, const std::vector<uint8_t>& bytes) {
    auto sig = std::make_shared<MemSig>();
    sig->sigName = "DEV";
    sig->dwAppid = appid;
    sig->sig = bytes;
    sorvelPlatformInfo->setDeviceSig(sig);
  }

  UserLoginProcess& process_;
  MemUserAppidSig& store_;
  std::vector<std::shared_ptr<MemSig>>* list_;
  const uint32_t now_;
  const std::shared_ptr<SorvTlv_0x11f> priority_;
  std::vector<uint32_t> listedTypes_;
};

}  // namespace

void SorvSdk::walkResultRecords(UserLoginProcess& process, MemUserAppidSig& store,
                                std::vector<std::shared_ptr<MemSig>>* list, bool tgtgtOnly) {
  ResultWalk walk(process, store, list);
  // The walk goes by tag text, then app id text (the engine's ordered maps).
  for (const auto& [tagText, byAppid] : process.reslutSigTlvList()) {
    // Text order is not number order: "100" is walked before "16". This decides which app id's
    // ticket is listed when a type is listed only once.
    for (const auto& [appidText, record] : byAppid) {
      if (!record) continue;
      // With tgtgtOnly the store and the list stay untouched, since the sign-in keys go only to
      // the process.
      if (tgtgtOnly && !ResultWalk::isSignInKey(record->wTlvT)) continue;
      walk.take(record, leadingNumber(appidText));
    }
  }
}

void SorvSdk::fillUserInfo(UserLoginProcess& process, MemUserAppidSig& store) {
  auto info = store.userInfo();
  const uint32_t uin = process.pkgHeadUin();
  info->setDwUserUin(uin);
  // An absent or empty name falls back to the number as text, so the main account is never left
  // blank. The name map is written only for a real name.
  auto name = recordOf<SorvTlv_0x118>(process, 0x118);
  if (name && name->sName && !name->sName->empty()) {
    info->setSUserMainAccount(*name->sName);
    if (!sorvelPlatformInfo->setNameToConfig(*name->sName, uin)) SORV_LOG(1, "name map write failed");
  } else {
    info->setSUserMainAccount(std::to_string(uin));
  }
  // The profile and face records are optional; without them the user info keeps the values it had.
  if (auto profile = recordOf<SorvTlv_0x11a>(process, 0x11a)) {
    info->setCAge(profile->cAge);
    info->setWFaceId(profile->wFaceId);
    info->setSNickName(profile->sNickName);
    info->setCGender(profile->cGender);
  }
  if (auto face = recordOf<SorvTlv_0x167>(process, 0x167)) info->setSFaceUrl(face->sImgUrl);
  if (auto ksid = process.basicTlvByTag(0x108)) {
    if (const auto* bytes = bufferOf(ksid); bytes && sorvelPlatformInfo->setKsidToKeyChain(*bytes) == 0)
      SORV_LOG(1, "ksid not stored");
  }
}

// Returns the enciphered password ticket, or nothing if the process has no ticket or the encoding
// fails.
std::optional<SorvSdk::Bytes> SorvSdk::encodePasswordTicket(UserLoginProcess& process, MemUserAppidSig& store,
                                                            uint32_t uin) {
  auto tgtgt = process.tmpTGTGT();
  if (!tgtgt) return std::nullopt;
  const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
  const auto noPic = process.tmpNoPicSig();
  // The same ticket again keeps the stored blob: enciphering it anew would change the config's bytes
  // (fresh padding) and cost the sign-in a commit for nothing.
  if (auto stored = sorvelPlatformInfo->pwdSigUser(uin)) {
    // The stored blob is deciphered into `held` and compared field by field, as two encipherings
    // of one ticket differ in their bytes. A missing no-picture ticket counts as equal to an empty
    // one. If one field differs, or deciphering fails, a new blob is made below.
    MemSig held;
    if (store.decodeUserPwdSigData(*stored, tgtgt->dwAppid, std::span<const uint8_t>(key), held) == 0 &&
        held.sig == tgtgt->sig && held.sigKey == tgtgt->sigKey && held.sigName == tgtgt->sigName &&
        held.dwAppid == tgtgt->dwAppid &&
        sorvelPlatformInfo->noPicSigUser(uin).value_or(Bytes{}) == noPic.value_or(Bytes{})) {
      return stored;
    }
  }
  Bytes out;
  out.reserve(1000);
  if (!store.encodeUserPwdSig(*tgtgt, std::span<const uint8_t>(key), out)) {
    SORV_LOG(1, "password ticket not encoded");
    return std::nullopt;
  }
  // A failed write is only logged: the caller still gets the blob and can hand it on, though it is
  // not in the config.
  if (sorvelPlatformInfo->setSavePwdSigToConfig(out, noPic ? *noPic : Bytes{}, uin) == 0)
    SORV_LOG(1, "password ticket not stored");
  return out;
}

}  // namespace sorvel
