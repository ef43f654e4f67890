/*
 * Keeps sigs in a two-level map and turns that tree into an archive and back. MemAppidSigManager
 * finds a MemAppidSig by text key, and that entry's MemSigManager finds the MemSig by its sigName.
 * The outer key is a decimal app id, or one of two fixed keys that gather the open and SKey sigs
 * of different apps in one entry each. Archiving walks the same levels, each object writing its
 * own fields and reading them back under the same key strings. These methods take no lock, so
 * callers sharing a manager between threads must order their calls.
 */
#include "login/core/MemSig.h"

#include <chrono>
#include <limits>

#include "login/core/SorvLog.h"
#include "platform/dispatch/Clock.h"

namespace sorvel {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// A stored number that does not fit 32 bits means a damaged archive: the object is dropped.
std::optional<uint32_t> u32Of(platform::KeyedUnarchiver& coder, std::string_view key) {
  const int64_t v = coder.decodeInt64(key);
  if (v < 0 || static_cast<uint64_t>(v) > kU32Max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

uint32_t saturatedSum(uint32_t a, uint32_t b) {
  // Widening the first operand makes the addition 64-bit, so it cannot wrap: 4294967290 + 10 gives
  // 4294967300, which is returned as 4294967295.
  const uint64_t sum = uint64_t{a} + b;
  return sum > kU32Max ? static_cast<uint32_t>(kU32Max) : static_cast<uint32_t>(sum);
}

// Reads a dictionary of archived objects of class T; entries of another kind are left out.
template <class T>
bool decodeDictionary(platform::KeyedUnarchiver& coder, std::string_view key,
                      std::map<std::string, std::shared_ptr<T>, std::less<>>& out) {
  auto o = coder.decodeObject(key);
  // A missing key is no failure: `out` stays as it was and the caller's decode succeeds.
  if (!o) return true;
  const auto* d = o->dictionary();
  if (!d) return !o->object() && !o->value() && !o->array() && !o->isNull();  // "$null": absent
  for (const auto& [name, value] : *d) {
    // The cast gives null for an object of another class and for an entry without an object, so no
    // null pointer enters the map from an archive.
    if (auto object = std::dynamic_pointer_cast<T>(value.object())) out.insert_or_assign(name, std::move(object));
  }
  return true;
}

// Null entries are left out.
template <class T>
platform::ArchivedObject::Dictionary encodeDictionary(
    const std::map<std::string, std::shared_ptr<T>, std::less<>>& in) {
  platform::ArchivedObject::Dictionary d;
  for (const auto& [name, value] : in) {
    if (value) d.emplace(name, platform::ArchivedObject(value));
  }
  return d;
}

}  // namespace

// Wall time held to 32 bits: a clock set before 1970 reads as 0, and one past the range stays at
// the largest value instead of wrapping to a small one.
uint32_t SorvNowSeconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count();
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) > kU32Max ? static_cast<uint32_t>(kU32Max) : static_cast<uint32_t>(seconds);
}

std::string SorvAppidKey(uint32_t appid) { return std::to_string(appid); }

// The strict inverse of SorvAppidKey: leading zeros are refused, so "7" is read and "07" is not,
// and each app id has just one key. Ten digits at most keep the sum far inside 64 bits; the range
// check then accepts "4294967295" and refuses "4294967296".
std::optional<uint32_t> SorvAppidOfKey(std::string_view key) {
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > kU32Max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// ---- MemSig ----

std::string MemSig::description() const {
  // The strings made by SorvRedacted live until the full call ends, so their c_str() pointers are
  // still valid while SorvFormat reads them. Both sig and sigKey pass through it, which keeps
  // their plain values out of printSig's lines.
  return SorvFormat("appid:%u name:%s desc:%s sig:%s key:%s sigTime:%u validTime:%u", dwAppid,
                    sigName ? sigName->c_str() : "(null)", sigDesc ? sigDesc->c_str() : "(null)",
                    sig ? SorvRedacted(*sig).c_str() : "(null)", sigKey ? SorvRedacted(*sigKey).c_str() : "(null)",
                    dwSigTime, dwValidTime);
}

void MemSig::encodeWithCoder(platform::KeyedArchiver& coder) const {
  if (sig) coder.encodeObject(*sig, "sig");
  if (sigKey) coder.encodeObject(*sigKey, "sigKey");
  if (sigName) coder.encodeObject(*sigName, "sigName");
  coder.encodeInt(dwAppid, "dwAppid");
  coder.encodeInt(dwSigTime, "dwSigTime");
  coder.encodeInt(dwValidTime, "dwValidTime");
  if (sigDesc) coder.encodeObject(*sigDesc, "sigDesc");
}

bool MemSig::initWithCoder(platform::KeyedUnarchiver& coder) {
  const auto appid = u32Of(coder, "dwAppid");
  const auto sigTime = u32Of(coder, "dwSigTime");
  const auto validTime = u32Of(coder, "dwValidTime");
  // All three numbers are checked before the first member is set, so a refused archive leaves the
  // object unchanged.
  if (!appid || !sigTime || !validTime) return false;
  sig = coder.decodeData("sig");
  sigKey = coder.decodeData("sigKey");
  sigName = coder.decodeString("sigName");
  dwAppid = *appid;
  // A key the archive lacks leaves the field at its present value; dwAppid above is assigned
  // either way.
  if (coder.containsValue("dwSigTime")) dwSigTime = *sigTime;
  if (coder.containsValue("dwValidTime")) dwValidTime = *validTime;
  if (coder.containsValue("sigDesc")) sigDesc = coder.decodeString("sigDesc");
  return true;
}

// ---- MemSigManager ----

void MemSigManager::addSig(std::shared_ptr<MemSig> sig) {
  // A sig without a name has no key to be stored under and is dropped. One with a name already
  // present replaces the earlier sig.
  if (!sig || !sig->sigName) return;
  const std::string name = *sig->sigName;
  sigDict.insert_or_assign(name, std::move(sig));
}

std::shared_ptr<MemSig> MemSigManager::sigByName(std::string_view name) const {
  auto it = sigDict.find(name);
  return it == sigDict.end() ? nullptr : it->second;
}

void MemSigManager::printSig() const {
  for (const auto& [name, sig] : sigDict) SORV_LOG(4, "%s", sig->description().c_str());
}

void MemSigManager::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(encodeDictionary(sigDict), "sigDict");
}

bool MemSigManager::initWithCoder(platform::KeyedUnarchiver& coder) {
  return decodeDictionary(coder, "sigDict", sigDict);
}

// ---- MemAppidSig ----

void MemAppidSig::addAppidSig(std::shared_ptr<MemSig> sig) { memSigManager->addSig(std::move(sig)); }

std::shared_ptr<MemSig> MemAppidSig::appidSigByName(std::string_view name) const {
  return memSigManager->sigByName(name);
}

void MemAppidSig::printAppidSig() const {
  SORV_LOG(4, "appid:%u priority:%u time:%u expTime:%u", dwAppid, dwPriority, dwTime, dwExpTime);
  memSigManager->printSig();
}

void MemAppidSig::encodeWithCoder(platform::KeyedArchiver& coder) const {
  if (memSigManager) coder.encodeObject(platform::ArchivedObject(memSigManager), "memSigManager");
  coder.encodeInt(dwAppid, "dwAppid");
  coder.encodeInt(dwPriority, "dwPriority");
  coder.encodeInt(dwTime, "dwTime");
  coder.encodeInt(dwExpTime, "dwExpTime");
}

bool MemAppidSig::initWithCoder(platform::KeyedUnarchiver& coder) {
  const auto appid = u32Of(coder, "dwAppid");
  const auto priority = u32Of(coder, "dwPriority");
  const auto time = u32Of(coder, "dwTime");
  const auto expTime = u32Of(coder, "dwExpTime");
  if (!appid || !priority || !time || !expTime) return false;
  dwAppid = *appid;
  dwPriority = *priority;
  dwTime = *time;
  dwExpTime = *expTime;
  auto manager = coder.decodeObjectOfClass<MemSigManager>("memSigManager");
  // addAppidSig, appidSigByName and printAppidSig use memSigManager without a null check, so an
  // archive that yields none gets an empty manager.
  memSigManager = manager ? std::move(manager) : std::make_shared<MemSigManager>();
  return true;
}

// ---- MemAppidSigManager ----

std::shared_ptr<MemAppidSig> MemAppidSigManager::entry(std::string_view key) const {
  auto it = appidSigDic.find(key);
  return it == appidSigDic.end() ? nullptr : it->second;
}

MemAppidSig& MemAppidSigManager::entryMade(const std::string& key, uint32_t appid) {
  // The index operator adds a null pointer for a new key, so one test covers both a new entry and
  // a null one. An existing entry keeps its own app id, and `appid` is then ignored.
  auto& slot = appidSigDic[key];
  if (!slot) slot = std::make_shared<MemAppidSig>(appid);
  return *slot;
}

void MemAppidSigManager::setMemSig(std::shared_ptr<MemSig> sig) {
  if (!sig) return;
  // The object expression is evaluated before the argument (a C++17 rule), so sig->dwAppid is read
  // before `sig` is moved from.
  entryMade(SorvAppidKey(sig->dwAppid), sig->dwAppid).addAppidSig(std::move(sig));
}

std::shared_ptr<MemSig> MemAppidSigManager::memSigByAppid(uint32_t appid, std::string_view name) const {
  auto e = entry(SorvAppidKey(appid));
  return e ? e->appidSigByName(name) : nullptr;
}

// Open sigs of all apps share one entry, told apart by sigName alone. openSigByAppid looks for the
// decimal app id, so the caller must have set sigName to it: "16" for app id 16. The entry itself
// is made with the app id of the first sig stored.
void MemAppidSigManager::setOpenSig(std::shared_ptr<MemSig> sig) {
  if (!sig) return;
  entryMade(std::string(kSorvOpenSigKey), sig->dwAppid).addAppidSig(std::move(sig));
}

std::shared_ptr<MemSig> MemAppidSigManager::openSigByAppid(uint32_t appid) const {
  auto e = entry(kSorvOpenSigKey);
  return e ? e->appidSigByName(SorvAppidKey(appid)) : nullptr;
}

// Works as setOpenSig does, except that skeySigByDomain searches by domain, so sigName has to hold
// the domain.
void MemAppidSigManager::setSKeySig(std::shared_ptr<MemSig> sig) {
  if (!sig) return;
  entryMade(std::string(kSorvSKeySigKey), sig->dwAppid).addAppidSig(std::move(sig));
}

std::shared_ptr<MemSig> MemAppidSigManager::skeySigByDomain(std::string_view domain) const {
  auto e = entry(kSorvSKeySigKey);
  return e ? e->appidSigByName(domain) : nullptr;
}

// Drops the app's entry with its sigs, times and priority; sigs stored through setOpenSig or
// setSKeySig stay.
void MemAppidSigManager::removeMemSigByAppid(uint32_t appid) {
  auto it = appidSigDic.find(SorvAppidKey(appid));
  if (it != appidSigDic.end()) appidSigDic.erase(it);
}

// `time` is a lifetime in seconds counted from now, not a point in time. An unknown app id is
// ignored, so setMemSig has to come first.
void MemAppidSigManager::setMemPriority(uint32_t priority, uint32_t time, uint32_t appid) {
  auto e = entry(SorvAppidKey(appid));
  if (!e) return;
  e->dwTime = SorvNowSeconds();
  e->dwExpTime = time;
  e->dwPriority = priority;
}

uint32_t MemAppidSigManager::expireTimeByAppid(uint32_t appid, uint32_t appExpTime) const {
  auto e = entry(SorvAppidKey(appid));
  const uint32_t t = e ? e->dwTime : 0;
  const uint32_t lifetime = e ? e->dwExpTime : 0;
  // A nonzero appExpTime can only shorten the stored lifetime. With dwTime 1000 and dwExpTime 500,
  // an appExpTime of 200 gives 1200, while 0 or 900 gives 1500. An unknown app id gives 0.
  return saturatedSum(t, appExpTime != 0 && appExpTime < lifetime ? appExpTime : lifetime);
}

uint32_t MemAppidSigManager::sigTimeByAppid(uint32_t appid) const {
  auto e = entry(SorvAppidKey(appid));
  return e ? e->dwTime : 0;
}

uint32_t MemAppidSigManager::topPriorityAppid() const {
  // Keys that are no app id ("OPEN", "SKEY") are skipped: read as 0 they would hide the app ids
  // walked before them, and 0 means "none".
  uint32_t chosen = 0;
  uint32_t best = 0;
  for (const auto& [key, e] : appidSigDic) {
    const auto appid = SorvAppidOfKey(key);
    if (!appid || *appid == 0 || !e) continue;
    // The lowest dwPriority wins, and the smaller app id wins a tie. The tie needs its own test
    // because the map is ordered by text, where "10" comes before "9". While `chosen` is 0 no
    // candidate has been taken and `best` means nothing yet.
    if (chosen == 0 || e->dwPriority < best || (e->dwPriority == best && *appid < chosen)) {
      chosen = *appid;
      best = e->dwPriority;
    }
  }
  return chosen;
}

void MemAppidSigManager::printAppidSigAll() const {
  for (const auto& [key, e] : appidSigDic) {
    SORV_LOG(4, "key:%s", key.c_str());
    if (e) e->printAppidSig();
  }
}

void MemAppidSigManager::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(encodeDictionary(appidSigDic), "appidSigDic");
}

bool MemAppidSigManager::initWithCoder(platform::KeyedUnarchiver& coder) {
  // Entries are restored under their stored keys, without comparing a key to the dwAppid inside
  // its entry.
  return decodeDictionary(coder, "appidSigDic", appidSigDic);
}

}  // namespace sorvel
