// Platform information: the stored configuration, the sig file, the user login info, the share
// key and the extension copy. The keys that decipher stored blobs are in SorvelPlatformInfoKeys.cpp,
// the secure-GUID values in SorvelPlatformInfoSecGuid.cpp.
//
// Every file here holds keys or tickets, so each is written whole, owner-only, through the store
// commit (platform/fs/StoreWrites): a process killed mid-write leaves the old or the new file, and
// the writes of one sign-in reach the disk together, after its callback.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "login/core/MemUserAppidSig.h"
#include "login/core/SafeSingleItemWrapper.h"
#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvUserInfo.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/core/SorvelPlatformInfoDetail.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/StoreWrites.h"
#include "platform/keychain/Keychain.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"

namespace sorvel {

using detail::first16;
using detail::uinKey;

using platform::PlistValue;
using Bytes = SorvelPlatformInfo::Bytes;

namespace {

constexpr const char* kUserPwdSig = "SorvelUserPwdSig";
constexpr const char* kUserNoPicSig = "SorvelUserNoPicSig";
constexpr const char* kUserName = "SorvelUserName";
constexpr const char* kNoPwdFlag = "SorvelNoPwdFlag";
constexpr const char* kSigTime = "SorvelSigTime";
constexpr const char* kLastInfo = "SorvelLastInfo";

// Stored files hold a few users; anything near this is not ours.
constexpr size_t kMaxStoredFileBytes = 16u * 1024 * 1024;

std::optional<PlistValue::Dictionary> readDictionaryFile(const std::filesystem::path& path, bool* existed) {
  *existed = platform::StoreWrites::exists(path);
  if (!*existed) return std::nullopt;
  auto bytes = platform::StoreWrites::read(path, kMaxStoredFileBytes);
  if (!bytes) return std::nullopt;
  auto value = platform::readPropertyList(*bytes);
  if (!value || !value->dictionary()) return std::nullopt;
  return std::move(*value->dictionary());
}

bool writeDictionaryFile(const std::filesystem::path& path, const PlistValue::Dictionary& dic,
                         platform::StoreWrites::Change change = platform::StoreWrites::Change::MustLast) {
  auto bytes = platform::writePropertyList(PlistValue(dic), platform::PlistFormat::Binary);
  if (!bytes) {
    SORV_LOG(1, "%s not encoded: %s", path.filename().c_str(), bytes.error.c_str());
    return false;
  }
  // Through the store commit: during a sign-in the files are written once, after its callback, and
  // a file that already holds these bytes is not written at all.
  if (!platform::StoreWrites::write(path, *bytes, change)) {
    SORV_LOG(1, "%s not written", path.filename().c_str());
    return false;
  }
  return true;
}

std::optional<Bytes> archiveSigs(const SorvelPlatformInfo::SigDictionary& sigs) {
  platform::ArchivedObject::Dictionary root;
  for (const auto& [uin, user] : sigs) {
    if (user) root.emplace(uin, platform::ArchivedObject(user));
  }
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(std::move(root)));
  if (!archive) {
    SORV_LOG(1, "tickets not archived: %s", archive.error.c_str());
    return std::nullopt;
  }
  return std::move(*archive);
}

// What the tickets say, without the times they were last stored at: a sign-in that got the same
// tickets back changes only those times, and they need not reach the disk at once.
std::string ticketSubstance(const SorvelPlatformInfo::SigDictionary& sigs) {
  std::string out;
  auto text = [&](std::string_view v) {
    out += std::to_string(v.size());
    out += ':';
    out.append(v);
  };
  auto bytes = [&](const std::optional<Bytes>& b) {
    if (!b) return void(out += '-');
    text(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  };
  auto number = [&](uint32_t n) { text(std::to_string(n)); };
  for (const auto& [uin, user] : sigs) {
    text(uin);
    if (!user) continue;
    if (const auto& info = user->userInfo()) {
      number(info->dwUserUin());
      text(info->sUserMainAccount().value_or("-"));
      text(info->sNickName().value_or("-"));
      text(info->sFaceUrl().value_or("-"));
      number(info->wFaceId());
      number(info->cAge());
      number(info->cGender());
      bytes(info->quickLoginData());
    }
    if (!user->userSigList()) continue;
    for (const auto& [key, entry] : user->userSigList()->appidSigDic) {
      text(key);
      if (!entry) continue;
      number(entry->dwAppid);
      number(entry->dwPriority);
      number(entry->dwExpTime);
      if (!entry->memSigManager) continue;
      for (const auto& [name, sig] : entry->memSigManager->sigDict) {
        text(name);
        if (!sig) continue;
        number(sig->dwAppid);
        number(sig->dwValidTime);
        bytes(sig->sig);
        bytes(sig->sigKey);
        text(sig->sigName.value_or("-"));
        text(sig->sigDesc.value_or("-"));
      }
    }
  }
  return out;
}

std::string trimmed(std::string_view text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// ----- Files and the config dictionary

std::filesystem::path SorvelPlatformInfo::dataSafeFilePathWithName(std::string_view name) {
  const auto folder = platform::AppFolders::library() / kConfFolder;
  if (!platform::ensureDirectory(folder, platform::FileProtection::OwnerOnly)) {
    SORV_LOG(1, "SorvelConf folder cannot be made (%s)", platform::lastFileProblem().c_str());
  }
  return folder / std::string(name);
}

void SorvelPlatformInfo::reloadStoredFiles() {
  loadConfig();
  loadUserLoginInfo();
}

void SorvelPlatformInfo::loadConfig() {
  std::lock_guard lock(storeMutex_);
  filePath_ = dataSafeFilePathWithName(kConfigFileName);
  bool existed = false;
  if (auto dic = readDictionaryFile(filePath_, &existed)) {
    sorvelConfigDic_ = std::move(*dic);
    cIsNew_ = 0;
    return;
  }
  sorvelConfigDic_.clear();
  cIsNew_ = 1;
  if (existed) {
    // The next write replaces it; keep what was there for whoever looks into it.
    SORV_LOG(1, "config file does not read, starting empty");
    if (auto bytes = platform::StoreWrites::read(filePath_, kMaxStoredFileBytes)) {
      auto damaged = filePath_;
      damaged += ".damaged";
      if (!platform::writeFileAtomically(damaged, *bytes, platform::FileProtection::OwnerOnly)) {
        SORV_LOG(1, "damaged config not kept aside");
      }
    }
  }
}

bool SorvelPlatformInfo::writeConfigLocked() { return writeDictionaryFile(filePath_, sorvelConfigDic_); }

std::optional<PlistValue> SorvelPlatformInfo::configObjectForKey(std::string_view key) const {
  std::lock_guard lock(storeMutex_);
  auto it = sorvelConfigDic_.find(key);
  if (it == sorvelConfigDic_.end()) return std::nullopt;
  return it->second;
}

bool SorvelPlatformInfo::setConfigObject(PlistValue value, std::string_view key) {
  std::lock_guard lock(storeMutex_);
  sorvelConfigDic_.insert_or_assign(std::string(key), std::move(value));
  return writeConfigLocked();
}

PlistValue::Dictionary SorvelPlatformInfo::sorvelConfigDic() const {
  std::lock_guard lock(storeMutex_);
  return sorvelConfigDic_;
}

PlistValue::Dictionary SorvelPlatformInfo::configDictionaryLocked(std::string_view key) const {
  auto it = sorvelConfigDic_.find(key);
  if (it == sorvelConfigDic_.end() || !it->second.dictionary()) return {};
  return *it->second.dictionary();
}

std::optional<Bytes> SorvelPlatformInfo::perUinBytes(const char* dictKey, uint32_t uin) const {
  std::lock_guard lock(storeMutex_);
  auto it = sorvelConfigDic_.find(dictKey);
  if (it == sorvelConfigDic_.end()) return std::nullopt;
  const PlistValue* v = it->second.find(uinKey(uin));
  if (!v || !v->data()) return std::nullopt;
  return *v->data();
}

// ----- Sig file

std::optional<SorvelPlatformInfo::SigDictionary> SorvelPlatformInfo::decodeSigArchive(
    std::span<const uint8_t> archive) {
  auto root = platform::KeyedUnarchiver::unarchivedObject(archive, MemUserAppidSig::archiveClasses());
  if (!root || !root->dictionary()) return std::nullopt;
  SigDictionary sigs;
  for (const auto& [uin, object] : *root->dictionary()) {
    if (auto user = object.objectAs<MemUserAppidSig>()) sigs.emplace(uin, std::move(user));
  }
  return sigs;
}

void SorvelPlatformInfo::loadSigFile() {
  std::lock_guard lock(storeMutex_);
  sigFilePath_ = dataSafeFilePathWithName(kSigFileName);
  sigDictionary_.clear();
  auto bytes = platform::StoreWrites::read(sigFilePath_, kMaxStoredFileBytes);
  if (!bytes || bytes->empty()) return;
  Bytes plain;
  std::optional<SigDictionary> sigs;
  if (tryDecrypt(*bytes, std::nullopt, plain)) {
    sigs = decodeSigArchive(plain);
  } else {
    sigs = decodeSigArchive(*bytes);  // a file stored without cipher
  }
  // The archive is not kept as last written: the key it was written under is not known here, and
  // the first write re-enciphers it under the file key.
  if (!sigs) {
    SORV_LOG(2, "sig file of %zu bytes does not decode, no tickets", bytes->size());
    return;
  }
  sigDictionary_ = std::move(*sigs);
  lastSigSubstance_ = ticketSubstance(sigDictionary_);
  printUserInfoList();
}

bool SorvelPlatformInfo::writeSigDataTofile() {
  std::lock_guard lock(storeMutex_);
  auto archive = archiveSigs(sigDictionary_);
  if (!archive) return false;
  const Bytes key = tgtgtKeyFromKeyChain();
  const SorvKeyBytes k = SorvBlobKey(std::span<const uint8_t>(key));
  // The cipher sizes its own output (n + 17 at most), so an archive of any length fits.
  // Written whenever the archive changed: the cipher's padding is new each time, so the file's bytes
  // always differ. Only a change of the tickets themselves must reach the disk at once.
  if (*archive == lastSigArchive_ && key == lastSigKey_) {
    printAllMemsig();
    return true;
  }
  std::string substance = ticketSubstance(sigDictionary_);
  const auto change =
      substance == lastSigSubstance_ ? platform::StoreWrites::Change::Refresh : platform::StoreWrites::Change::MustLast;
  const Bytes cipher = SorvelRuvoEncrypt(*archive, SorvKey(k));
  const bool written = platform::StoreWrites::write(sigFilePath_, cipher, change);
  if (written) {
    lastSigArchive_ = std::move(*archive);
    lastSigKey_ = key;
    lastSigSubstance_ = std::move(substance);
  }
  if (!written) SORV_LOG(1, "sig file not written (%zu bytes), tickets kept in memory only", cipher.size());
  // The tickets in memory are what the next requests use, written or not.
  printAllMemsig();
  return written;
}

void SorvelPlatformInfo::printAllMemsig() {
  std::lock_guard lock(storeMutex_);
  SORV_LOG(4, "UserCnt:%u\n", static_cast<unsigned>(sigDictionary_.size()));
  for (const auto& [uin, user] : sigDictionary_) {
    if (user) user->printUserAndSig();
  }
}

void SorvelPlatformInfo::printUserInfoList() {
  std::lock_guard lock(storeMutex_);
  SORV_LOG(4, "UserCnt:%u\n", static_cast<unsigned>(sigDictionary_.size()));
  for (const auto& [uin, user] : sigDictionary_) {
    if (user) user->printUserInfo();
  }
}

// ----- Remembered password tickets

uint8_t SorvelPlatformInfo::setSavePwdSigToConfig(std::span<const uint8_t> pwdSig, SorvBytesArg noPicSig,
                                                  uint32_t uin) {
  std::lock_guard lock(storeMutex_);
  const std::string key = uinKey(uin);
  auto pwd = configDictionaryLocked(kUserPwdSig);
  auto noPic = configDictionaryLocked(kUserNoPicSig);
  std::optional<PlistValue> oldPwd, oldNoPic;
  if (auto it = pwd.find(key); it != pwd.end()) oldPwd = it->second;
  if (auto it = noPic.find(key); it != noPic.end()) oldNoPic = it->second;

  pwd.insert_or_assign(key, Bytes(pwdSig.begin(), pwdSig.end()));
  if (noPicSig) {
    noPic.insert_or_assign(key, Bytes(noPicSig->begin(), noPicSig->end()));
  } else {
    noPic.erase(key);
  }
  sorvelConfigDic_.insert_or_assign(kUserPwdSig, pwd);
  sorvelConfigDic_.insert_or_assign(kUserNoPicSig, noPic);
  if (writeConfigLocked()) return 1;

  if (oldPwd) {
    SORV_LOG(1, "save pwdSig to config %u  fail, rollback A1.", uin);
    pwd.insert_or_assign(key, *oldPwd);
    if (oldNoPic) {
      noPic.insert_or_assign(key, *oldNoPic);
    } else {
      noPic.erase(key);
    }
    sorvelConfigDic_.insert_or_assign(kUserPwdSig, std::move(pwd));
    sorvelConfigDic_.insert_or_assign(kUserNoPicSig, std::move(noPic));
  } else {
    SORV_LOG(1, "save pwdSig to config %u fail, kept in memory", uin);
  }
  return 0;
}

std::optional<Bytes> SorvelPlatformInfo::pwdSigUser(uint32_t uin) const { return perUinBytes(kUserPwdSig, uin); }

std::optional<Bytes> SorvelPlatformInfo::noPicSigUser(uint32_t uin) const { return perUinBytes(kUserNoPicSig, uin); }

bool SorvelPlatformInfo::clearPwdSigUser(uint32_t uin) {
  std::lock_guard lock(storeMutex_);
  const std::string key = uinKey(uin);
  for (const char* name : {kUserPwdSig, kUserNoPicSig}) {
    auto it = sorvelConfigDic_.find(name);
    if (it != sorvelConfigDic_.end() && it->second.dictionary()) it->second.dictionary()->erase(key);
  }
  // Atomic like every other write: an in-place rewrite cut short would lose the whole config.
  return writeConfigLocked();
}

// ----- Names, flags and facts

PlistValue::Dictionary SorvelPlatformInfo::nameDictionary() {
  std::lock_guard lock(storeMutex_);
  auto it = sorvelConfigDic_.find(kUserName);
  if (it != sorvelConfigDic_.end() && it->second.dictionary()) return *it->second.dictionary();
  (void)setConfigObject(PlistValue::Dictionary{}, kUserName);  // a failed write is logged where it happens
  return {};
}

bool SorvelPlatformInfo::setNameToConfig(std::string_view name, uint32_t uin) {
  std::lock_guard lock(storeMutex_);
  auto dic = nameDictionary();
  dic.insert_or_assign(std::string(name), uinKey(uin));
  return setConfigObject(std::move(dic), kUserName);
}

void SorvelPlatformInfo::clearNameToUin(std::string_view name) {
  std::lock_guard lock(storeMutex_);
  auto it = sorvelConfigDic_.find(kUserName);
  if (it == sorvelConfigDic_.end() || !it->second.dictionary()) return;
  it->second.dictionary()->erase(std::string(name));
  (void)writeConfigLocked();  // a failed write is logged where it happens
}

uint8_t SorvelPlatformInfo::isPlatNameAccount(std::string_view account) {
  const std::string text = trimmed(account);
  if (text.size() > 10) return 1;
  if (text.size() == 10 && text[0] > '3') return 1;
  // "[0-9]{5,10}" over the whole text.
  if (text.size() < 5) return 1;
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? 0 : 1;
}

bool SorvelPlatformInfo::setNoPwdFlagToConfig(uint32_t flag, std::string_view account) {
  std::lock_guard lock(storeMutex_);
  std::string key(account);
  if (isPlatNameAccount(account)) {
    const auto names = configDictionaryLocked(kUserName);
    auto it = names.find(account);
    if (it == names.end() || !it->second.string()) {
      SORV_LOG(2, "no uin known for the name, no-password flag not stored");
      return false;
    }
    key = *it->second.string();
  }
  auto dic = configDictionaryLocked(kNoPwdFlag);
  dic.insert_or_assign(key, uinKey(flag));
  return setConfigObject(std::move(dic), kNoPwdFlag);
}

uint32_t SorvelPlatformInfo::getNoPwdFlagForUser(std::string_view account) const {
  std::lock_guard lock(storeMutex_);
  std::string key(account);
  if (isPlatNameAccount(account)) {
    const auto names = configDictionaryLocked(kUserName);
    auto it = names.find(account);
    if (it == names.end() || !it->second.string()) return 1;
    key = *it->second.string();
  }
  const auto flags = configDictionaryLocked(kNoPwdFlag);
  auto it = flags.find(key);
  if (it != flags.end() && it->second.string() && *it->second.string() == "0") return 0;
  return 1;
}

bool SorvelPlatformInfo::setSigVailidateTime(uint32_t seconds, uint32_t sigType) {
  return setSigVailidateTime(std::map<uint32_t, uint32_t>{{sigType, seconds}});
}

bool SorvelPlatformInfo::setSigVailidateTime(const std::map<uint32_t, uint32_t>& secondsBySigType) {
  std::lock_guard lock(storeMutex_);
  auto dic = configDictionaryLocked(kSigTime);
  for (const auto& [sigType, seconds] : secondsBySigType) dic.insert_or_assign(uinKey(sigType), seconds);
  return setConfigObject(std::move(dic), kSigTime);
}

uint32_t SorvelPlatformInfo::sigVailidateBySigType(uint32_t sigType) {
  std::lock_guard lock(storeMutex_);
  auto it = sorvelConfigDic_.find(kSigTime);
  if (it == sorvelConfigDic_.end()) return 0;
  const PlistValue* v = it->second.find(uinKey(sigType));
  if (!v) return 0;
  const auto n = v->uint64Value();
  return n && *n <= UINT32_MAX ? static_cast<uint32_t>(*n) : 0;
}

bool SorvelPlatformInfo::resetLastLoginInfo() {
  PlistValue::Dictionary info;
  info.emplace("LoginTime", SorvNowSeconds());
  info.emplace("LoginSdkVer", sorvelIosSdkVer_);
  info.emplace("LoginAppVer", appBundleShortVersionString());
  std::lock_guard lock(storeMutex_);
  // A new time alone is a refresh; new versions must last.
  auto old = configDictionaryLocked(kLastInfo);
  const bool timeOnly = !old.empty() && old.find("LoginSdkVer") != old.end() && old.find("LoginAppVer") != old.end() &&
                        old.at("LoginSdkVer") == info.at("LoginSdkVer") &&
                        old.at("LoginAppVer") == info.at("LoginAppVer");
  sorvelConfigDic_.insert_or_assign(std::string(kLastInfo), std::move(info));
  return writeDictionaryFile(
      filePath_, sorvelConfigDic_,
      timeOnly ? platform::StoreWrites::Change::Refresh : platform::StoreWrites::Change::MustLast);
}

uint32_t SorvelPlatformInfo::lastLoginTime() const {
  std::lock_guard lock(storeMutex_);
  const auto info = configDictionaryLocked(kLastInfo);
  auto it = info.find("LoginTime");
  if (it == info.end()) return 0;
  const auto n = it->second.uint64Value();
  return n && *n <= UINT32_MAX ? static_cast<uint32_t>(*n) : 0;
}

std::string SorvelPlatformInfo::lastLoginSdkVer() const {
  std::lock_guard lock(storeMutex_);
  const auto info = configDictionaryLocked(kLastInfo);
  auto it = info.find("LoginSdkVer");
  return it != info.end() && it->second.string() ? *it->second.string() : std::string();
}

std::string SorvelPlatformInfo::lastLoginAppVer() const {
  std::lock_guard lock(storeMutex_);
  const auto info = configDictionaryLocked(kLastInfo);
  auto it = info.find("LoginAppVer");
  return it != info.end() && it->second.string() ? *it->second.string() : std::string();
}

// ----- User login info

void SorvelPlatformInfo::loadUserLoginInfo() {
  std::lock_guard lock(storeMutex_);
  loginFilePath_ = dataSafeFilePathWithName(kLoginInfoFileName);
  bool existed = false;
  auto dic = readDictionaryFile(loginFilePath_, &existed);
  userLoginInfo_ = dic ? std::move(*dic) : PlistValue::Dictionary{};
}

bool SorvelPlatformInfo::setLastLoginUserAccount(std::string_view account) {
  std::lock_guard lock(storeMutex_);
  // The same last account again changes only its time: a refresh.
  const auto last = userLoginInfo_.find(kLastUserKey);
  const bool timeOnly = last != userLoginInfo_.end() && last->second.string() && *last->second.string() == account &&
                        (account == kLastUserKey || userLoginInfo_.find(account) != userLoginInfo_.end());
  userLoginInfo_.insert_or_assign(kLastUserKey, std::string(account));
  // An account typed as the reserved key gets no entry of its own: it would replace the last
  // user's text with a dictionary.
  if (account != kLastUserKey) {
    PlistValue::Dictionary entry;
    entry.emplace("loginTime", platform::PlistDate(std::chrono::seconds(SorvNowSeconds())));
    userLoginInfo_.insert_or_assign(std::string(account), std::move(entry));
  }
  return writeDictionaryFile(
      loginFilePath_, userLoginInfo_,
      timeOnly ? platform::StoreWrites::Change::Refresh : platform::StoreWrites::Change::MustLast);
}

std::optional<std::string> SorvelPlatformInfo::lastLoginUserAccount() const {
  std::lock_guard lock(storeMutex_);
  auto it = userLoginInfo_.find(kLastUserKey);
  if (it == userLoginInfo_.end() || !it->second.string()) return std::nullopt;
  return *it->second.string();
}

std::vector<std::string> SorvelPlatformInfo::loginUserList() const {
  std::lock_guard lock(storeMutex_);
  std::vector<std::string> list;
  for (const auto& [account, _] : userLoginInfo_) {
    if (account != kLastUserKey) list.push_back(account);
  }
  return list;
}

// ----- Share key and extensions

void SorvelPlatformInfo::setECDHShareKey(SorvBytesArg shareKey, SorvBytesArg pubKey) {
  if (!shareKey || shareKey->size() < kSorvKeyLength || !pubKey || pubKey->empty()) return;
  const bool set = ecdh_.with([&](EcdhKeys& keys) {
    // Set once: a key pair already agreed stays.
    if ((keys.cliPubKey && !keys.cliPubKey->empty()) || (keys.shareKey && !keys.shareKey->empty())) return false;
    keys.shareKey = Bytes(shareKey->begin(), shareKey->begin() + kSorvKeyLength);
    keys.cliPubKey = Bytes(pubKey->begin(), pubKey->end());
    return true;
  });
  if (set) dwEcdhSvrEnable_ = 1;
}

std::optional<Bytes> SorvelPlatformInfo::ecdhShareKey() const { return ecdh_.get().shareKey; }

std::optional<Bytes> SorvelPlatformInfo::ecdhCliPubKey() const { return ecdh_.get().cliPubKey; }

struct SorvelPlatformInfo::ExtensionCopy {
  std::mutex mutex;
  std::string lastSubstance;
};

bool SorvelPlatformInfo::writeExtensionShareSig() {
  const auto group = extensionShareGroupsId();
  if (!group) return false;
  const int major = systemMajorVersion();
  if (major <= 7) {
    SORV_LOG(2, "version too lower:%d, abort write extension.", major);
    return false;
  }
  std::optional<Bytes> archive;
  std::string substance;
  size_t users = 0;
  {
    std::lock_guard lock(storeMutex_);
    archive = archiveSigs(sigDictionary_);
    substance = ticketSubstance(sigDictionary_);
    users = sigDictionary_.size();
  }
  if (!archive) return false;
  std::shared_ptr<ExtensionCopy> copy;
  {
    std::lock_guard lock(storeMutex_);
    if (!extensionCopy_) extensionCopy_ = std::make_shared<ExtensionCopy>();
    copy = extensionCopy_;
  }
  platform::StoreWrites::Change change = platform::StoreWrites::Change::MustLast;
  {
    std::lock_guard lock(copy->mutex);
    // New times of the same tickets need not reach the extensions at once, as in the sig file.
    if (substance == copy->lastSubstance) change = platform::StoreWrites::Change::Refresh;
    copy->lastSubstance = std::move(substance);
  }
  auto writer = [group = *group, archive = std::move(*archive), users, copy] {
    auto defaults = platform::UserDefaults::initWithSuiteName(group);
    bool written = false;
    if (!defaults) {
      SORV_LOG(1, "extension group suite cannot be opened");
    } else if (defaults->dataForKey(kExtensionSigKey) == archive) {
      return true;  // the suite holds these tickets already (a restart, a query that stored nothing)
    } else {
      // Plain, as the extensions read it: they hold no key of the app's. The suite file is
      // owner-only; this copy is as exposed as that file. Synchronised durably (a file written
      // and its folder flushed) before anything relies on it.
      defaults->setObject(PlistValue(archive), kExtensionSigKey);
      written = defaults->synchronize();
      if (!written) SORV_LOG(1, "extension copy not written");
    }
    if (!written) {
      // The next copy asked for must go out whatever its tickets say.
      std::lock_guard lock(copy->mutex);
      copy->lastSubstance.clear();
      return false;
    }
    SORV_LOG(3, "write sig to extension,sig num=%d", static_cast<int>(users));
    return true;
  };
  return platform::StoreWrites::writeAlong("app-group " + *group, std::move(writer), change);
}

}  // namespace sorvel
