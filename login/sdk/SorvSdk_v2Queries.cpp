// Queries and settings of the public interface (none touches a request context).
#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk_v2Detail.h"

namespace sorvel {

using namespace sdk_v2_detail;

// Answers false in two cases: a "TGT" ticket for the app id is in memory and has not expired, or
// the stored password signature decodes and a non-empty no-picture signature exists beside it.
// Everything else, including a block that does not run, leaves the initial true, so doubt leads to
// asking for the password.
bool SorvSdk_v2::isNeedLoginWithPasswd_v2(const std::string& account, uint32_t appid) {
  // An empty account is answered here, without a trip to the run queue.
  if (account.empty()) return true;
  const std::string trimmed = SorvSdk::trim(account);
  bool needed = true;
  onRunQueue([&] {
    // Without a number no store is looked up, so the chain below ends in its first branch and the
    // later test on number returns.
    const auto number = sdk_->numberTextOf(trimmed);
    auto store = number ? sdk_->storeOf(*number) : nullptr;
    if (sdk_->isNameAccount(trimmed) && number) SORV_LOG(3, "Find name account in Mem for %s", trimmed.c_str());
    if (!store) {
      SORV_LOG(3, "CAN NOT Sig in Mem for Appid %u %s", appid, trimmed.c_str());
    } else if (!store->sigByAppid(appid, "TGT")) {
      SORV_LOG(3, "CAN NOT Sig in Mem for Appid %u %s", appid, trimmed.c_str());
    } else if (store->hasExpireBySigType(0x10A, appid)) {
      SORV_LOG(3, "Sig in Mem for Appid %u is INVAILED", appid);
    } else {
      SORV_LOG(3, "Find Sig in Mem for Appid %u", appid);
      needed = false;
    }
    // Only a known number without a usable ticket goes on to the stored signature; a ticket found
    // above has already settled the answer.
    if (!needed || !number) return;
    // No store for a known number: nothing to decode with, a password is needed.
    if (!store) return;
    const uint32_t uin = store->userUin();
    const auto blob = sorvelPlatformInfo->pwdSigUser(uin);
    // Missing and empty blobs are treated alike: nothing to decode, so a password stays needed.
    if (!blob || blob->empty()) return;
    // Scratch output. Only the sign of the decode result counts here, and the decoded signature is
    // dropped when the block ends.
    MemSig decoded;
    const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
    if (store->decodeUserPwdSigData(*blob, appid, std::span<const uint8_t>(key), decoded) < 0) {
      SORV_LOG(1, "decode ERROR");
      return;
    }
    // The second condition: a blob that decodes is not enough by itself. With an absent or empty
    // no-picture signature, needed stays true.
    if (auto noPic = sorvelPlatformInfo->noPicSigUser(uin); noPic && !noPic->empty()) needed = false;
  });
  return needed;
}

// Starts from false, so an unknown number, an unknown type, a missing ticket or an expired one all
// give false. Unlike isNeedLoginWithPasswd_v2 it looks only at memory and does not fall back on
// the stored password signature.
bool SorvSdk_v2::checkLocalSigValid_v2(const std::string& account, uint32_t sigAppid, uint32_t sigType) {
  const std::string trimmed = SorvSdk::trim(account);
  bool valid = false;
  onRunQueue([&] {
    const auto number = sdk_->numberTextOf(trimmed);
    auto store = number ? sdk_->storeOf(*number) : nullptr;
    // The same sigType is used in two forms: its name finds the ticket, and its sigTypeToTlvT
    // value is what the expiry test takes.
    const auto name = SorvSdk::sigTypeToName(sigType);
    // The order matters: name is dereferenced only once it is known to hold a value, and store
    // only once it is known not to be null.
    if (!store || !name || !store->sigByAppid(sigAppid, *name)) {
      SORV_LOG(3, "CAN NOT Find Sig %s in Mem for Appid %u %s", name.value_or("?").c_str(), sigAppid, trimmed.c_str());
      return;
    }
    if (store->hasExpireBySigType(SorvSdk::sigTypeToTlvT(sigType), sigAppid)) {
      SORV_LOG(3, "Sig %s in Mem for Appid %u is INVAILED", name->c_str(), sigAppid);
      return;
    }
    SORV_LOG(3, "Find Sig in Mem for Appid %u", sigAppid);
    valid = true;
  });
  return valid;
}

// Empty when userSigBuff gives nothing and also when the block does not run; the caller cannot
// tell these apart.
std::optional<SorvSdk_v2::Bytes> SorvSdk_v2::getJumpLoginBuff_v2(const std::string& account, uint32_t appid) {
  std::optional<Bytes> out;
  onRunQueue([&] { out = sdk_->userSigBuff(SorvSdk::trim(account), appid); });
  return out;
}

// Goes further than switchUser_v2: the remembered password signature is dropped as well as the
// login data.
bool SorvSdk_v2::clearUserLoginData_v2(const std::string& account) {
  bool done = false;
  onRunQueue([&] {
    const std::string trimmed = SorvSdk::trim(account);
    sdk_->clearRememberPwdSig(trimmed);
    // Only this call decides the result; the clearing of the password signature before it does not
    // report back.
    done = sdk_->clearUserLoginData(trimmed);
  });
  return done;
}

// Clears the login data but leaves the remembered password signature alone, so hasPasswordSig_v2
// is not affected by this method's own steps.
bool SorvSdk_v2::switchUser_v2(const std::string& account) {
  bool done = false;
  onRunQueue([&] { done = sdk_->clearUserLoginData(SorvSdk::trim(account)); });
  return done;
}

// Read the flag by its use, not by the "NoPwd" in the config calls: SetUserHasPasswd stores 1, and
// any value other than 0 means a password is set. The initial 1 makes true the answer when the
// block does not run. The account is passed untrimmed, here and in the setter.
bool SorvSdk_v2::IsUserSetPasswd(const std::string& account) {
  uint32_t flag = 1;
  onRunQueue([&] { flag = sorvelPlatformInfo->getNoPwdFlagForUser(account); });
  SORV_LOG(4, "Account=%s, Flag=%u", account.c_str(), flag);
  return flag != 0;
}

void SorvSdk_v2::SetUserHasPasswd(const std::string& account) {
  SORV_LOG(4, "SetUserHasPasswd Account=%s, Flag=1", account.c_str());
  SetUserPasswdTest(account, 1);
}

// Stores any flag value, 0 included, which IsUserSetPasswd reads as no password. A failed write is
// only logged; the caller gets no sign of it.
void SorvSdk_v2::SetUserPasswdTest(const std::string& account, uint32_t flag) {
  onRunQueue([&] {
    if (!sorvelPlatformInfo->setNoPwdFlagToConfig(flag, account)) SORV_LOG(1, "no-password flag not stored");
  });
}

void SorvSdk_v2::setCanWebVerify(uint8_t can) {
  onRunQueue([&] { sorvelPlatformInfo->setCCanWebVerify(can); });
}

// ---------------------------------------------------------------------------------------------
// Queries and settings

bool SorvSdk_v2::hasPasswordSig_v2(const std::string& account) {
  bool has = false;
  onRunQueue([&] { has = sdk_->hasRememberPwdSig(SorvSdk::trim(account)); });
  return has;
}

void SorvSdk_v2::clearPasswordSig_v2(const std::string& account) {
  onRunQueue([&] { sdk_->clearRememberPwdSig(SorvSdk::trim(account)); });
}

// The value is copied out on the run queue, so the caller holds its own string and later changes
// to the platform info do not reach it.
std::optional<std::string> SorvSdk_v2::lastLoginUser() {
  std::optional<std::string> last;
  onRunQueue([&] { last = sorvelPlatformInfo->lastLoginUserAccount(); });
  return last;
}

std::vector<std::shared_ptr<MemSig>> SorvSdk_v2::getMemUserSig_v2(const std::string& account, uint32_t appid,
                                                                  uint32_t bitmap) {
  return getMemUserSig_v2(account, appid, bitmap, 0, nullptr);
}

// The result of userSigArray only decides whether the log line is written; out is returned either
// way, so callers should look at the vector itself. Its elements are shared pointers, so the
// ticket objects are shared with whoever else holds them.
std::vector<std::shared_ptr<MemSig>> SorvSdk_v2::getMemUserSig_v2(const std::string& account, uint32_t appid,
                                                                  uint32_t bitmap, uint32_t otherNum,
                                                                  const uint32_t* otherList) {
  std::vector<std::shared_ptr<MemSig>> out;
  // A starting capacity, not a limit.
  out.reserve(5);
  onRunQueue([&] {
    if (sdk_->userSigArray(out, SorvSdk::trim(account), appid, bitmap, otherNum, otherList, -1))
      SORV_LOG(3, "has sig in mem, and return directly");
  });
  return out;
}

std::vector<std::shared_ptr<MemSig>> SorvSdk_v2::getMemOpenSig_v2(const std::string& account, uint32_t num,
                                                                  const uint32_t* list) {
  std::vector<std::shared_ptr<MemSig>> out;
  out.reserve(5);
  onRunQueue([&] {
    if (sdk_->userOpenSigArray(out, SorvSdk::trim(account), num, list))
      SORV_LOG(3, "has sig in mem, and return directly");
  });
  return out;
}

// Follows the same pattern as the two queries above, but selects by domain name instead of by app
// id.
std::vector<std::shared_ptr<MemSig>> SorvSdk_v2::getMemSKeySig_v2(const std::string& account,
                                                                  const std::vector<std::string>& domains) {
  std::vector<std::shared_ptr<MemSig>> out;
  out.reserve(5);
  onRunQueue([&] {
    if (sdk_->userSKeySigArray(out, SorvSdk::trim(account), domains))
      SORV_LOG(3, "has sig in mem, and return directly");
  });
  return out;
}

// Passes the account as given, without the trim that the ticket queries apply. The pointer stays
// null when the block does not run.
std::shared_ptr<SorvUserInfo> SorvSdk_v2::getBasicUserInfo_v2(const std::string& account) {
  std::shared_ptr<SorvUserInfo> info;
  onRunQueue([&] { info = sdk_->getBasicUserInfo(account); });
  return info;
}

bool SorvSdk_v2::isNameAccount(const std::string& account) {
  bool name = false;
  onRunQueue([&] { name = sdk_->isNameAccount(account); });
  return name;
}

// The initial 0 is also what comes back when the block does not run; the two getters after this
// one share that rule.
uint8_t SorvSdk_v2::serverReplyErrorCode() {
  uint8_t code = 0;
  onRunQueue([&] { code = sdk_->serverReplyErrorCode(); });
  return code;
}

int32_t SorvSdk_v2::serverReplyErrorActionType() {
  int32_t type = 0;
  onRunQueue([&] { type = sdk_->serverReplyErrorActionType(); });
  return type;
}

uint32_t SorvSdk_v2::serverTime() {
  uint32_t t = 0;
  onRunQueue([&] { t = sdk_->serverTime(); });
  return t;
}

std::vector<std::string> SorvSdk_v2::loginUserHistory() {
  std::vector<std::string> list;
  onRunQueue([&] { list = sorvelPlatformInfo->loginUserList(); });
  return list;
}

std::optional<SorvSdk_v2::Bytes> SorvSdk_v2::ksid() {
  std::optional<Bytes> k;
  onRunQueue([&] { k = sorvelPlatformInfo->ksidFromKeyChain(); });
  return k;
}

void SorvSdk_v2::setFaceImgType(uint16_t type) {
  onRunQueue([&] { sdk_->setFaceImgType(type); });
}
void SorvSdk_v2::setSorvelTimeout(uint16_t seconds) {
  onRunQueue([&] { sdk_->setSorvelTimeout(seconds); });
}
void SorvSdk_v2::setLogLevel(int32_t level) {
  onRunQueue([&] { sdk_->setLogLevel(level); });
}
// False when the main object refuses the address or when the block does not run. An absent host is
// passed on as such, not turned into an empty string.
bool SorvSdk_v2::setRemortServer(const std::optional<std::string>& host, uint16_t port) {
  bool taken = false;
  onRunQueue([&] { taken = sdk_->setRemortServer(host, port); });
  return taken;
}
void SorvSdk_v2::setLanguage(int32_t language) {
  onRunQueue([&] { sdk_->setLanguage(language); });
}
bool SorvSdk_v2::addSKeyDomain(const std::string& domain) {
  bool added = false;
  onRunQueue([&] { added = sdk_->addSKeyDomain(domain); });
  return added;
}
void SorvSdk_v2::clearSKeyDomainList() {
  onRunQueue([&] { sdk_->clearSKeyDomainList(); });
}

void SorvSdk_v2::setExtensionShareGroupId(const std::string& groupId) {
  // On the run queue: the copy archives the live ticket dictionary.
  onRunQueue([&] {
    // Set before the write below, which takes no group id of its own. With an empty ticket
    // dictionary only the id is stored: no copy is tried and nothing is logged.
    sorvelPlatformInfo->setExtensionShareGroupsId(groupId);
    if (!sorvelPlatformInfo->sigDictionary().empty() && !sorvelPlatformInfo->writeExtensionShareSig())
      SORV_LOG(1, "app-group copy write failed");
  });
}

}  // namespace sorvel
