#include "login/sdk/SorvSdk.h"

#include <arpa/inet.h>
#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "login/core/Base64.h"
#include "login/core/ErrorLogReport.h"
#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvWording.h"
#include "login/sdk/RemortServerList.h"
#include "platform/ui/AlertView.h"

namespace sorvel {

namespace {

constexpr const char* kTgtName = "TGT";

std::mutex& contextMutex() {
  static std::mutex m;
  return m;
}

std::mutex& removerMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& accountListRemover() {
  static std::function<void(const std::string&)> f;
  return f;
}
std::function<void(const SorvUserInfo&)>& accountListInserter() {
  static std::function<void(const SorvUserInfo&)> f;
  return f;
}

template <typename T>
std::shared_ptr<T> basicRecord(UserLoginProcess& process, uint16_t tag) {
  auto record = std::dynamic_pointer_cast<T>(process.basicTlvByTag(tag));
  if (!record) {
    record = std::make_shared<T>();
    record->wTlvT = tag;
    process.addBasicTlv(record);
  }
  return record;
}

// The leading digits as a number (0 when none), as a C reader would take them.
uint32_t leadingNumber(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return static_cast<uint32_t>(v);
  }
  return static_cast<uint32_t>(v);
}

// Length of `text` in UTF-16 units, and the byte length of its first `units` units, never ending
// inside a character.
size_t utf16Length(const std::string& text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}
std::string cutToUtf16Units(const std::string& text, size_t maxUnits) {
  size_t units = 0, i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const size_t u = len == 4 ? 2 : 1;
    if (units + u > maxUnits) break;
    units += u;
    i = std::min(text.size(), i + len);
  }
  return text.substr(0, i);
}

struct SigBit {
  uint32_t bit;
  const char* name;
  uint16_t tag;
};
constexpr SigBit kSigBits[] = {
    {0x1, "A4", 0x101},        {0x2, "A5", 0x10B},       {0x4, "MINIA2", 0x115},   {0x10, "A8", 0x102},
    {0x20, "ST_WEB", 0x103},   {0x40, "TGT", 0x10A},     {0x80, "ST", 0x114},      {0x200, "LSKEY", 0x11C},
    {0x400, "ST", 0x114},      {0x1000, "SKEY", 0x120},  {0x2000, "SIG64", 0x121}, {0x4000, "OPENKEY", 0x121},
    {0x8000, "ACCESSTOKEN", 0x132}, {0x10000, "ST_NEW", 0x133}, {0x20000, "VKEY", 0x136}, {0x40000, "D2", 0x143},
    {0x80000, "SID", 0x164},   {0x200000, "AQSIG", 0x171},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and lifetime

SorvSdk::SorvSdk(const std::string& version, uint32_t, std::shared_ptr<SorvCallbackProtocol> delegate) {
  InitSorvelPlatformInfo();
  const uint32_t number = versionNumber(version);
  sorvelPlatformInfo->setDwMyClientType(1);
  sorvelPlatformInfo->setDwMyPubNo(number);
  sorvelPlatformInfo->setDwMyVer(number);
  userLoginProcessManager_ = std::make_unique<UserLoginProcessManager>(
      kSorvClientVer, version, number, 1, this, std::static_pointer_cast<void>(delegate));
}

SorvSdk::~SorvSdk() { FreeSorvelPlatformInfo(); }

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

std::shared_ptr<SorvelCustomDataForV2> SorvSdk::contextOf(UserLoginProcess& process) {
  std::lock_guard lock(contextMutex());
  const std::any held = process.customUserData();
  if (const auto* ctx = std::any_cast<std::shared_ptr<SorvelCustomDataForV2>>(&held); ctx && *ctx) return *ctx;
  auto fresh = std::make_shared<SorvelCustomDataForV2>();
  process.setCustomUserData(fresh);
  return fresh;
}

std::shared_ptr<SorvelCustomDataForV2> SorvSdk::customDataByTag(int32_t tag) const {
  auto process = processByTag(tag);
  return process ? contextOf(*process) : nullptr;
}

std::shared_ptr<SorvCallbackProtocol> SorvSdk::receiverOf(const UserLoginProcess& process) {
  return std::static_pointer_cast<SorvCallbackProtocol>(process.sdkDelegate.lock());
}

bool SorvSdk::resetLoginProcess() { return resetLoginProcess(0); }

bool SorvSdk::resetLoginProcess(int32_t tag) {
  auto process = processByTag(tag);
  if (!process) return false;
  if (process->iLoginState == kSorvStateIdle && process->iInProcess == 0) return true;
  process->setProcessEnd(std::nullopt, kSorvCodeResetBusy);
  return __resetLoginProcess__(*process);
}

bool SorvSdk::__resetLoginProcess__(UserLoginProcess& process) {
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
  record->cImgType = static_cast<uint8_t>(type);
  userLoginProcessManager_->setPublicBasicInfoTlv(record);
}

void SorvSdk::setLanguage(int32_t language) {
  if (language != 0) sorvelPlatformInfo->setLang(language);
}

bool SorvSdk::addSKeyDomain(const std::string& domain) {
  if (domain.empty()) return false;
  const auto list = sorvelPlatformInfo->domainList();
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

void SorvSdk::setRemortServer(const std::optional<std::string>& host, uint16_t port) {
  auto list = RemortServerList::shared();
  if (host) list->setHostType(RemortServerList::kHostTypeSetServer, host, port);
  list->setWHostType(RemortServerList::kHostTypeSetServer);
  platform::DispatchQueue::main()->async([] {
    auto& words = SorvWording::singleton();
    platform::AlertView::create(words.wording(kWordingTipsFromSorvelSDK), words.wording(kWordingUsingTestEnv), {},
                                words.wording(kWordingOK))
        ->show();
  });
}

void SorvSdk::setSorvelTimeout(uint16_t seconds) {
  RemortServerList::shared()->setHostTimeout(seconds);
}

// ---------------------------------------------------------------------------------------------
// Accounts

std::string SorvSdk::trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

bool SorvSdk::isNameAccount(const std::string& account) const {
  return SorvelPlatformInfo::isPlatNameAccount(account) != 0;
}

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
  auto it = dict.find(numberText);
  return it == dict.end() ? nullptr : it->second;
}

bool SorvSdk::isNeedLoginWithPasswd(const std::string& account, uint32_t appid) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return true;
  auto store = storeOf(*number);
  if (!store) return true;
  if (store->sigByAppid(appid, kTgtName)) return false;
  if (store->sigByAppid(store->topPriorityAppid(), kTgtName)) return false;
  return true;
}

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

int32_t SorvSdk::returnValue(uint8_t sendResult, UserLoginProcess& process) {
  switch (sendResult) {
    case 0:
      process.iInProcess = 1;
      return 0;
    case 1:
    case 2:
      return sendResult;
    case 5:
      return kSorvCodeNoConnection;
    default:
      return kSorvCodeBadArgument;
  }
}

// ---------------------------------------------------------------------------------------------
// Request preparation

void SorvSdk::__setLanguage(UserLoginProcess& process) {
  basicRecord<SorvTlv_0x8>(process, 0x8)->dwLocaleID = static_cast<uint32_t>(sorvelPlatformInfo->lang());
}

void SorvSdk::__setSKeyDomain(UserLoginProcess& process) {
  const auto list = sorvelPlatformInfo->domainList();
  if (list.empty()) return;
  basicRecord<SorvTlv_0x16b>(process, 0x16b)->setArray(list);
  basicRecord<SorvTlv_0x100>(process, 0x100)->dwGetSig |= kSorvDomainBit;
}

void SorvSdk::__setLocalDA1(UserLoginProcess& process, uint32_t uin) {
  auto da1 = sorvelPlatformInfo->generateSecGUID_DA1(uin, process.dwTmpAppid, process.dwTmpSubAppid);
  if (!da1) return;
  basicRecord<SorvTlv_Buff>(process, 0x400)->acSigBuff = std::move(*da1);
}

void SorvSdk::setBitmap(UserLoginProcess& process, uint32_t bitmap, uint32_t appid) {
  auto record = basicRecord<SorvTlv_0x100>(process, 0x100);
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

int32_t SorvSdk::startFailed(UserLoginProcess& process, const char* record, int32_t code) {
  __resetLoginProcess__(process);
  process.setProcessEnd(std::string(record), static_cast<int16_t>(code));
  return code;
}

// ---------------------------------------------------------------------------------------------
// Password login

int32_t SorvSdk::loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd,
                                 uint32_t bitmap, int32_t flag) {
  return __loginWithPasswd(*userLoginProcessManager_->defaultUserLoginProcess(), account, appid, passwd, bitmap,
                           flag, 0);
}

int32_t SorvSdk::loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd,
                                 uint32_t bitmap, int32_t flag, int32_t* tag) {
  auto process = userLoginProcessManager_->emptyUserLoginProcess();
  const int32_t code = __loginWithPasswd(*process, account, appid, passwd, bitmap, flag, 0);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0) process->isInUse = false;
  return code;
}

int32_t SorvSdk::loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd,
                                 uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t flag) {
  auto process = userLoginProcessManager_->defaultUserLoginProcess();
  if (process->iInProcess == 1 || (process->iLoginState != kSorvStateIdle &&
                                   process->iLoginState != kSorvStateSmsVerifyCode))
    return kSorvCodeBusy;
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  return __loginWithPasswd(*process, account, appid, passwd, bitmap, flag, 0);
}

int32_t SorvSdk::loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd,
                                 uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t flag,
                                 int32_t* tag) {
  auto process = userLoginProcessManager_->emptyUserLoginProcess();
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  const int32_t code = __loginWithPasswd(*process, account, appid, passwd, bitmap, flag, 0);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0) process->isInUse = false;
  return code;
}

int32_t SorvSdk::loginBySmsVerifyLogin(const std::string& account, uint32_t appid, const Password& passwd,
                                       uint32_t bitmap, int32_t flag, int32_t tag) {
  auto process = processByTag(tag);
  if (!process) return kSorvCodeBusy;
  return __loginWithPasswd(*process, account, appid, passwd, bitmap, flag, 0);
}

int32_t SorvSdk::loginBySmsVerifyLogin(const std::string& account, uint32_t appid, const Password& passwd,
                                       uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t flag,
                                       int32_t tag) {
  auto process = processByTag(tag);
  if (!process) return kSorvCodeBusy;
  if (process->iInProcess == 1 || (process->iLoginState != kSorvStateIdle &&
                                   process->iLoginState != kSorvStateSmsVerifyCode))
    return kSorvCodeBusy;
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  return __loginWithPasswd(*process, account, appid, passwd, bitmap, flag, 1);
}

int32_t SorvSdk::__loginWithPasswd(UserLoginProcess& process, const std::string& accountIn, uint32_t appid,
                                   const Password& passwd, uint32_t bitmap, int32_t flag, int32_t from) {
  const std::string account = trim(accountIn);
  // Class test and guard come before any side effect: a refused start changes nothing.
  const bool textFlag = flag == kSorvFlagPasswdText;
  const bool md5Flag = flag == kSorvFlagPasswdMd5 || flag == kSorvFlagSmsVerify;
  if (textFlag && std::holds_alternative<Bytes>(passwd)) return kSorvCodeBadArgument;
  if (!textFlag && std::holds_alternative<std::string>(passwd)) return kSorvCodeBadArgument;
  if ((textFlag || md5Flag) && std::holds_alternative<std::monostate>(passwd)) return kSorvCodeBadArgument;
  if (md5Flag && std::get<Bytes>(passwd).size() < 16) return kSorvCodeBadArgument;
  if ((process.iLoginState != kSorvStateIdle && process.iLoginState != kSorvStateSmsVerifyCode) ||
      process.iInProcess == 1)
    return kSorvCodeBusy;

  if (!sorvelPlatformInfo->setLastLoginUserAccount(account)) SORV_LOG(1, "last login account write failed");
  contextOf(process)->cSmsVerifyLoginFlag = flag == kSorvFlagSmsVerify ? 1 : 0;
  if (from == 0) process.setProcessBegin("login", flag == kSorvFlagPwdSig ? 2 : 1, account);

  process.iLoginState = kSorvStatePasswd;
  Password password = passwd;
  if (textFlag) {
    const auto& text = std::get<std::string>(passwd);
    if (utf16Length(text) > 16) password = cutToUtf16Units(text, 16);
  }
  process.setTmpUserAccount(account);
  if (auto log = ErrorLogReport::singleton()) log->setUserAccount(account);
  process.setTmpUserPasswd(password);
  process.dwTmpAppid = appid;
  process.dwTmpByAppid = appid;
  process.tmpflag = static_cast<uint32_t>(flag);
  process.dwTmpBitmap = bitmap;

  std::shared_ptr<MemUserAppidSig> store;
  if (isNameAccount(account)) {
    auto name = std::make_shared<SorvTlv_String>(0x112);
    name->sString = account;
    process.addBasicTlv(name);
    const auto number = numberTextOf(account);
    if (!number) {
      process.iLoginState = kSorvStateNameToUin;
      process.setPkgHeadUin(0);
      process.setSrcAppid(appid, process.dwTmpSubAppid, appid, process.dwTmpSubAppid);
      setBitmap(process, bitmap, appid);
      if (sorvelPlatformInfo->lang() != 0) __setLanguage(process);
      const int32_t code = returnValue(static_cast<uint8_t>(process.nameToUin()), process);
      if (code != 0) return startFailed(process, "login", code);
      return code;
    }
    store = storeOf(*number);
    if (!store) {
      store = initMemUserAppidSig();
      store->setUserUin(leadingNumber(*number));
      sorvelPlatformInfo->sigDictionary()[*number] = store;
    }
  } else {
    store = storeOf(account);
    if (!store) {
      store = initMemUserAppidSig();
      sorvelPlatformInfo->sigDictionary()[account] = store;
    }
    store->setUserUin(leadingNumber(account));
  }

  const uint32_t uin = store->userUin();
  process.setPkgHeadUin(uin);
  process.setSrcAppid(appid, process.dwTmpSubAppid, appid, process.dwTmpSubAppid);
  setBitmap(process, bitmap, appid);
  setFaceTypeIfNeeded(process, appid);
  if (sorvelPlatformInfo->lang() != 0) __setLanguage(process);
  __setSKeyDomain(process);
  __setLocalDA1(process, uin);
  process.iLoginState = kSorvStatePasswd;

  std::optional<std::array<uint8_t, 16>> md5;
  if (textFlag) {
    // The digest keeps the shipped bytes: the UTF-8 text over as many bytes as it has UTF-16 units
    // (the server's stored digest may have been made the same way).
    const auto& text = std::get<std::string>(password);
    const size_t n = std::min(text.size(), utf16Length(text));
    md5 = SorvelMd5HashBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), n));
  } else if (md5Flag) {
    std::array<uint8_t, 16> d{};
    std::memcpy(d.data(), std::get<Bytes>(password).data(), 16);
    md5 = d;
  }
  std::optional<Bytes> noPicSig;
  if (md5) {
    auto tgtgt = process.tmpTGTGT();
    if (!tgtgt) {
      tgtgt = std::make_shared<MemSig>();
      process.setTmpTGTGT(tgtgt);
    }
    process.genTGTGTbyPasswd(*md5, uin, 1, tgtgt.get(), flag == kSorvFlagSmsVerify ? 3 : 1,
                             sorvelPlatformInfo->ddwSmsVerifyLoginMUin());
  } else {
    Bytes blob;
    if (auto stored = sorvelPlatformInfo->pwdSigUser(uin); stored && !stored->empty()) {
      blob = *stored;
    } else if (const auto* given = std::get_if<Bytes>(&password)) {
      blob = *given;
    }
    auto tgtgt = std::make_shared<MemSig>();
    const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
    if (store->decodeUserPwdSigData(blob, appid, std::span<const uint8_t>(key), *tgtgt) < 0)
      return startFailed(process, "login", kSorvCodeBadTicket);
    process.setTmpTGTGT(tgtgt);
    noPicSig = sorvelPlatformInfo->noPicSigUser(uin);
  }
  const int result = process.loginWithPasswd(process.tmpTGTGT(), noPicSig, static_cast<uint8_t>(flag & 0xFF));
  if (result != 0) return startFailed(process, "login", result);
  // In flight while the request is out, so that a follow-up step cannot send over it.
  process.iInProcess = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Exchanges

int32_t SorvSdk::loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid,
                                    uint32_t bitmap) {
  return __loginByExchangeSig(*userLoginProcessManager_->defaultUserLoginProcess(), account, byAppid, forAppid,
                              bitmap, 0);
}

int32_t SorvSdk::loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid,
                                    uint32_t bitmap, int32_t* tag) {
  auto process = userLoginProcessManager_->emptyUserLoginProcess();
  const int32_t code = __loginByExchangeSig(*process, account, byAppid, forAppid, bitmap, 0);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0) process->isInUse = false;
  return code;
}

int32_t SorvSdk::loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid,
                                    uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t* tag) {
  auto process = tag ? userLoginProcessManager_->emptyUserLoginProcess()
                     : userLoginProcessManager_->defaultUserLoginProcess();
  if (process->iLoginState != kSorvStateIdle || process->iInProcess == 1) return kSorvCodeBusy;
  process->setProcessBegin("exchg");
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  const int32_t code = __loginByExchangeSig(*process, account, byAppid, forAppid, bitmap, 1);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0 && tag) process->isInUse = false;
  return code;
}

int32_t SorvSdk::__loginByExchangeSig(UserLoginProcess& process, const std::string& accountIn, uint32_t byAppid,
                                      uint32_t forAppid, uint32_t bitmap, int32_t from) {
  const std::string account = trim(accountIn);
  if (process.iLoginState != kSorvStateIdle || process.iInProcess == 1) return kSorvCodeBusy;
  if (from == 0) process.setProcessBegin("exchg");

  process.tmpflag = 1;
  process.iLoginState = kSorvStateExchange;
  process.setTmpUserAccount(account);
  if (auto log = ErrorLogReport::singleton()) log->setUserAccount(account);
  process.dwTmpAppid = forAppid;
  process.dwTmpByAppid = byAppid;
  process.dwTmpBitmap = bitmap;

  const auto number = numberTextOf(account);
  if (!number) return startFailed(process, "exchg", kSorvCodeBadArgument);
  auto store = storeOf(*number);
  if (!store) {
    store = initMemUserAppidSig();
    store->setUserUin(leadingNumber(*number));
    sorvelPlatformInfo->sigDictionary()[*number] = store;
  }
  uint32_t source = byAppid;
  if (source == 0) source = store->sigByAppid(forAppid, kTgtName) ? forAppid : store->topPriorityAppid();

  std::shared_ptr<MemSig> pwdSig;
  std::optional<Bytes> noPicSig;
  if (auto blob = sorvelPlatformInfo->pwdSigUser(store->userUin()); blob && !blob->empty()) {
    auto decoded = std::make_shared<MemSig>();
    const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
    if (store->decodeUserPwdSigData(*blob, source, std::span<const uint8_t>(key), *decoded) == 0) {
      noPicSig = sorvelPlatformInfo->noPicSigUser(store->userUin());
      if (noPicSig) pwdSig = decoded;
    }
  }
  std::shared_ptr<MemSig> tgt;
  if (pwdSig) {
    process.dwTmpByAppid = pwdSig->dwAppid;
  } else {
    process.dwTmpByAppid = source;
    tgt = store->sigByAppid(source, kTgtName);
    if (!tgt) return startFailed(process, "exchg", kSorvCodeBadArgument);
  }

  process.setPkgHeadUin(store->userUin());
  process.setSrcAppid(process.dwTmpByAppid, 1, forAppid, process.dwTmpSubAppid);
  setBitmap(process, bitmap, forAppid);
  setFaceTypeIfNeeded(process, forAppid);
  if (sorvelPlatformInfo->lang() != 0) __setLanguage(process);
  __setSKeyDomain(process);
  __setLocalDA1(process, store->userUin());

  const int sent = pwdSig ? process.exchangeSig(pwdSig, noPicSig) : process.exchangeSig(tgt);
  const int32_t code = returnValue(static_cast<uint8_t>(sent), process);
  if (code != 0) return startFailed(process, "exchg", code);
  return code;
}

int32_t SorvSdk::loginByExchangeSig(const Bytes& jumpBuff, const std::string& accountIn, uint32_t appid,
                                    uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t* tag) {
  const std::string account = trim(accountIn);
  auto process = tag ? userLoginProcessManager_->emptyUserLoginProcess()
                     : userLoginProcessManager_->defaultUserLoginProcess();
  auto release = [&](int32_t code) {
    if (tag && code != 0) process->isInUse = false;
    return code;
  };
  // The guard first, then the buffer: a refused start touches no store.
  if (process->iLoginState != kSorvStateIdle || process->iInProcess == 1) return release(kSorvCodeBusy);
  auto decodedStore = initMemUserAppidSig();
  auto sig = std::make_shared<MemSig>();
  const auto guid = sorvelPlatformInfo->guid();
  if (decodedStore->decodeUserJumpLoginBuff(jumpBuff, std::span<const uint8_t>(guid), *sig) < 0)
    return release(kSorvCodeBadTicket);
  // The buffer must be for the account given: a number equal to it, or the name's known number.
  const auto number = numberTextOf(account);
  const std::string decodedNumber = std::to_string(decodedStore->userUin());
  if (!number || *number != decodedNumber) {
    SORV_LOG(1, "jump buffer is for another account");
    return release(kSorvCodeBadArgument);
  }
  // Merge the ticket into the account's store rather than replacing the store.
  auto store = storeOf(decodedNumber);
  if (!store) {
    sorvelPlatformInfo->sigDictionary()[decodedNumber] = decodedStore;
    store = decodedStore;
  }
  store->setSig(sig);

  process->setProcessBegin("exchg");
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  const int32_t code = __loginByExchangeSig(*process, account, sig->dwAppid, appid, bitmap, 1);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  return release(code);
}

int32_t SorvSdk::loginByExchangeSig(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                                    const std::string& account, uint32_t appid, uint32_t bitmap, uint32_t otherNum,
                                    const uint32_t* otherList, int32_t* tag) {
  auto process = tag ? userLoginProcessManager_->emptyUserLoginProcess()
                     : userLoginProcessManager_->defaultUserLoginProcess();
  if (process->iLoginState != kSorvStateIdle || process->iInProcess == 1) return kSorvCodeBusy;
  process->setProcessBegin("exchgD2");
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  const int32_t code = __loginByExchangeSig(*process, std::move(tgt), std::move(d2), account, appid, bitmap, 1);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0 && tag) process->isInUse = false;
  return code;
}

int32_t SorvSdk::__loginByExchangeSig(UserLoginProcess& process, std::shared_ptr<MemSig> tgt,
                                      std::shared_ptr<MemSig> d2, const std::string& accountIn, uint32_t appid,
                                      uint32_t bitmap, int32_t from) {
  const std::string account = trim(accountIn);
  if (process.iLoginState != kSorvStateIdle || process.iInProcess == 1) return kSorvCodeBusy;
  if (from == 0) process.setProcessBegin("exchgD2");
  process.tmpflag = 1;
  process.iLoginState = kSorvStateExchangeD2;
  process.setTmpUserAccount(account);
  if (auto log = ErrorLogReport::singleton()) log->setUserAccount(account);
  process.dwTmpAppid = appid;
  // This start names no source app id: none is sent, rather than one an earlier login left.
  process.dwTmpByAppid = 0;
  process.setTmpD2(d2);
  process.setTmpTGT(tgt);
  process.dwTmpBitmap = bitmap;
  if (isNameAccount(account) || !tgt || !d2) return startFailed(process, "exchgD2", kSorvCodeBadArgument);

  process.setPkgHeadUin(leadingNumber(account));
  process.setSrcAppid(0, 1, appid, process.dwTmpSubAppid);
  setBitmap(process, bitmap, appid);
  setFaceTypeIfNeeded(process, appid);
  if (sorvelPlatformInfo->lang() != 0) __setLanguage(process);
  __setSKeyDomain(process);
  const int32_t code = returnValue(static_cast<uint8_t>(process.exchangeSig(tgt, d2)), process);
  if (code != 0) return startFailed(process, "exchgD2", code);
  return code;
}

std::optional<SorvSdk::Bytes> SorvSdk::userSigBuff(const std::string& account, uint32_t appid) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return std::nullopt;
  auto store = storeOf(*number);
  if (!store) return std::nullopt;
  Bytes out;
  const auto guid = sorvelPlatformInfo->guid();
  if (!store->encodeUserJumpLoginBuff(appid, std::span<const uint8_t>(guid), out)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Follow-up and SMS-verify steps

int32_t SorvSdk::sendStep(UserLoginProcess& process, uint8_t sendResult) {
  const int32_t code = returnValue(sendResult, process);
  process.setProcessStep(std::nullopt, static_cast<int16_t>(code));
  return code;
}

int32_t SorvSdk::followUp(int32_t tag, const std::function<void(UserLoginProcess&)>& addRecord,
                          const std::function<int(UserLoginProcess&)>& send) {
  auto process = processByTag(tag);
  if (!process || process->iLoginState == kSorvStateIdle || process->iInProcess == 1) return kSorvCodeBusy;
  if (addRecord) addRecord(*process);
  if (sorvelPlatformInfo->lang() != 0) __setLanguage(*process);
  return sendStep(*process, static_cast<uint8_t>(send(*process)));
}

int32_t SorvSdk::refreshPictureData(const std::string&, int32_t tag) {
  return followUp(tag, nullptr, [](UserLoginProcess& p) { return p.refreshPic(); });
}

int32_t SorvSdk::checkPictureAndLogin(const std::string&, const std::string& code, int32_t tag) {
  return followUp(
      tag,
      [&](UserLoginProcess& p) {
        auto record = std::make_shared<SorvTlv_0x2>();
        record->wPicSigVer = 2;
        record->sCode = code;
        if (auto picture = std::dynamic_pointer_cast<SorvTlv_0x105>(p.basicTlvByTag(0x105)))
          record->acEncryptKey = picture->acSig;
        p.addBasicTlv(record);
      },
      [](UserLoginProcess& p) { return p.checkPic(); });
}

int32_t SorvSdk::checkWebVerifyAndLogin(const std::string&, const Bytes& sig, int32_t tag) {
  return followUp(
      tag, [&](UserLoginProcess& p) { p.addBasicTlv(std::make_shared<SorvTlv_Buff>(0x193, sig)); },
      [](UserLoginProcess& p) { return p.checkPic(); });
}

int32_t SorvSdk::refreshSmsCode(const std::string&, uint32_t smsAppid, int32_t tag) {
  return followUp(
      tag,
      [&](UserLoginProcess& p) {
        auto record = std::make_shared<SorvTlv_0x17a>();
        record->dwSmsAppId = smsAppid;
        p.addBasicTlv(record);
      },
      [](UserLoginProcess& p) { return p.refreshSmsCode(); });
}

int32_t SorvSdk::checkSmsCodeAndLogin(const std::string&, const std::string& code, int32_t tag) {
  return followUp(
      tag,
      [&](UserLoginProcess& p) {
        auto record = std::make_shared<SorvTlv_0x17c>();
        record->sSmsCode = code;
        p.addBasicTlv(record);
        const bool prepared = negotiateSecGUID(p);
        SORV_LOG(3, "negotiateSecGUID: %d", prepared ? 1 : 0);
      },
      [](UserLoginProcess& p) { return p.checkSmsCode(); });
}

int32_t SorvSdk::checkSmsVerifyLoginAccount(const std::string& phone, uint32_t appid) {
  int32_t tag = -1;
  return checkSmsVerifyLoginAccount(phone, appid, &tag);
}

int32_t SorvSdk::checkSmsVerifyLoginAccount(const std::string& phoneIn, uint32_t appid, int32_t* tag) {
  if (!tag) return kSorvCodeBadArgument;
  ProcessPtr process;
  if (*tag == -1) {
    process = userLoginProcessManager_->defaultUserLoginProcess();
    // Not over a request that is out on the same engine.
    if (process->iInProcess == 1) return kSorvCodeBusy;
    *tag = 0;
  } else {
    process = userLoginProcessManager_->emptyUserLoginProcess();
    *tag = process->dwProcessIndex();
  }
  process->setProcessBegin("smsverifylogin");
  const std::string phone = trim(phoneIn);
  process->iLoginState = kSorvStateSmsVerifyAccount;
  auto bits = basicRecord<SorvTlv_0x100>(*process, 0x100);
  bits->dwGetSig = kSorvBitmapBase;
  bits->dwAppID = appid;
  auto record = std::make_shared<SorvTlv_String>(0x112);
  record->sString = phone;
  process->addBasicTlv(record);
  if (sorvelPlatformInfo->lang() != 0) __setLanguage(*process);
  return sendStep(*process, static_cast<uint8_t>(process->checkSmsVerifyLoginAccount()));
}

int32_t SorvSdk::refreshSmsVerifyLoginCode(const std::string&, int32_t tag) {
  auto process = processByTag(tag);
  if (!process || process->iInProcess == 1) return kSorvCodeBusy;
  process->iLoginState = kSorvStateSmsVerifyRefresh;
  if (sorvelPlatformInfo->lang() != 0) __setLanguage(*process);
  return sendStep(*process, static_cast<uint8_t>(process->refreshSmsVerifyLoginCode()));
}

int32_t SorvSdk::checkSmsVerifyLoginCode(const std::string& account, const std::string& code, int32_t tag) {
  auto process = processByTag(tag);
  if (!process || process->iInProcess == 1) return kSorvCodeBusy;
  const auto random = SorvRandStr(16);
  if (!random) return kSorvCodeBadArgument;  // no secure random bytes: no password is made
  process->iLoginState = kSorvStateSmsVerifyCode;
  auto record = std::make_shared<SorvTlv_0x127>();
  record->msgCode = code;
  if (auto given = std::dynamic_pointer_cast<SorvTlv_0x126>(process->basicTlvByTag(0x126))) {
    record->wVer = given->wVer;
    record->randData = given->randData;
  }
  process->addBasicTlv(record);
  const auto p = SorvelMd5HashBuffer(*random);
  Bytes joined(p.begin(), p.end());
  const uint64_t mUin = sorvelPlatformInfo->ddwSmsVerifyLoginMUin();
  for (int shift = 56; shift >= 0; shift -= 8) joined.push_back(static_cast<uint8_t>(mUin >> shift));
  const auto s = SorvelMd5HashBuffer(joined);
  auto ms2 = std::make_shared<SorvTlv_0x184>();
  ms2->sMS2.assign(s.begin(), s.end());
  process->addBasicTlv(ms2);
  if (sorvelPlatformInfo->lang() != 0) __setLanguage(*process);
  const int32_t result = sendStep(*process, static_cast<uint8_t>(process->checkSmsVerifyLoginCode()));
  if (result == 0) {
    // The new password is kept only once its request is on its way.
    sorvelPlatformInfo->setCSmsVerifyLoginFlag(1);
    sorvelPlatformInfo->setSmsVerifyLoginPhone(trim(account));
    sorvelPlatformInfo->setMVerifyLoginPassWordMd5(Bytes(p.begin(), p.end()));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Ticket queries

platform::PlistValue::Dictionary SorvSdk::sdkNameDictionary() const { return sorvelPlatformInfo->nameDictionary(); }

const SorvelPlatformInfo::SigDictionary& SorvSdk::sdkSigDictionary() const {
  return sorvelPlatformInfo->sigDictionary();
}

uint32_t SorvSdk::serverTime() const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return static_cast<uint32_t>(now + sorvelPlatformInfo->dwDiffTime());
}

uint32_t SorvSdk::sdkVerForApp() const { return sorvelPlatformInfo->dwMyVer(); }
uint32_t SorvSdk::sdkPubNoForApp() const { return sorvelPlatformInfo->dwMyPubNo(); }
uint32_t SorvSdk::sdkClientTypeForApp() const { return sorvelPlatformInfo->dwMyClientType(); }
std::shared_ptr<RemortServerList> SorvSdk::sdkServerInfo() const { return RemortServerList::shared(); }

bool SorvSdk::hasRememberPwdSig(const std::string& account) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return false;
  auto blob = sorvelPlatformInfo->pwdSigUser(leadingNumber(*number));
  return blob && !blob->empty();
}

void SorvSdk::clearRememberPwdSig(const std::string& account) {
  const auto number = numberTextOf(trim(account));
  if (!number) return;
  if (!sorvelPlatformInfo->clearPwdSigUser(leadingNumber(*number))) SORV_LOG(1, "password ticket clear failed");
}

std::optional<std::string> SorvSdk::sigTypeToName(uint32_t sigType) {
  for (const auto& b : kSigBits)
    if (b.bit == sigType) return std::string(b.name);
  return std::nullopt;
}

uint16_t SorvSdk::sigTypeToTlvT(uint32_t sigType) {
  for (const auto& b : kSigBits)
    if (b.bit == sigType) return b.tag;
  return 0;
}

const std::vector<uint32_t>& SorvSdk::sigWalkOrder() {
  static const std::vector<uint32_t> order = {0x1,    0x2,    0x4,     0x10,    0x20,     0x80,
                                              0x200,  0x1000, 0x2000,  0x8000,  0x4000,   0x20000,
                                              0x40000, 0x80000, 0x200000, 0x10000, 0x40};
  return order;
}

bool SorvSdk::userSigArray(std::vector<std::shared_ptr<MemSig>>& out, const std::string& account, uint32_t appid,
                           uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                           int32_t expireTime) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return false;
  auto store = storeOf(*number);
  if (!store) {
    SORV_LOG(3, "userSig is nil");
    return false;
  }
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
  if (otherNum == 0 || !(bitmap & 0x80)) return true;
  if (!otherList) return false;
  for (uint32_t i = 0; i < otherNum; ++i) {
    auto sig = store->sigByAppid(otherList[i], "ST");
    if (!sig) return false;
    out.push_back(sig);
  }
  return true;
}

bool SorvSdk::userOpenSigArray(std::vector<std::shared_ptr<MemSig>>& out, const std::string& account,
                               uint32_t num, const uint32_t* list) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return false;
  auto store = storeOf(*number);
  if (!store) return false;
  if (num == 0 || !list) return true;
  for (uint32_t i = 0; i < num; ++i)
    if (auto sig = store->openSigByAppid(list[i])) out.push_back(sig);
  return true;
}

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

uint8_t SorvSdk::serverReplyErrorCode() const {
  auto process = tmpProcess_.lock();
  return process ? process->sorvProtocol()->cReplyCode() : 0;
}

int32_t SorvSdk::serverReplyErrorActionType() const {
  auto process = tmpProcess_.lock();
  return process ? process->sorvProtocol()->replyCodeActionType() : 0;
}

void SorvSdk::__loginFailed(UserLoginProcess& process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  auto receiver = receiverOf(process);
  if (receiver && receiver->answers(SorvCallbackProtocol::Method::LoginFailed))
    receiver->loginFailed(result, std::move(errInfo), process.dwProcessIndex());
}

void SorvSdk::__quickloginFailed(UserLoginProcess& process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  auto receiver = receiverOf(process);
  if (receiver && receiver->answers(SorvCallbackProtocol::Method::QuickLoginFailed))
    receiver->quickLoginFailed(result, std::move(errInfo), process.dwProcessIndex());
}

void SorvSdk::__SmsVerifyLoginFailed(UserLoginProcess& process, int32_t result,
                                     std::shared_ptr<SorvErrInfo> errInfo) {
  auto receiver = receiverOf(process);
  if (receiver && receiver->answers(SorvCallbackProtocol::Method::SmsVerifyLoginFailed))
    receiver->SmsVerifyLoginFailed(result, std::move(errInfo), process.dwProcessIndex());
}

// ---------------------------------------------------------------------------------------------
// Reply handling: the engine's callbacks after a server reply

namespace {

std::shared_ptr<UserLoginProcess> sharedOf(UserLoginProcessManager& pool, UserLoginProcess* process) {
  return process ? pool.userLoginProcessByTag(process->dwProcessIndex()) : nullptr;
}

uint32_t nowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

template <typename T>
std::shared_ptr<T> recordOf(UserLoginProcess& process, uint16_t tag) {
  return std::dynamic_pointer_cast<T>(process.basicTlvByTag(tag));
}

const std::vector<uint8_t>* bufferOf(const SorvProtocol::TlvPtr& record) {
  auto* buff = dynamic_cast<const SorvTlv_Buff*>(record.get());
  return buff ? &buff->acSigBuff : nullptr;
}

// How one result record is stored (the ticket table).
enum class Store { Bytes, Key, None };
struct TicketRule {
  uint16_t tag;
  uint32_t type;
  const char* name;
  Store store;
  bool listed;  // once per type
};
constexpr TicketRule kTicketRules[] = {
    {0x101, 0x1, "A4", Store::Bytes, true},          {0x102, 0x10, "A8", Store::Bytes, true},
    {0x103, 0x20, "ST_WEB", Store::Bytes, true},     {0x10a, 0x40, "TGT", Store::Bytes, true},
    {0x10b, 0x2, "A5", Store::Bytes, true},          {0x10d, 0x40, "TGT", Store::Key, false},
    {0x10e, 0x80, "ST", Store::Key, false},          {0x114, 0x80, "ST", Store::Bytes, true},
    {0x115, 0x4, "MINIA2", Store::Bytes, true},      {0x11c, 0x200, "LSKEY", Store::Bytes, true},
    {0x120, 0x1000, "SKEY", Store::Bytes, true},     {0x121, 0x2000, "SIG64", Store::Bytes, true},
    {0x133, 0x10000, "ST_NEW", Store::Bytes, true},  {0x134, 0x10000, "ST_NEW", Store::Key, false},
    {0x136, 0x20000, "VKEY", Store::Bytes, true},    {0x143, 0x40000, "D2", Store::Bytes, true},
    {0x164, 0x80000, "SID", Store::Bytes, true},     {0x171, 0x200000, "AQSIG", Store::Bytes, true},
    {0x305, 0x40000, "D2", Store::Key, false},
};

const TicketRule* ruleOf(uint16_t tag) {
  for (const auto& r : kTicketRules)
    if (r.tag == tag) return &r;
  return nullptr;
}

}  // namespace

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

void SorvSdk::walkResultRecords(UserLoginProcess& process, MemUserAppidSig& store,
                                std::vector<std::shared_ptr<MemSig>>* list, bool tgtgtOnly) {
  const uint32_t now = nowSeconds();
  std::vector<uint32_t> listedTypes;
  auto note = [&](const std::shared_ptr<MemSig>& sig, uint32_t type, bool once) {
    if (!list) return;
    if (once) {
      if (std::find(listedTypes.begin(), listedTypes.end(), type) != listedTypes.end()) return;
      listedTypes.push_back(type);
    }
    list->push_back(sig);
  };
  // A ticket kept under the account and listed for the caller.
  auto keepListed = [&](const char* name, uint32_t appid, std::vector<uint8_t> key, std::vector<uint8_t> bytes,
                        uint32_t type) {
    auto sig = std::make_shared<MemSig>();
    sig->sigName = name;
    sig->dwAppid = appid;
    sig->sigKey = std::move(key);
    sig->sig = std::move(bytes);
    store.setSig(sig);
    note(sig, type, false);
  };
  // A web key by its domain name: made on first sight, its bytes and time replaced after.
  auto keepWebKey = [&](const char* domain, uint32_t appid, const std::vector<uint8_t>& bytes) {
    auto sig = store.skeySigByDomain(domain);
    if (!sig) {
      sig = std::make_shared<MemSig>();
      sig->sigName = domain;
      sig->sigDesc = domain;
      sig->dwAppid = appid;
      store.setSKeySig(sig);
    }
    sig->sig = bytes;
    sig->dwSigTime = now;
  };
  // The sign-in's TGTGT, made on first sight.
  auto tmpTGTGT = [&] {
    auto tgtgt = process.tmpTGTGT();
    if (!tgtgt) {
      tgtgt = std::make_shared<MemSig>();
      process.setTmpTGTGT(tgtgt);
    }
    return tgtgt;
  };
  const auto priority = recordOf<SorvTlv_0x11f>(process, 0x11f);
  // The walk goes by tag text, then app id text (the engine's ordered maps).
  for (const auto& [tagText, byAppid] : process.reslutSigTlvList()) {
    for (const auto& [appidText, record] : byAppid) {
      if (!record) continue;
      const uint16_t tag = record->wTlvT;
      const uint32_t appid = leadingNumber(appidText);
      const auto* buffer = bufferOf(record);
      if (tgtgtOnly && tag != 0x106 && tag != 0x10c && tag != 0x16a) continue;
      switch (tag) {
        case 0x106: {
          if (!buffer) break;
          auto tgtgt = tmpTGTGT();
          tgtgt->sig = *buffer;
          tgtgt->dwAppid = process.dwTmpByAppid;
          tgtgt->sigName = "TGTGT";
          process.hasNewTGTGT = 1;
          break;
        }
        case 0x10c: {
          if (!buffer) break;
          auto tgtgt = tmpTGTGT();
          tgtgt->sigKey = *buffer;
          break;
        }
        case 0x16a:
          if (buffer) process.setTmpNoPicSig(*buffer);
          break;
        case 0x11d:
          if (auto* st = dynamic_cast<const SorvTlv_0x11d*>(record.get())) {
            keepListed("ST", st->dwAppid, std::vector<uint8_t>(st->acSigKey.begin(), st->acSigKey.end()),
                       st->acSig.vector(), 0x400);
          }
          break;
        case 0x125:
          if (auto* open = dynamic_cast<const SorvTlv_0x125*>(record.get())) {
            keepListed("OPENKEY", appid, open->openId, open->acSigBuff, 0x4000);
          }
          break;
        case 0x132:
          if (auto* token = dynamic_cast<const SorvTlv_0x132*>(record.get())) {
            keepListed("ACCESSTOKEN", appid, token->openId, token->accessToken, 0x8000);
          }
          break;
        case 0x135: {
          if (!buffer) break;
          auto sig = std::make_shared<MemSig>();
          sig->sigName = "DEV";
          sig->dwAppid = appid;
          sig->sig = *buffer;
          sorvelPlatformInfo->setDeviceSig(sig);
          break;
        }
        case 0x16c: {
          auto* domains = dynamic_cast<const SorvTlv_0x16c*>(record.get());
          if (!domains) break;
          for (const auto& [domain, bytes] : domains->pskeyDic) {
            auto sig = std::make_shared<MemSig>();
            sig->sigName = domain;
            sig->sigDesc = domain;
            sig->dwSigTime = now;
            sig->dwAppid = appid;
            sig->sig = bytes;
            store.setSKeySig(sig);
          }
          break;
        }
        case 0x16d: {
          if (!buffer) break;
          keepWebKey("SUPER_SKEY", appid, *buffer);
          break;
        }
        case 0x403:
          if (buffer && sorvelPlatformInfo->setSaveRandSeedToConfig(*buffer, process.pkgHeadUin()) == 0)
            SORV_LOG(1, "random seed not stored");
          break;
        default: {
          const auto* rule = ruleOf(tag);
          if (!rule || !buffer) break;
          auto sig = store.sigByAppid(appid, rule->name);
          if (!sig) {
            sig = std::make_shared<MemSig>();
            sig->sigName = rule->name;
            sig->sigDesc = rule->name;
            sig->dwAppid = appid;
            store.setSig(sig);
          }
          if (rule->store == Store::Key) {
            sig->sigKey = *buffer;
          } else {
            sig->sig = *buffer;
          }
          sig->dwSigTime = now;
          if (tag == 0x10a && priority) store.setPriority(priority->dwPriority, priority->dwExchangeTime, appid);
          if (tag == 0x120) {
            keepWebKey("SKEY", appid, *buffer);
          }
          if (rule->listed) note(sig, rule->type, true);
          break;
        }
      }
    }
  }
}

void SorvSdk::fillUserInfo(UserLoginProcess& process, MemUserAppidSig& store) {
  auto info = store.userInfo();
  const uint32_t uin = process.pkgHeadUin();
  info->setDwUserUin(uin);
  auto name = recordOf<SorvTlv_0x118>(process, 0x118);
  if (name && name->sName && !name->sName->empty()) {
    info->setSUserMainAccount(*name->sName);
    if (!sorvelPlatformInfo->setNameToConfig(*name->sName, uin)) SORV_LOG(1, "name map write failed");
  } else {
    info->setSUserMainAccount(std::to_string(uin));
  }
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

std::optional<SorvSdk::Bytes> SorvSdk::encodePasswordTicket(UserLoginProcess& process, MemUserAppidSig& store,
                                                           uint32_t uin) {
  auto tgtgt = process.tmpTGTGT();
  if (!tgtgt) return std::nullopt;
  const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
  const auto noPic = process.tmpNoPicSig();
  // The same ticket again keeps the stored blob: enciphering it anew would change the config's bytes
  // (fresh padding) and cost the sign-in a commit for nothing.
  if (auto stored = sorvelPlatformInfo->pwdSigUser(uin)) {
    MemSig held;
    if (store.decodeUserPwdSigData(*stored, tgtgt->dwAppid, std::span<const uint8_t>(key), held) == 0 &&
        held.sig == tgtgt->sig && held.sigKey == tgtgt->sigKey && held.sigName == tgtgt->sigName &&
        held.dwAppid == tgtgt->dwAppid && sorvelPlatformInfo->noPicSigUser(uin).value_or(Bytes{}) == noPic.value_or(Bytes{})) {
      return stored;
    }
  }
  Bytes out;
  out.reserve(1000);
  if (!store.encodeUserPwdSig(*tgtgt, std::span<const uint8_t>(key), out)) {
    SORV_LOG(1, "password ticket not encoded");
    return std::nullopt;
  }
  if (sorvelPlatformInfo->setSavePwdSigToConfig(out, noPic ? *noPic : Bytes{}, uin) == 0)
    SORV_LOG(1, "password ticket not stored");
  return out;
}

void SorvSdk::protocolLoginSuccessSig(UserLoginProcess* p) {
  if (!p) return;
  auto hold = sharedOf(*userLoginProcessManager_, p);
  UserLoginProcess& process = *p;
  auto receiver = receiverOf(process);
  const int32_t tag = process.dwProcessIndex();

  switch (process.iLoginState) {
    case kSorvStateNameToUin: {
      auto name = recordOf<SorvTlv_String>(process, 0x112);
      auto number = recordOf<SorvTlv_0x113>(process, 0x113);
      if (name && name->sString && number && !sorvelPlatformInfo->setNameToConfig(*name->sString, number->dwUin))
        SORV_LOG(1, "name map write failed");
      tmpProcess_ = hold;
      process.resetEcdhBackSig();
      process.iLoginState = kSorvStateIdle;
      process.iInProcess = 0;
      const int32_t code = __loginWithPasswd(process, process.tmpUserAccount().value_or(""), process.dwTmpAppid,
                                             process.tmpUserPasswd(), process.dwTmpBitmap,
                                             static_cast<int32_t>(process.tmpflag), 1);
      if (code != 0) {
        __loginFailed(process, code, SorvErrInfo::makeByLibrary(static_cast<uint32_t>(code), kWordingLoginFailedAndTry));
        // A refused restart has reset the process and ended the record already.
        if (process.iLoginState != kSorvStateIdle || process.iInProcess != 0) {
          __resetLoginProcess__(process);
          process.setProcessEnd(std::string("login"), static_cast<int16_t>(code));
        }
      }
      return;
    }
    case kSorvStateQuickLogin: {
      process.iLoginState = kSorvStateIdle;
      process.iInProcess = 0;
      process.setProcessEnd(std::string("quicklogin"), 0);
      const uint32_t uin = process.pkgHeadUin();
      auto store = storeForUin(uin);
      walkResultRecords(process, *store, nullptr, true);
      if (!sorvelPlatformInfo->writeSigDataTofile()) SORV_LOG(1, "sig file write failed");
      (void)encodePasswordTicket(process, *store, uin);
      Bytes data;
      if (auto quick = process.basicTlvByTag(0x169))
        if (const auto* b = bufferOf(quick)) data = *b;
      if (receiver) receiver->quickLoginSuccess(uin, process.dwTmpAppid, data, tag);
      __resetLoginProcess__(process);
      return;
    }
    case kSorvStateSmsVerifyAccount: {
      auto name = recordOf<SorvTlv_String>(process, 0x112);
      auto number = recordOf<SorvTlv_0x113>(process, 0x113);
      if (name && name->sString && number && !sorvelPlatformInfo->setNameToConfig(*name->sString, number->dwUin))
        SORV_LOG(1, "name map write failed");
      tmpProcess_ = hold;
      process.resetEcdhBackSig();
      protocolInputSmsCodeBySmsVerifyLogin(p);
      return;
    }
    case kSorvStateSmsVerifyRefresh:
      protocolInputSmsCodeBySmsVerifyLogin(p);
      return;
    case kSorvStateSmsVerifyCode: {
      auto name = recordOf<SorvTlv_String>(process, 0x112);
      auto number = recordOf<SorvTlv_0x113>(process, 0x113);
      if (name && name->sString && number && !sorvelPlatformInfo->setNameToConfig(*name->sString, number->dwUin))
        SORV_LOG(1, "name map write failed");
      protocolSmsCodeSuccessBySmsVerifyLogin(p);
      return;
    }
    default:
      break;
  }

  // A completed login.
  const uint32_t uin = process.pkgHeadUin();
  const std::string number = std::to_string(uin);
  auto store = storeForUin(uin);
  fillUserInfo(process, *store);
  std::vector<std::shared_ptr<MemSig>> list;
  list.reserve(10);
  walkResultRecords(process, *store, &list, false);
  const int32_t state = process.iLoginState;
  if (state == kSorvStatePasswd && !sorvelPlatformInfo->resetLastLoginInfo()) SORV_LOG(1, "last login info not reset");
  if ((state == kSorvStatePasswd || state == kSorvStateExchange || state == kSorvStateExchangeD2) &&
      !sorvelPlatformInfo->setLastLoginUserAccount(number))
    SORV_LOG(1, "last login account write failed");
  if (process.dwTmpAppid == 16) {
    std::function<void(const SorvUserInfo&)> inserter;
    {
      std::lock_guard lock(removerMutex());
      inserter = accountListInserter();
    }
    if (inserter) inserter(*store->userInfo());
  }
  if (sorvelPlatformInfo->dwSecGUIDFlag() == 1 &&
      sorvelPlatformInfo->dwSecGUIDTag() == static_cast<uint32_t>(tag)) {
    if (sorvelPlatformInfo->setSaveSecGUIDInfoToConfig(uin) == 0) SORV_LOG(1, "secure-GUID values not stored");
    sorvelPlatformInfo->setDwSecGUIDFlag(0);
  }
  std::optional<Bytes> pwdSig;
  if (process.hasNewTGTGT) {
    process.hasNewTGTGT = 0;
    pwdSig = encodePasswordTicket(process, *store, store->userInfo()->dwUserUin());
  }
  if (receiver) receiver->loginSuccessSig(list, store->userInfo(), pwdSig, tag);
  process.setProcessEnd(std::nullopt, 0);
  process.reportLoginInfoWithSdk(this);
  __resetLoginProcess__(process);
  if (!sorvelPlatformInfo->writeSigDataTofile()) SORV_LOG(1, "sig file write failed");
}

void SorvSdk::protocolLoginFailed(UserLoginProcess* p, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  if (!p) return;
  auto hold = sharedOf(*userLoginProcessManager_, p);
  UserLoginProcess& process = *p;
  const int32_t state = process.iLoginState;
  if (state >= kSorvStateSmsVerifyAccount || state == kSorvStateQuickLogin) {
    const bool quick = state == kSorvStateQuickLogin;
    const std::string record = quick ? "quicklogin" : "smsverifylogin";
    process.iLoginState = kSorvStateIdle;
    process.iInProcess = 0;
    process.setProcessEnd(record, static_cast<int16_t>(result));
    if (quick) {
      __quickloginFailed(process, result, std::move(errInfo));
    } else {
      __SmsVerifyLoginFailed(process, result, std::move(errInfo));
    }
    __resetLoginProcess__(process);
    return;
  }
  tmpProcess_ = hold;
  if (state != kSorvStateIdle && serverReplyErrorCode() == 15)
    clearUserLoginData(process.tmpUserAccount().value_or(""), process.dwTmpByAppid);
  int16_t recordCode = 17;
  int32_t appResult = 1;
  if (result == 1) {
    recordCode = 1;
  } else if (result == 5) {
    recordCode = 19;
    appResult = 19;
  } else if (result == 16 || result == 18 || result == 19) {
    recordCode = 16;
    appResult = 16;
    if (auto account = process.tmpUserAccount()) sorvelPlatformInfo->clearNameToUin(*account);
  }
  // State 0 (the reply to a secure-GUID negotiation): reported and ended like any other, so that
  // neither the process nor the caller's request stays marked in flight.
  process.iInProcess = 0;
  process.setProcessEnd(std::nullopt, recordCode);
  __loginFailed(process, appResult, std::move(errInfo));
  if (process.uploadLog(this) != 0) SORV_LOG(3, "process report not uploaded");
  __resetLoginProcess__(process);
}

void SorvSdk::protocolShowPicture(UserLoginProcess* p) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  UserLoginProcess& process = *p;
  process.setProcessStep(std::nullopt, 2);
  auto receiver = receiverOf(process);
  if (auto url = process.basicTlvByTag(0x192); url && bufferOf(url)) {
    const auto* bytes = bufferOf(url);
    if (receiver) receiver->showWebVerify(std::string(bytes->begin(), bytes->end()), process.dwProcessIndex());
  } else {
    Bytes picture;
    if (auto record = recordOf<SorvTlv_0x105>(process, 0x105)) picture = record->acPicData;
    SorvWordingDict wording;
    if (auto words = recordOf<SorvTlv_0x165>(process, 0x165))
      wording.assign(words->picWordings().begin(), words->picWordings().end());
    if (wording.empty()) wording.emplace_back("pic_reason", SorvWording::singleton().wording(kWordingNeedPic));
    if (receiver) receiver->showPicture(picture, wording, process.dwProcessIndex());
  }
  process.disconnect();
  process.iInProcess = 0;
}

void SorvSdk::protocolInputSmsCode(UserLoginProcess* p, std::shared_ptr<SorvMbPhoneInfo> phone) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  p->setProcessStep(std::nullopt, 160);
  if (auto receiver = receiverOf(*p)) receiver->inputSmsCode(std::move(phone), p->dwProcessIndex());
  p->disconnect();
  p->iInProcess = 0;
}

void SorvSdk::protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess* p) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  p->setProcessStep(std::nullopt, 208);
  uint16_t count = 0, timeout = 0;
  if (auto limits = recordOf<SorvTlv_0x182>(*p, 0x182)) {
    count = limits->wMsgCnt;
    timeout = limits->wTimeOut;
  }
  std::string msg;
  if (auto text = p->basicTlvByTag(0x181))
    if (const auto* b = bufferOf(text)) msg = Base64::base64EncodedDataToString(*b).value_or("");
  if (auto receiver = receiverOf(*p)) receiver->inputSmsCodeBySmsVerifyLogin(count, timeout, msg, p->dwProcessIndex());
  p->disconnect();
  p->iInProcess = 0;
}

void SorvSdk::protocolSmsCodeSuccessBySmsVerifyLogin(UserLoginProcess* p) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  p->setProcessStep(std::nullopt, 208);
  if (auto receiver = receiverOf(*p)) receiver->SmsCodeSuccessBySmsVerifyLogin(p->dwProcessIndex());
  p->disconnect();
  p->iInProcess = 0;
}

void SorvSdk::protocolLoginError(UserLoginProcess* p, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  SORV_LOG(2, "SMS code error: result %d, code %u", result, errInfo ? static_cast<unsigned>(errInfo->wErrorCode()) : 0u);
  p->setProcessStep(std::nullopt, static_cast<int16_t>(result));
  auto receiver = receiverOf(*p);
  if (result == 216) {
    if (receiver) receiver->inputSmsCodeErrorBySmsVerifyLogin(std::move(errInfo), p->dwProcessIndex());
    return;
  }
  if (receiver) receiver->inputSmsCodeError(std::move(errInfo), p->dwProcessIndex());
  p->disconnect();
  p->iInProcess = 0;
  if (p->uploadLog(this) != 0) SORV_LOG(3, "process report not uploaded");
}

bool SorvSdk::negotiateSecGUID(UserLoginProcess& process) {
  sorvelPlatformInfo->resetSecGUIDParam();
  std::optional<Bytes> salt, seed;
  for (const auto& [tagText, byAppid] : process.reslutSigTlvList()) {
    for (const auto& [appidText, record] : byAppid) {
      if (!record) continue;
      const auto* b = bufferOf(record);
      if (!b) continue;
      if (record->wTlvT == 0x402) salt = *b;
      if (record->wTlvT == 0x403) seed = *b;
    }
  }
  // The reply's own records count too (the engine keeps them among the basic records).
  if (!salt)
    if (auto r = process.basicTlvByTag(0x402); r && bufferOf(r)) salt = *bufferOf(r);
  if (!seed)
    if (auto r = process.basicTlvByTag(0x403); r && bufferOf(r)) seed = *bufferOf(r);
  if (!salt || !seed) {
    SORV_LOG(2, "secure-GUID negotiation: salt or seed missing");
    return false;
  }
  if (!sorvelPlatformInfo->generateSecGUID_SecG(*salt, *seed)) {
    SORV_LOG(1, "secure-GUID values not made");
    return false;
  }
  auto secG = sorvelPlatformInfo->SecG();
  if (!secG) return false;
  basicRecord<SorvTlv_Buff>(process, 0x401)->acSigBuff = *secG;
  sorvelPlatformInfo->setDwSecGUIDFlag(1);
  sorvelPlatformInfo->setDwSecGUIDTag(static_cast<uint32_t>(process.dwProcessIndex()));
  return true;
}

void SorvSdk::protocolNegotiateSecGUID(UserLoginProcess* p) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  UserLoginProcess& process = *p;
  process.resetEcdhBackSig();
  process.iLoginState = kSorvStateIdle;
  process.iInProcess = 0;
  int32_t code = 0;
  if (negotiateSecGUID(process)) {
    const int sent = process.negotiateSecGUID();
    if (sent == 0) {
      // Out: marked in flight so that nothing else is sent over it until its reply.
      process.iInProcess = 1;
      return;
    }
    code = sent;
  }
  // Result 0 when the preparation failed: the receiver must treat any failure call as a failure.
  __loginFailed(process, code, SorvErrInfo::makeByLibrary(static_cast<uint32_t>(code), kWordingLoginFailedAndTry));
  __resetLoginProcess__(process);
  process.setProcessEnd(std::string("login"), static_cast<int16_t>(code));
}

// ---------------------------------------------------------------------------------------------
// Login challenge

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnFree>;

Bn bnOf(const std::vector<uint8_t>& bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

std::atomic<uint32_t>& modulusLimitBits() {
  static std::atomic<uint32_t> bits{4096};
  return bits;
}

constexpr uint32_t kChallengeTries = 10001;

}  // namespace

void SorvSdk::setChallengeModulusLimitBits(uint32_t bits) { modulusLimitBits() = bits; }
uint32_t SorvSdk::challengeModulusLimitBits() { return modulusLimitBits(); }

std::optional<SorvSdk::ChallengeAnswer> SorvSdk::solveChallenge(const Bytes& g, const Bytes& n, const Bytes& y,
                                                                 const Bytes& s) {
  BnCtx ctx(BN_CTX_new());
  Bn G = bnOf(g), N = bnOf(n), Y = bnOf(y), X = bnOf(s), R(BN_new());
  if (!ctx || !G || !N || !Y || !X || !R) return std::nullopt;
  // A larger modulus would hold the run queue far too long.
  if (static_cast<uint32_t>(BN_num_bits(N.get())) > challengeModulusLimitBits()) {
    SORV_LOG(1, "challenge modulus of %d bits over the limit", BN_num_bits(N.get()));
    return std::nullopt;
  }
  ChallengeAnswer answer;
  for (uint32_t k = 1; k <= kChallengeTries; ++k) {
    if (k > 1 && BN_add_word(X.get(), 1) != 1) return std::nullopt;
    answer.tries = k;
    if (BN_is_zero(X.get())) {
      // An exponent of zero gives 1 whatever the modulus (the library gives 0 for modulus 1).
      if (BN_one(R.get()) != 1) return std::nullopt;
    } else if (BN_is_zero(N.get()) || BN_mod_exp(R.get(), G.get(), X.get(), N.get(), ctx.get()) != 1) {
      return std::nullopt;
    }
    if (BN_cmp(R.get(), Y.get()) == 0) break;
  }
  answer.x.resize(static_cast<size_t>(BN_num_bytes(X.get())));
  if (!answer.x.empty()) BN_bn2bin(X.get(), answer.x.data());
  return answer;
}

void SorvSdk::caculateChallenge(UserLoginProcess* p) {
  if (!p) return;
  UserLoginProcess& process = *p;
  auto record = recordOf<SorvTlv_0x122>(process, 0x122);
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  process.disconnect();
  SORV_LOG(3, "challenge: start");
  const auto start = std::chrono::steady_clock::now();
  const Bytes none;
  const auto answer = solveChallenge(record ? record->G : none, record ? record->N : none,
                                     record ? record->Y : none, record ? record->S : none);
  int32_t result = 17;
  if (answer) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto millis = static_cast<uint32_t>(elapsed.count());
    SORV_LOG(3, "challenge: %u tries, %u ms", answer->tries, millis);
    auto reply = std::make_shared<SorvTlv_0x123>();
    reply->G = record->G;
    reply->N = record->N;
    reply->Y = record->Y;
    reply->X = answer->x;
    reply->dwCalTime = millis;
    process.addBasicTlv(reply);
    if (sorvelPlatformInfo->lang() != 0) __setLanguage(process);
    result = returnValue(static_cast<uint8_t>(process.checkChallenge(millis) & 0xFF), process);
    if (result == 0) {
      process.setProcessStep(std::nullopt, 0);
      return;
    }
  }
  SORV_LOG(1, "challenge failed: %d", result);
  process.setProcessEnd(std::nullopt, 17);
  __loginFailed(process, result, SorvErrInfo::makeByLibrary(static_cast<uint32_t>(result), kWordingLoginFailedAndTry));
}

void SorvSdk::protocolSetPwdFlag(UserLoginProcess*, int8_t) {}

void SorvSdk::setAccountListInserter(std::function<void(const SorvUserInfo&)> inserter) {
  std::lock_guard lock(removerMutex());
  accountListInserter() = std::move(inserter);
}

}  // namespace sorvel
