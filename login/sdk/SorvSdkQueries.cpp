// Questions answered from the stored tickets.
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
#include "login/transport/RemortServerList.h"

namespace sorvel {

using namespace sdk_detail;

namespace {

// Ties one bit of a request bitmap to the name a ticket is stored under and to its record tag.
struct SigBit {
  uint32_t bit;
  const char* name;
  uint16_t tag;
};
// The bits are unique but the other columns are not: "ST" stands under 0x80 and 0x400, and tag
// 0x121 under 0x2000 and 0x4000. Look up by bit only, since a search by name or tag would be
// ambiguous.
constexpr SigBit kSigBits[] = {
    {0x1, "A4", 0x101},
    {0x2, "A5", 0x10B},
    {0x4, "MINIA2", 0x115},
    {0x10, "A8", 0x102},
    {0x20, "ST_WEB", 0x103},
    {0x40, "TGT", 0x10A},
    {0x80, "ST", 0x114},
    {0x200, "LSKEY", 0x11C},
    {0x400, "ST", 0x114},
    {0x1000, "SKEY", 0x120},
    {0x2000, "SIG64", 0x121},
    {0x4000, "OPENKEY", 0x121},
    {0x8000, "ACCESSTOKEN", 0x132},
    {0x10000, "ST_NEW", 0x133},
    {0x20000, "VKEY", 0x136},
    {0x40000, "D2", 0x143},
    {0x80000, "SID", 0x164},
    {0x200000, "AQSIG", 0x171},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ticket queries

platform::PlistValue::Dictionary SorvSdk::sdkNameDictionary() const { return sorvelPlatformInfo->nameDictionary(); }

const SorvelPlatformInfo::SigDictionary& SorvSdk::sdkSigDictionary() const {
  return sorvelPlatformInfo->sigDictionary();
}

// The local clock in seconds, shifted by the stored time difference. With a local time of 1000 and
// a difference of -5 the result is 995.
uint32_t SorvSdk::serverTime() const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<uint32_t>(now + sorvelPlatformInfo->dwDiffTime());
}

uint32_t SorvSdk::sdkVerForApp() const { return sorvelPlatformInfo->dwMyVer(); }
uint32_t SorvSdk::sdkPubNoForApp() const { return sorvelPlatformInfo->dwMyPubNo(); }
uint32_t SorvSdk::sdkClientTypeForApp() const { return sorvelPlatformInfo->dwMyClientType(); }
std::shared_ptr<RemortServerList> SorvSdk::sdkServerInfo() const { return RemortServerList::shared(); }

// True only if the account's number is known and a non-empty password ticket is stored for it.
// Whether the ticket still decodes is not tested.
bool SorvSdk::hasRememberPwdSig(const std::string& account) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return false;
  auto blob = sorvelPlatformInfo->pwdSigUser(leadingNumber(*number));
  return blob && !blob->empty();
}

// An account without a known number has nothing to look up and is passed over silently; a failed
// clear is only logged.
void SorvSdk::clearRememberPwdSig(const std::string& account) {
  const auto number = numberTextOf(trim(account));
  if (!number) return;
  if (!sorvelPlatformInfo->clearPwdSigUser(leadingNumber(*number))) SORV_LOG(1, "password ticket clear failed");
}

// Expects exactly one bit. A combined value such as 0x3 equals no row and gives an empty result.
std::optional<std::string> SorvSdk::sigTypeToName(uint32_t sigType) {
  for (const auto& b : kSigBits)
    if (b.bit == sigType) return std::string(b.name);
  return std::nullopt;
}

// Matches like sigTypeToName, with 0 standing for no match.
uint16_t SorvSdk::sigTypeToTlvT(uint32_t sigType) {
  for (const auto& b : kSigBits)
    if (b.bit == sigType) return b.tag;
  return 0;
}

// Fixes the order in which userSigArray returns tickets, which is not numeric: 0x8000 comes before
// 0x4000, and 0x40 is last. Each bit here must have a row in kSigBits, because userSigArray
// dereferences the name without a test. Bit 0x400 is absent, so a request for it adds nothing.
const std::vector<uint32_t>& SorvSdk::sigWalkOrder() {
  static const std::vector<uint32_t> order = {0x1,     0x2,     0x4,      0x10,    0x20,   0x80,
                                              0x200,   0x1000,  0x2000,   0x8000,  0x4000, 0x20000,
                                              0x40000, 0x80000, 0x200000, 0x10000, 0x40};
  return order;
}

// Collects each requested ticket, and one that is missing fails the whole call. For bitmap 0xC0
// the ST comes first and the TGT second. Tickets are appended as they are found, so after a false
// result out may already hold some of them.
bool SorvSdk::userSigArray(std::vector<std::shared_ptr<MemSig>>& out, const std::string& account, uint32_t appid,
                           uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t expireTime) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return false;
  auto store = storeOf(*number);
  if (!store) {
    SORV_LOG(3, "userSig is nil");
    return false;
  }
  // An expireTime of -1 turns the expiry test off.
  if (expireTime != -1 && store->hasExpireByAppid(appid, static_cast<uint32_t>(expireTime))) {
    SORV_LOG(3, "sig time out...");
    return false;
  }
  for (uint32_t bit : sigWalkOrder()) {
    if (!(bitmap & bit)) continue;
    auto sig = store->sigByAppid(appid, *sigTypeToName(bit));
    if (!sig) return false;
    out.push_back(sig);
  }
  // The other apps contribute only their ST, so their list matters only when bit 0x80 was
  // requested. Without that bit a null list is no error.
  if (otherNum == 0 || !(bitmap & 0x80)) return true;
  if (!otherList) return false;
  for (uint32_t i = 0; i < otherNum; ++i) {
    auto sig = store->sigByAppid(otherList[i], "ST");
    if (!sig) return false;
    out.push_back(sig);
  }
  return true;
}

// Unlike userSigArray, this skips apps without an open ticket. True therefore means that the
// account's store was found, even if nothing was added.
bool SorvSdk::userOpenSigArray(std::vector<std::shared_ptr<MemSig>>& out, const std::string& account, uint32_t num,
                               const uint32_t* list) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return false;
  auto store = storeOf(*number);
  if (!store) return false;
  if (num == 0 || !list) return true;
  for (uint32_t i = 0; i < num; ++i)
    if (auto sig = store->openSigByAppid(list[i])) out.push_back(sig);
  return true;
}

// The SUPER_SKEY ticket, when stored, goes ahead of those for the given domains. Missing ones are
// skipped, so the results cannot be matched to the domains by position.
bool SorvSdk::userSKeySigArray(std::vector<std::shared_ptr<MemSig>>& out, const std::string& account,
                               const std::vector<std::string>& domains) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return false;
  auto store = storeOf(*number);
  if (!store) return false;
  if (auto sig = store->skeySigByDomain("SUPER_SKEY")) out.push_back(sig);
  for (const auto& d : domains)
    if (auto sig = store->skeySigByDomain(d)) out.push_back(sig);
  return true;
}

// tmpProcess_ does not keep the process alive, so it is locked for the read. Zero is also the
// answer when the process is gone or none was set.
uint8_t SorvSdk::serverReplyErrorCode() const {
  auto process = tmpProcess_.lock();
  return process ? process->sorvProtocol()->cReplyCode() : 0;
}

// Reads the same process as serverReplyErrorCode and falls back to 0 in the same way.
int32_t SorvSdk::serverReplyErrorActionType() const {
  auto process = tmpProcess_.lock();
  return process ? process->sorvProtocol()->replyCodeActionType() : 0;
}

}  // namespace sorvel
