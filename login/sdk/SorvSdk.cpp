/*
 * Keeps the settings, account lookups and request preparation behind every login. General settings
 * go to the global `sorvelPlatformInfo`, which the constructor sets up first, while settings meant
 * for a login wait in the process pool. Account text is trimmed, turned into a number text and
 * then used as the key of the ticket dictionary, so the account helpers share `trim`,
 * `numberTextOf` and `storeOf`. Request helpers write protocol records into one process, and
 * `sendStep` turns the send result into a request code and records it there.
 */
#include "login/sdk/SorvSdk.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <mutex>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvWording.h"
#include "login/sdk/SorvSdkDetail.h"
#include "login/transport/RemortServerList.h"
#include "platform/ui/AlertView.h"

namespace sorvel {

using namespace sdk_detail;

namespace {

// A function-local static is built on first use, so no static initialisation order matters. One
// mutex serves the contexts of all processes.
std::mutex& contextMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and lifetime

SorvSdk::SorvSdk(const std::string& version, uint32_t, std::shared_ptr<SorvCallbackProtocol> delegate) {
  // Has to come first: the setters below already go through the global `sorvelPlatformInfo`.
  InitSorvelPlatformInfo();
  const uint32_t number = versionNumber(version);
  sorvelPlatformInfo->setDwMyClientType(1);
  sorvelPlatformInfo->setDwMyPubNo(number);
  sorvelPlatformInfo->setDwMyVer(number);
  // The delegate travels as a `void` pointer made from a `SorvCallbackProtocol` pointer.
  // `receiverOf` casts it back to exactly that type, so the two casts must change together.
  userLoginProcessManager_ = std::make_unique<UserLoginProcessManager>(kSorvClientVer, version, number, 1, this,
                                                                       std::static_pointer_cast<void>(delegate));
}

SorvSdk::~SorvSdk() { FreeSorvelPlatformInfo(); }

// Each dotted part becomes one byte in host order: "5.4.2" gives 0x00050402. By the same rules a
// part with a leading zero is read as octal, so "1.010" gives 0x0108.
uint32_t SorvSdk::versionNumber(const std::string& version) {
  const in_addr_t n = inet_network(version.c_str());
  return static_cast<uint32_t>(n);
}

void SorvSdk::setSdkDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  userLoginProcessManager_->setProcessDispatchQueue(std::move(queue));
}

std::shared_ptr<platform::DispatchQueue> SorvSdk::sdkDispatchQueue() const {
  return userLoginProcessManager_->processQueue();
}

SorvSdk::ProcessPtr SorvSdk::processByTag(int32_t tag) const {
  return userLoginProcessManager_->userLoginProcessByTag(tag);
}

// Looking up and creating happen under one lock, so two threads asking at once get the same
// context instead of one replacing the other's.
std::shared_ptr<SorvelCustomDataForV2> SorvSdk::contextOf(UserLoginProcess& process) {
  std::lock_guard lock(contextMutex());
  const std::any held = process.customUserData();
  // The pointer form of `any_cast` gives null for an empty or differently typed value instead of
  // throwing. `ctx` points into `held`, so the shared pointer is copied out before `held` goes
  // away.
  if (const auto* ctx = std::any_cast<std::shared_ptr<SorvelCustomDataForV2>>(&held); ctx && *ctx) return *ctx;
  auto fresh = std::make_shared<SorvelCustomDataForV2>();
  process.setCustomUserData(fresh);
  return fresh;
}

// Null only for a tag without a process; a process that has no context gets a new one from this
// query.
std::shared_ptr<SorvelCustomDataForV2> SorvSdk::customDataByTag(int32_t tag) const {
  auto process = processByTag(tag);
  return process ? contextOf(*process) : nullptr;
}

// Null once the receiver has been destroyed, because the process holds it weakly; callers must
// test the result.
std::shared_ptr<SorvCallbackProtocol> SorvSdk::receiverOf(const UserLoginProcess& process) {
  return std::static_pointer_cast<SorvCallbackProtocol>(process.sdkDelegate.lock());
}

bool SorvSdk::resetLoginProcess() { return resetLoginProcess(0); }

bool SorvSdk::resetLoginProcess(int32_t tag) {
  auto process = processByTag(tag);
  if (!process) return false;
  // An idle process with nothing in flight already counts as reset, so it returns true without
  // recording an end. False means only that the tag has no process.
  if (process->iLoginState == kSorvStateIdle && process->iInProcess == 0) return true;
  process->setProcessEnd(std::nullopt, kSorvCodeResetBusy);
  return resetProcess(*process);
}

// `tmpProcess_` is a weak pointer, so clearing it ends no process. It is cleared whichever process
// is passed in.
bool SorvSdk::resetProcess(UserLoginProcess& process) {
  tmpProcess_.reset();
  process.resetLoginProcess();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Settings

void SorvSdk::setLogLevel(int32_t level) { sorvel_login_level = level; }

void SorvSdk::setLoginSubAppid(uint32_t subAppid) { userLoginProcessManager_->setDwTmpSubAppid(subAppid); }

void SorvSdk::setDelegate(std::shared_ptr<SorvCallbackProtocol> receiver) {
  userLoginProcessManager_->setTmpDelegate(std::static_pointer_cast<void>(receiver));
}

void SorvSdk::setClientPicInfo(uint16_t picType, uint8_t capType, uint8_t picRetType) {
  auto record = std::make_shared<SorvTlv_0x107>();
  record->wPicType = picType;
  record->cCapType = capType;
  record->cPicRetType = picRetType;
  userLoginProcessManager_->setPublicBasicInfoTlv(record);
}

void SorvSdk::setFaceImgType(uint16_t type) {
  auto record = std::make_shared<SorvTlv_0x166>();
  // Only the low eight bits are kept: 257 would be stored as 1.
  record->cImgType = static_cast<uint8_t>(type);
  userLoginProcessManager_->setPublicBasicInfoTlv(record);
}

void SorvSdk::setLanguage(int32_t language) {
  // Zero stands for no language chosen, and `followUp` then adds no locale record. A language once
  // set therefore cannot be taken back through this method.
  if (language != 0) sorvelPlatformInfo->setLang(language);
}

bool SorvSdk::addSKeyDomain(const std::string& domain) {
  if (domain.empty()) return false;
  const auto list = sorvelPlatformInfo->domainList();
  // The test runs before the insertion, so a fifth domain is accepted and a sixth refused. With
  // five held, even a domain already in the list is refused.
  if (list.size() >= 5) {
    std::string held;
    for (const auto& d : list) held += d + " ";
    SORV_LOG(1, "too many domains: %s", held.c_str());
    return false;
  }
  sorvelPlatformInfo->addDomain(domain);
  return true;
}

void SorvSdk::clearSKeyDomainList() { sorvelPlatformInfo->RemoveDomainList(); }

bool SorvSdk::setRemortServer(const std::optional<std::string>& host, uint16_t port) {
  auto list = RemortServerList::shared();
  // A host the list refuses changes nothing: host type 20 alone would send every request to the
  // server held before, the built-in default, which the caller never named.
  if (host && !list->setHostType(RemortServerList::kHostTypeSetServer, host, port)) return false;
  list->setWHostType(RemortServerList::kHostTypeSetServer);
  // Alerts belong on the main thread, so this one is queued there and the method returns without
  // waiting for it. The lambda captures nothing and can safely outlive the call.
  platform::DispatchQueue::main()->async([] {
    auto& words = SorvWording::singleton();
    platform::AlertView::create(words.wording(kWordingTipsFromSorvelSDK), words.wording(kWordingUsingTestEnv), {},
                                words.wording(kWordingOK))
        ->show();
  });
  return true;
}

void SorvSdk::setSorvelTimeout(uint16_t seconds) { RemortServerList::shared()->setHostTimeout(seconds); }

// ---------------------------------------------------------------------------------------------
// Accounts

std::string SorvSdk::trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  // Text of white space alone yields an empty string; going on with `npos` would make `substr`
  // throw.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  // Both ends are inclusive, hence the added one: for " 123 " first is 1, last is 3 and the length
  // is 3.
  return text.substr(first, last - first + 1);
}

bool SorvSdk::isNameAccount(const std::string& account) const {
  return SorvelPlatformInfo::isPlatNameAccount(account) != 0;
}

// Expects trimmed text. Anything not judged a name comes back unchanged, without a check that it
// is a number. A name is looked up in the dictionary, whose value may be a string or an integer; a
// missing name or another value type gives none.
std::optional<std::string> SorvSdk::numberTextOf(const std::string& trimmed) const {
  if (!isNameAccount(trimmed)) return trimmed;
  const auto names = sorvelPlatformInfo->nameDictionary();
  auto it = names.find(trimmed);
  if (it == names.end()) return std::nullopt;
  if (const auto* s = it->second.string()) return *s;
  if (auto n = it->second.uint64Value()) return std::to_string(*n);
  return std::nullopt;
}

std::shared_ptr<MemUserAppidSig> SorvSdk::storeOf(const std::string& numberText) const {
  auto& dict = sorvelPlatformInfo->sigDictionary();
  // `find` is used because `operator[]` would add an empty store for each unknown account. The
  // returned shared pointer keeps the store alive even if the account is erased from the
  // dictionary afterwards.
  auto it = dict.find(numberText);
  return it == dict.end() ? nullptr : it->second;
}

bool SorvSdk::isNeedLoginWithPasswd(const std::string& account, uint32_t appid) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return true;
  auto store = storeOf(*number);
  if (!store) return true;
  if (store->sigByAppid(appid, kTgtName)) return false;
  // A ticket under the store's top-priority app id also spares the password, even when the
  // requested app id has none of its own.
  if (store->sigByAppid(store->topPriorityAppid(), kTgtName)) return false;
  return true;
}

// Each call makes a new store and leaves it out of the ticket dictionary; adding it is up to the
// caller.
std::shared_ptr<MemUserAppidSig> SorvSdk::initMemUserAppidSig() const {
  return std::make_shared<MemUserAppidSig>(sorvelPlatformInfo->dwMyVer(), sorvelPlatformInfo->dwMyPubNo(),
                                           sorvelPlatformInfo->dwMyClientType());
}

std::shared_ptr<SorvUserInfo> SorvSdk::getBasicUserInfo(const std::string& account) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return nullptr;
  auto store = storeOf(*number);
  return store ? store->userInfo() : nullptr;
}

// Removes the tickets of one app id and keeps the account's store and name mapping. The result is
// true even for an unknown account or a failed file write, which is only logged.
bool SorvSdk::clearUserLoginData(const std::string& account, uint32_t appid) {
  const auto number = numberTextOf(trim(account));
  if (!number) return true;
  if (auto store = storeOf(*number)) {
    store->removeSigByAppid(appid);
    if (!sorvelPlatformInfo->writeSigDataTofile()) SORV_LOG(1, "sig file write failed");
  }
  return true;
}

bool SorvSdk::clearUserLoginData(const std::string& account) {
  const std::string trimmed = trim(account);
  auto& dict = sorvelPlatformInfo->sigDictionary();
  if (isNameAccount(trimmed)) {
    // The number has to be resolved before `clearNameToUin`, since the mapping removed there is
    // where it comes from. For an unknown name nothing is erased, but the writes and the remover
    // below still run.
    if (const auto number = numberTextOf(trimmed)) {
      dict.erase(*number);
      sorvelPlatformInfo->clearNameToUin(trimmed);
    }
  } else {
    dict.erase(trimmed);
  }
  if (!sorvelPlatformInfo->writeSigDataTofile()) SORV_LOG(1, "sig file write failed");
  {
    std::function<void(const std::string&)> remover;
    {
      std::lock_guard lock(removerMutex());
      // The remover is copied under the lock and called after its release. Called inside, a
      // remover that sets a new remover or inserter would deadlock on this mutex, which is not
      // recursive.
      remover = accountListRemover();
    }
    if (remover) remover(trimmed);
  }
  if (!sorvelPlatformInfo->writeExtensionShareSig()) SORV_LOG(1, "app-group copy write failed");
  return true;
}

void SorvSdk::setAccountListRemover(std::function<void(const std::string&)> remover) {
  std::lock_guard lock(removerMutex());
  accountListRemover() = std::move(remover);
}

// Writes lowercase hex in angle brackets with a space after every four bytes: the bytes 01 23 45
// 67 89 give "<01234567 89>", and an empty value gives "<>".
std::optional<std::string> SorvSdk::ksidString() const {
  auto ksid = sorvelPlatformInfo->ksidFromKeyChain();
  if (!ksid) return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string text = "<";
  for (size_t i = 0; i < ksid->size(); ++i) {
    if (i > 0 && i % 4 == 0) text += ' ';
    text += digits[(*ksid)[i] >> 4];
    text += digits[(*ksid)[i] & 0xF];
  }
  return text + ">";
}

void SorvSdk::clearKsid() { sorvelPlatformInfo->resetKeyChain(); }

// Maps the engine's send result to a request code. Only 0 marks the process as in flight, which
// makes `followUp` answer busy; 1 and 2 pass through, 5 becomes 19, and everything else, such as
// 3, becomes 16.
int32_t SorvSdk::returnValue(uint8_t sendResult, UserLoginProcess& process) {
  switch (sendResult) {
    case 0: process.iInProcess = 1; return 0;
    case 1:
    case 2: return sendResult;
    case 5: return kSorvCodeNoConnection;
    default: return kSorvCodeBadArgument;
  }
}

// ---------------------------------------------------------------------------------------------
// Request preparation

void SorvSdk::applyLanguage(UserLoginProcess& process) {
  basicRecord<SorvTlv_0x8>(process, 0x8)->dwLocaleID = static_cast<uint32_t>(sorvelPlatformInfo->lang());
}

void SorvSdk::applySKeyDomains(UserLoginProcess& process) {
  const auto list = sorvelPlatformInfo->domainList();
  if (list.empty()) return;
  basicRecord<SorvTlv_0x16b>(process, 0x16b)->setArray(list);
  // The bit is added to the bitmap already in the record. `setBitmap` assigns the whole field, so
  // it has to run before this method or the domain bit is lost.
  basicRecord<SorvTlv_0x100>(process, 0x100)->dwGetSig |= kSorvDomainBit;
}

void SorvSdk::applyLocalDA1(UserLoginProcess& process, uint32_t uin) {
  // Reads the process's app id and sub-app id, so both must be set beforehand. When no value can
  // be generated, record 0x400 is left alone.
  auto da1 = sorvelPlatformInfo->generateSecGUID_DA1(uin, process.dwTmpAppid, process.dwTmpSubAppid);
  if (!da1) return;
  basicRecord<SorvTlv_Buff>(process, 0x400)->acSigBuff = std::move(*da1);
}

void SorvSdk::setBitmap(UserLoginProcess& process, uint32_t bitmap, uint32_t appid) {
  auto record = basicRecord<SorvTlv_0x100>(process, 0x100);
  // The base bits are always requested as well: a bitmap of 0x400 is stored as 0x4C0.
  record->dwGetSig = bitmap | kSorvBitmapBase;
  (void)appid;
}

void SorvSdk::setFaceTypeIfNeeded(UserLoginProcess& process, uint32_t appid) {
  if (appid != 16) return;
  // On the current request: a one-shot pool setting would reach an unrelated later login.
  auto record = std::make_shared<SorvTlv_0x166>();
  record->cImgType = 1;
  process.addBasicTlv(record);
}

// Returns the code it was given, so a start can reset, record the failure and return in one
// statement. The record takes 16 bits, so codes must fit that range.
int32_t SorvSdk::startFailed(UserLoginProcess& process, const char* record, int32_t code) {
  resetProcess(process);
  process.setProcessEnd(std::string(record), static_cast<int16_t>(code));
  return code;
}

// ---------------------------------------------------------------------------------------------
// The frame of follow-up steps

int32_t SorvSdk::sendStep(UserLoginProcess& process, uint8_t sendResult) {
  const int32_t code = returnValue(sendResult, process);
  process.setProcessStep(std::nullopt, static_cast<int16_t>(code));
  return code;
}

int32_t SorvSdk::followUp(int32_t tag, const std::function<void(UserLoginProcess&)>& addRecord,
                          const std::function<int(UserLoginProcess&)>& send) {
  auto process = processByTag(tag);
  // A follow-up needs a login that has begun and has no request in flight. An unknown tag gets the
  // same busy code as an idle or waiting process.
  if (!process || process->iLoginState == kSorvStateIdle || process->iInProcess == 1) return kSorvCodeBusy;
  // Records are added before `send` runs so that they are part of this request.
  if (addRecord) addRecord(*process);
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(*process);
  // The cast to one byte folds negative results into the default case: -1 becomes 255 and is
  // reported as 16.
  return sendStep(*process, static_cast<uint8_t>(send(*process)));
}

void SorvSdk::setAccountListInserter(std::function<void(const SorvUserInfo&)> inserter) {
  // The inserter shares the remover's mutex, so one lock covers both account list hooks.
  std::lock_guard lock(removerMutex());
  accountListInserter() = std::move(inserter);
}

}  // namespace sorvel
