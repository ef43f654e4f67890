// Platform information: the stored configuration, the sig file, the user login info, the keys
// that decipher stored blobs, the secure-GUID values, the share key and the extension copy.
//
// Every file here holds keys or tickets, so each is written whole, owner-only, through a temporary
// file that replaces the old one: a process killed mid-write leaves the old or the new file.

#include <algorithm>
#include <cctype>
#include <chrono>

#include "login/core/MemUserAppidSig.h"
#include "login/core/SafeSingleItemWrapper.h"
#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/AppFolders.h"
#include "platform/keychain/Keychain.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"

namespace sorvel {

using platform::PlistValue;
using Bytes = SorvelPlatformInfo::Bytes;

namespace {

constexpr const char* kUserKsid = "SorvelUserKsid";
constexpr const char* kUserPwdSig = "SorvelUserPwdSig";
constexpr const char* kUserNoPicSig = "SorvelUserNoPicSig";
constexpr const char* kUserName = "SorvelUserName";
constexpr const char* kNoPwdFlag = "SorvelNoPwdFlag";
constexpr const char* kSigTime = "SorvelSigTime";
constexpr const char* kLastInfo = "SorvelLastInfo";
constexpr const char* kSecGUIDDPwd = "SorvelSecGUIDDPwd";
constexpr const char* kSecGUIDRandSeed = "SorvelSecGUIDRandSeed";
constexpr const char* kSecGUIDG = "SorvelSecGUIDG";

// Stored files hold a few users; anything near this is not ours.
constexpr size_t kMaxStoredFileBytes = 16u * 1024 * 1024;

std::string uinKey(uint32_t uin) { return SorvFormat("%u", uin); }

std::optional<PlistValue::Dictionary> readDictionaryFile(const std::filesystem::path& path, bool* existed) {
  std::error_code ec;
  *existed = std::filesystem::exists(path, ec);
  if (!*existed) return std::nullopt;
  auto bytes = platform::readFile(path, kMaxStoredFileBytes);
  if (!bytes) return std::nullopt;
  auto value = platform::readPropertyList(*bytes);
  if (!value || !value->dictionary()) return std::nullopt;
  return std::move(*value->dictionary());
}

bool writeDictionaryFile(const std::filesystem::path& path, const PlistValue::Dictionary& dic) {
  auto bytes = platform::writePropertyList(PlistValue(dic), platform::PlistFormat::Binary);
  if (!bytes) {
    SORV_LOG(1, "%s not encoded: %s", path.filename().c_str(), bytes.error.c_str());
    return false;
  }
  if (!platform::writeFileAtomically(path, *bytes, platform::FileProtection::OwnerOnly)) {
    SORV_LOG(1, "%s not written", path.filename().c_str());
    return false;
  }
  return true;
}

std::optional<Bytes> atLeast16(std::optional<Bytes> key) {
  if (key && key->size() >= kSorvKeyLength) return key;
  return std::nullopt;
}

SorvKey first16(const Bytes& key) { return SorvKey(key.data(), kSorvKeyLength); }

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
    SORV_LOG(1, "SorvelConf folder cannot be made");
  }
  return folder / std::string(name);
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
    if (auto bytes = platform::readFile(filePath_, kMaxStoredFileBytes)) {
      auto damaged = filePath_;
      damaged += ".damaged";
      platform::writeFileAtomically(damaged, *bytes, platform::FileProtection::OwnerOnly);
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
  auto bytes = platform::readFile(sigFilePath_, kMaxStoredFileBytes);
  if (!bytes || bytes->empty()) return;
  Bytes plain;
  std::optional<SigDictionary> sigs;
  if (tryDecrypt(*bytes, std::nullopt, plain)) {
    sigs = decodeSigArchive(plain);
  } else {
    sigs = decodeSigArchive(*bytes);  // a file stored without cipher
  }
  if (!sigs) {
    SORV_LOG(2, "sig file of %zu bytes does not decode, no tickets", bytes->size());
    return;
  }
  sigDictionary_ = std::move(*sigs);
  printUserInfoList();
}

bool SorvelPlatformInfo::writeSigDataTofile() {
  std::lock_guard lock(storeMutex_);
  auto archive = archiveSigs(sigDictionary_);
  if (!archive) return false;
  const Bytes key = tgtgtKeyFromKeyChain();
  const SorvKeyBytes k = SorvBlobKey(std::span<const uint8_t>(key));
  // The cipher sizes its own output (n + 17 at most), so an archive of any length fits.
  const Bytes cipher = SorvelRuvoEncrypt(*archive, SorvKey(k));
  const bool written = platform::writeFileAtomically(sigFilePath_, cipher, platform::FileProtection::OwnerOnly);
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

// ----- Keys

std::optional<Bytes> SorvelPlatformInfo::fileKey() const {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return std::nullopt;
  return atLeast16(ksidWrapper_->fileStoreForKey(platform::kSecAttrAccount));
}

std::optional<Bytes> SorvelPlatformInfo::keychainKey() const {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return std::nullopt;
  return atLeast16(ksidWrapper_->keyChainStoreForKey(platform::kSecAttrAccount));
}

bool SorvelPlatformInfo::tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key, Bytes& outData) {
  // Each attempt deciphers into a buffer of the cipher's own size: no limit on the plain text,
  // and callers on different threads share nothing.
  auto attempt = [&](const Bytes& k) {
    auto plain = SorvelRuvoDecrypt(cipher, first16(k));
    if (!plain) return false;
    outData.insert(outData.end(), plain->begin(), plain->end());
    return true;
  };
  if (key && key->size() >= kSorvKeyLength) {
    const bool ok = attempt(Bytes(key->begin(), key->end()));
    SORV_LOG(4, ok ? "try input key decrypt succ" : "try input key decrypt failed");
    if (ok) return true;
  }
  const auto file = fileKey();
  if (file) {
    const bool ok = attempt(*file);
    SORV_LOG(4, ok ? "try file key decrypt succ" : "try file key decrypt failed");
    if (ok) return true;
    addReadFailFlag(kReadFailFileKey);
  }
  const auto chain = keychainKey();
  if (chain) {
    const bool ok = attempt(*chain);
    SORV_LOG(4, ok ? "try keychain key decrypt succ" : "try keychain key decrypt failed");
    if (ok) return true;
  }
  // Versions before the random file key used a copy of the GUID: their files still open.
  const Bytes g = guid();
  if (g.size() == kGuidLength && g != file && g != chain) {
    const bool ok = attempt(g);
    SORV_LOG(4, ok ? "try guid key decrypt succ" : "try guid key decrypt failed");
    if (ok) return true;
  }
  const SorvKeyBytes builtIn = SorvBuiltInKey::current();
  if (attempt(Bytes(builtIn.begin(), builtIn.end()))) {
    SORV_LOG(4, "try default key decrypt succ");
    return true;
  }
  addReadFailFlag(kReadFailAllKeys);
  SORV_LOG(2, "try default key decrypt failed");
  return false;
}

bool SorvelPlatformInfo::decryptWithDeviceKey(std::span<const uint8_t> cipher, Bytes& outData) {
  const Bytes k = deviceKey();
  if (auto plain = SorvelRuvoDecrypt(cipher, first16(k))) {
    outData.insert(outData.end(), plain->begin(), plain->end());
    return true;
  }
  return tryDecrypt(cipher, std::nullopt, outData);
}

void SorvelPlatformInfo::settleFileKeyAndKsid() {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return;
  if (!fileKey()) {
    // A key left in the key chain by an earlier version moves into the file; otherwise the key
    // is new and random. (It used to be a copy of the GUID, which lies in the clear beside the
    // files it would protect and on a pasteboard every app can read.)
    std::optional<Bytes> key = keychainKey();
    if (!key) key = SorvRandStr(kSorvKeyLength);
    if (!key) {
      SORV_LOG(1, "no file key: secure random failed; tickets are written under the built-in key");
    } else if (!ksidWrapper_->setFileStoreObject(std::span<const uint8_t>(*key), platform::kSecAttrAccount)) {
      SORV_LOG(1, "file key not stored (%s)", SorvRedacted(*key).c_str());
    }
  }
  if (!ksidWrapper_->fileStoreForKey(platform::kSecValueData)) {
    if (auto ksid = ksidWrapper_->keyChainStoreForKey(platform::kSecValueData)) {
      ksidWrapper_->setFileStoreObject(std::span<const uint8_t>(*ksid), platform::kSecValueData);
    }
  }
}

Bytes SorvelPlatformInfo::tgtgtKeyFromKeyChain() const {
  if (auto k = fileKey()) return *k;
  const SorvKeyBytes builtIn = SorvBuiltInKey::current();
  return Bytes(builtIn.begin(), builtIn.end());
}

std::optional<Bytes> SorvelPlatformInfo::ksidFromKeyChain() const {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return std::nullopt;
  return ksidWrapper_->fileStoreForKey(platform::kSecValueData);
}

uint8_t SorvelPlatformInfo::setKsidToKeyChain(SorvBytesArg ksid) {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return 0;
  return ksidWrapper_->setFileStoreObject(ksid, platform::kSecValueData);
}

std::optional<Bytes> SorvelPlatformInfo::ksidForUser(std::string_view account) const {
  {
    std::lock_guard lock(storeMutex_);
    auto it = sorvelConfigDic_.find(kUserKsid);
    if (it != sorvelConfigDic_.end()) {
      if (const PlistValue* v = it->second.find(account); v && v->data()) return *v->data();
    }
  }
  return ksidFromKeyChain();
}

bool SorvelPlatformInfo::setKsidToConfig(std::span<const uint8_t> ksid, std::string_view account) {
  std::lock_guard lock(storeMutex_);
  auto dic = configDictionaryLocked(kUserKsid);
  dic.insert_or_assign(std::string(account), Bytes(ksid.begin(), ksid.end()));
  return setConfigObject(std::move(dic), kUserKsid);
}

void SorvelPlatformInfo::resetKeyChain() {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return;
  ksidWrapper_->resetSafeKeychainItem();
  // Tickets saved after the reset still need a secret key, not the built-in one.
  if (auto key = SorvRandStr(kSorvKeyLength)) {
    ksidWrapper_->setFileStoreObject(std::span<const uint8_t>(*key), platform::kSecAttrAccount);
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
  setConfigObject(PlistValue::Dictionary{}, kUserName);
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
  writeConfigLocked();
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
  return setConfigObject(std::move(info), kLastInfo);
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

bool SorvelPlatformInfo::writeUserLoginInfoLocked() { return writeDictionaryFile(loginFilePath_, userLoginInfo_); }

bool SorvelPlatformInfo::setLastLoginUserAccount(std::string_view account) {
  std::lock_guard lock(storeMutex_);
  userLoginInfo_.insert_or_assign(kLastUserKey, std::string(account));
  // An account typed as the reserved key gets no entry of its own: it would replace the last
  // user's text with a dictionary.
  if (account != kLastUserKey) {
    PlistValue::Dictionary entry;
    entry.emplace("loginTime", platform::PlistDate(std::chrono::seconds(SorvNowSeconds())));
    userLoginInfo_.insert_or_assign(std::string(account), std::move(entry));
  }
  return writeUserLoginInfoLocked();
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

// ----- Secure GUID

void SorvelPlatformInfo::resetSecGUIDParam() { SORV_LOG(3, "resetSecGUIDParam"); }

std::optional<Bytes> SorvelPlatformInfo::generateSecGUID_DPwd() {
  auto pwd = SorvRandStr(16);
  if (!pwd) {
    SORV_LOG(1, "DevPwd not made: secure random failed");
    return std::nullopt;
  }
  setDevPwd(*pwd);
  return pwd;
}

std::optional<Bytes> SorvelPlatformInfo::generateSecGUID_SecG(std::span<const uint8_t> salt,
                                                              std::span<const uint8_t> randSeed) {
  if (salt.size() > kMaxSaltLength) {
    SORV_LOG(1, "salt of %zu bytes refused", salt.size());
    return std::nullopt;
  }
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

uint8_t SorvelPlatformInfo::setSaveSecGUIDInfoToConfig(uint32_t uin) {
  const auto g = SecG(), d = DevPwd(), s = RandSeed();
  if (!g || !d || !s) {
    SORV_LOG(1, "SecGUID nil, G=%d, DPwd=%d, Seed=%d.", g ? static_cast<int>(g->size()) : 0,
             d ? static_cast<int>(d->size()) : 0, s ? static_cast<int>(s->size()) : 0);
    return 0;
  }
  std::lock_guard lock(storeMutex_);
  const std::string key = uinKey(uin);
  for (const auto& [name, value] : {std::pair{kSecGUIDG, &*g}, std::pair{kSecGUIDDPwd, &*d},
                                    std::pair{kSecGUIDRandSeed, &*s}}) {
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
  if (d->size() != 16 || s->size() != 8 || g->size() != 16 || deviceGuid.size() != kGuidLength) {
    SORV_LOG(1, "SecGUID data error, DPwdLen=%d, RandSeedLen=%d, SecGLen=%d", static_cast<int>(d->size()),
             static_cast<int>(s->size()), static_cast<int>(g->size()));
    return std::nullopt;
  }
  Bytes plain(62);
  std::span<uint8_t> out(plain);
  const auto now = static_cast<uint32_t>(static_cast<int64_t>(SorvNowSeconds()) + dwDiffTime());
  AddWord(out, 1);
  AddDDWord(out, uin);
  AddBuffer(out, deviceGuid);
  AddBuffer(out, *d);
  AddDWord(out, appId);
  AddDWord(out, subAppId);
  AddDWord(out, now);
  AddBuffer(out, *s);
  Bytes cipher = SorvelRuvoEncrypt(plain, first16(*g));
  SORV_LOG(3, "Gen DeviceA1 len = %d", static_cast<int>(cipher.size()));
  return cipher;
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

bool SorvelPlatformInfo::writeExtensionShareSig() {
  const auto group = extensionShareGroupsId();
  if (!group) return false;
  const int major = systemMajorVersion();
  if (major <= 7) {
    SORV_LOG(2, "version too lower:%d, abort write extension.", major);
    return false;
  }
  std::optional<Bytes> archive;
  size_t users = 0;
  {
    std::lock_guard lock(storeMutex_);
    archive = archiveSigs(sigDictionary_);
    users = sigDictionary_.size();
  }
  if (!archive) return false;
  auto defaults = platform::UserDefaults::initWithSuiteName(*group);
  if (!defaults) {
    SORV_LOG(1, "extension group suite cannot be opened");
    return false;
  }
  // Plain, as the extensions read it: they hold no key of the app's. The suite file is
  // owner-only; this copy is as exposed as that file.
  defaults->setObject(PlistValue(std::move(*archive)), kExtensionSigKey);
  if (!defaults->synchronize()) {
    SORV_LOG(1, "extension copy not written");
    return false;
  }
  SORV_LOG(3, "write sig to extension,sig num=%d", static_cast<int>(users));
  return true;
}

}  // namespace sorvel
