#pragma once
// The login library's view of the device and the app, and everything it keeps across launches.
//
// One object per process (`sorvelPlatformInfo`, made by InitSorvelPlatformInfo): the device GUID
// and DEVID with the flags that tell the server where they came from, the device and bundle facts,
// the interface table, and the stored state in "Library/SorvelConf/": the config dictionary, the
// sig file with every user's tickets, the user login info, the file key and ksid of the safe item
// store, the secure-GUID values, the share key and the ticket copy for app extensions.
//
// Identity lives in SorvelPlatformInfo.cpp, stored state in SorvelPlatformInfoStore.cpp.
//
// Threads: the object is used from the login library's run queue and from the side flows' calling
// threads. Plain values set by other parts are read and written whole under a lock; the stored
// state is changed under one lock per operation, but no lock spans two calls.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "login/core/SorvKeyServices.h"
#include "platform/plist/PlistValue.h"
#include "platform/sync/Locked.h"

namespace sorvel {

class SafeSingleItemWrapper;
class MemSig;
class MemUserAppidSig;
class RemortServerList;

// The built-in 18-character text whose MD5 is the device key when the device gives no vendor
// identifier or MAC. A setting whose default is the text the library ships.
struct SorvDeviceKeyText {
  static const std::string& builtIn();
  static std::string current();
  // Replaces the text in use; none restores the shipped one.
  static void setCurrent(std::optional<std::string> text);
};

class SorvelPlatformInfo : public SorvKeyServices {
 public:
  using Bytes = std::vector<uint8_t>;
  // All users' tickets, keyed by the uin in decimal text.
  using SigDictionary = std::map<std::string, std::shared_ptr<MemUserAppidSig>>;

  // ----- Shared GUID pasteboard, GUID sources and read-fail bits.
  static constexpr std::string_view kGuidPasteboardName = "com.vornex.sorvel.guidlist";
  static constexpr std::string_view kGuidPasteboardType = "com.vornex.sorvel.guidlist.data";
  static constexpr size_t kGuidLength = 16;
  static constexpr size_t kMaxPasteboardGuids = 8;

  static constexpr uint8_t kGUIDSrcConfig = 1;
  static constexpr uint8_t kGUIDSrcPasteboard = 2;
  static constexpr uint8_t kGUIDSrcMac = 17;
  static constexpr uint8_t kGUIDSrcVendor = 19;
  static constexpr uint8_t kGUIDSrcRandom = 20;

  static constexpr uint8_t kReadFailConfigGuid = 0x01;
  static constexpr uint8_t kReadFailPasteboard = 0x02;
  static constexpr uint8_t kReadFailFileKey = 0x04;
  static constexpr uint8_t kReadFailAllKeys = 0x08;
  static constexpr uint8_t kReadFailOldDevice = 0x10;
  static constexpr uint8_t kDevChgVendor = 8;

  // Results of the GUID pasteboard operations.
  static constexpr int32_t kGuidListNull = -535;
  static constexpr int32_t kGuidDataLength = -548;
  static constexpr int32_t kGuidNull = -560;
  static constexpr int32_t kGuidUnreadable = -566;
  static constexpr int32_t kGuidListFull = -570;

  static constexpr size_t kInterfaceSlots = 32;
  static constexpr uint32_t kSdkBuildNo = 665;
  static constexpr uint32_t kSorvelBigVer = 5;

  // ----- Files and config keys.
  static constexpr const char* kConfFolder = "SorvelConf";
  static constexpr const char* kConfigFileName = "sorvel_config_file";
  static constexpr const char* kSigFileName = "sorvel_login_sig_file";
  static constexpr const char* kLoginInfoFileName = "userLoginInfo";
  static constexpr const char* kSafeStoreIdentifier = "Ksid";
  static constexpr const char* kExtensionSigKey = "sorvelSig";
  static constexpr const char* kLastUserKey = "lastUser";
  static constexpr size_t kMaxSaltLength = 480;

  // Makes the object with the library's version facts; nothing is loaded until
  // sorvelPlatformDataInit. Public so that tests can hold objects of their own.
  SorvelPlatformInfo();
  ~SorvelPlatformInfo() override;
  SorvelPlatformInfo(const SorvelPlatformInfo&) = delete;
  SorvelPlatformInfo& operator=(const SorvelPlatformInfo&) = delete;

  // Loads everything in the start-up order: device facts, config, GUID, DEVID, sig file, file
  // key and ksid, user login info, device hashes.
  void sorvelPlatformDataInit();
  // Reads the config and the user login info again from their files (another process of the app
  // group may have rewritten them); nothing else of the start-up runs.
  void reloadStoredFiles();

  // ===== Identity

  Bytes guid() const;
  // Only a GUID of 16 bytes is taken (false otherwise); the caller stores it with setConfigObject.
  [[nodiscard]] bool setGuid(std::span<const uint8_t> guid);
  void genGuid();
  // Appends the pasteboard's GUIDs in order (at most 8). 0 also when there is no pasteboard or no
  // data; kGuidListNull for a null list; kGuidDataLength when the data is no whole number of GUIDs.
  [[nodiscard]] int32_t readGuidArrayFromPasteBoard(std::vector<Bytes>* list) const;
  // Adds a GUID to the shared list (kept persistent): 0 done or already there; kGuidNull for
  // none or not 16 bytes; kGuidUnreadable when the list does not read or the write is refused;
  // kGuidListFull when 8 are held already. Another app appending at the same moment can win.
  [[nodiscard]] int32_t writeGuidToPasteBoard(SorvBytesArg guid) const;
  // Base64 of the GUID, 24 characters.
  std::string guidForReport() const;

  uint8_t cIsNew() const { return cIsNew_; }
  uint8_t cIsDiff() const { return cIsDiff_; }
  uint8_t cIsGetGuid() const { return cIsGetGuid_; }
  uint8_t cGUIDSrc() const { return cGUIDSrc_; }
  uint8_t cReadFailFlag() const { return cReadFailFlag_.load(); }
  uint8_t cDevChgFlag() const { return cDevChgFlag_; }

  // Computes the DEVID, compares it with the stored one and stores it.
  void _checkDevice();
  Bytes devid() const;
  // MD5 of the vendor identifier (system 7 and later), of the MAC (before 7), else of the
  // built-in 18-character text. Computed on every call.
  Bytes deviceKey() const;
  void InitDevInfo();
  std::optional<Bytes> sMacInfo() const;
  void setSMacInfo(std::optional<Bytes> value);
  std::optional<Bytes> sVendorID() const;
  void setSVendorID(std::optional<Bytes> value);

  // ===== Device facts

  // Model name of the machine text; applies the old-device rule first.
  std::string getDeviceVersion();
  // 1 for the seven oldest models: switches the diagnostic log off and adds read-fail bit 0x10.
  uint8_t closeLowIOSDevLog(std::string_view machine);
  static std::string modelNameForMachine(std::string_view machine);
  // The primary interface's MAC as 12 upper-case hex digits; none without one.
  std::optional<std::string> macaddress() const;

  void InitAddresses();
  void FreeAddresses();
  void GetIPAddresses();
  void GetHWAddresses();
  int32_t nextAddr() const { return nextAddr_; }
  const std::array<std::string, kInterfaceSlots>& if_names() const { return if_names_; }
  const std::array<std::string, kInterfaceSlots>& ip_names() const { return ip_names_; }
  const std::array<std::string, kInterfaceSlots>& hw_addrs() const { return hw_addrs_; }
  const std::array<uint32_t, kInterfaceSlots>& ip_addrs() const { return ip_addrs_; }

  const std::string& ipStr() const { return ipStr_; }
  uint32_t clientIp() const { return clientIp_; }
  const std::string& devType() const { return devType_; }
  const std::string& devName() const { return devName_; }
  const std::string& iosVer() const { return iosVer_; }
  const std::string& osName() const { return osName_; }
  const std::optional<std::string>& macAddr() const { return macAddr_; }

  // 2 when the local Wi-Fi network is reachable, else 1.
  static int32_t sorvelNetState();
  int32_t netState() const { return sorvelNetState(); }
  // The carrier's name, or "Unknown".
  static std::string sorvelCrtCarrierName();
  std::string crtCarrierName() const { return sorvelCrtCarrierName(); }
  std::optional<std::string> getWifiBSSIDInfo() const;

  // ===== App and library facts (bundle texts cut to their last 32 characters)

  std::string appBundleShortVersionString() const;
  std::optional<std::string> appBundleVersion() const;
  std::optional<std::string> appMainBundleIndentify() const;
  std::optional<std::string> appDisplayName() const;
  const std::string& sorvelIosSdkVer() const { return sorvelIosSdkVer_; }
  uint32_t sorvelBigVer() const { return sorvelBigVer_; }
  const std::string& sorvelBuildTime() const { return sorvelBuildTime_; }

  // ===== Values other parts set and read

  uint32_t dwMyVer() const { return dwMyVer_; }
  void setDwMyVer(uint32_t v) { dwMyVer_ = v; }
  uint32_t dwMyPubNo() const { return dwMyPubNo_; }
  void setDwMyPubNo(uint32_t v) { dwMyPubNo_ = v; }
  uint32_t dwMyClientType() const { return dwMyClientType_; }
  void setDwMyClientType(uint32_t v) { dwMyClientType_ = v; }
  int32_t dwDiffTime() const { return dwDiffTime_; }
  void setDwDiffTime(int32_t v) { dwDiffTime_ = v; }
  uint32_t dwClientIP() const { return dwClientIP_; }
  void setDwClientIP(uint32_t v) { dwClientIP_ = v; }
  int32_t lang() const { return lang_; }
  void setLang(int32_t v) { lang_ = v; }
  uint8_t cCanWebVerify() const { return cCanWebVerify_; }
  void setCCanWebVerify(uint8_t v) { cCanWebVerify_ = v; }
  uint8_t needWta1() const { return needWta1_; }
  void setNeedWta1(uint8_t v) { needWta1_ = v; }

  std::vector<std::string> domainList() const;
  // Ignores none and a domain already listed.
  void addDomain(std::optional<std::string> domain);
  void RemoveDomainList();

  uint8_t cSmsVerifyLoginFlag() const { return cSmsVerifyLoginFlag_; }
  void setCSmsVerifyLoginFlag(uint8_t v) { cSmsVerifyLoginFlag_ = v; }
  uint64_t ddwSmsVerifyLoginUin() const { return ddwSmsVerifyLoginUin_; }
  void setDdwSmsVerifyLoginUin(uint64_t v) { ddwSmsVerifyLoginUin_ = v; }
  uint64_t ddwSmsVerifyLoginMUin() const { return ddwSmsVerifyLoginMUin_; }
  void setDdwSmsVerifyLoginMUin(uint64_t v) { ddwSmsVerifyLoginMUin_ = v; }
  std::optional<std::string> SmsVerifyLoginPhone() const;
  void setSmsVerifyLoginPhone(std::optional<std::string> v);
  std::optional<std::string> SmsVerifyLoginCountry() const;
  void setSmsVerifyLoginCountry(std::optional<std::string> v);
  std::optional<Bytes> mVerifyLoginPassWordMd5() const;
  void setMVerifyLoginPassWordMd5(std::optional<Bytes> v);
  std::optional<Bytes> qrSig() const;
  void setQrSig(std::optional<Bytes> v);
  std::optional<Bytes> scan_A1Key() const;
  void setScan_A1Key(std::optional<Bytes> v);
  std::shared_ptr<MemSig> deviceSig() const;
  void setDeviceSig(std::shared_ptr<MemSig> v);
  // Made and set by the transport when it starts; none until then.
  std::shared_ptr<RemortServerList> stServerinfo() const;
  void setStServerinfo(std::shared_ptr<RemortServerList> v);

  // "86-13800000000" -> "13800000000"; "1-555" -> "001555"; no '-' -> unchanged; none for a text
  // of more than 49 characters or bytes.
  static std::optional<std::string> PhoneNoConvert(std::string_view text);

  // ===== Files and the config dictionary

  // The path of a file in "Library/SorvelConf/", made (owner-only) when missing.
  static std::filesystem::path dataSafeFilePathWithName(std::string_view name);
  std::filesystem::path filePath() const { return filePath_; }
  std::filesystem::path sigFilePath() const { return sigFilePath_; }
  std::filesystem::path loginFilePath() const { return loginFilePath_; }

  std::optional<platform::PlistValue> configObjectForKey(std::string_view key) const;
  // Sets the entry and rewrites the config file atomically. The entry is set in memory in any
  // case; false when the file could not be written.
  [[nodiscard]] bool setConfigObject(platform::PlistValue value, std::string_view key);
  // A copy of the whole config dictionary.
  platform::PlistValue::Dictionary sorvelConfigDic() const;

  // The live ticket dictionary. Changed on the run queue only; writeSigDataTofile saves it.
  SigDictionary& sigDictionary() { return sigDictionary_; }
  // Archives, enciphers under the file key and replaces the sig file; false (logged) on failure.
  [[nodiscard]] bool writeSigDataTofile();

  // Key-trying decipher: the given key, the file key, the key-chain key, the device GUID (files
  // of versions that used it as file key), the built-in key. Each attempt sizes its own buffer.
  [[nodiscard]] bool tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key, Bytes& outData) override;
  // Deciphers with the device key, else tries the stored keys.
  [[nodiscard]] bool decryptWithDeviceKey(std::span<const uint8_t> cipher, Bytes& outData);
  void printAllMemsig();
  void printUserInfoList();

  // ===== File key and ksid (kept in the safe item store's file)

  // The file key when the store holds 16 bytes or more, else the built-in key.
  Bytes tgtgtKeyFromKeyChain() const;
  // The key the shared account list's ids are enciphered under: the device GUID, which the
  // maker's other apps on this device share through the GUID pasteboard and so can derive.
  Bytes shareAccountListKey() const { return guid(); }
  std::optional<Bytes> ksidFromKeyChain() const;
  [[nodiscard]] uint8_t setKsidToKeyChain(SorvBytesArg ksid);
  std::optional<Bytes> ksidForUser(std::string_view account) const;
  [[nodiscard]] bool setKsidToConfig(std::span<const uint8_t> ksid, std::string_view account);
  // Forgets the file key and ksid (the store's file and the key-chain item) and makes a new file
  // key at once, so what is saved afterwards is not written under the built-in key.
  void resetKeyChain();

  // ===== Remembered password tickets

  // 1 stored and written; 0 when the file could not be written, in which case the uin's old
  // tickets are put back in memory (a uin without old tickets keeps the new ones in memory).
  [[nodiscard]] uint8_t setSavePwdSigToConfig(std::span<const uint8_t> pwdSig, SorvBytesArg noPicSig, uint32_t uin);
  std::optional<Bytes> pwdSigUser(uint32_t uin) const;
  std::optional<Bytes> noPicSigUser(uint32_t uin) const;
  // Removes both tickets of the uin and rewrites the config atomically.
  [[nodiscard]] bool clearPwdSigUser(uint32_t uin);

  // ===== Names, flags and facts

  platform::PlistValue::Dictionary nameDictionary();
  [[nodiscard]] bool setNameToConfig(std::string_view name, uint32_t uin);
  void clearNameToUin(std::string_view name);
  // 1 when the account (trimmed of white space) is a name, 0 when it is a number.
  static uint8_t isPlatNameAccount(std::string_view account);
  // False, storing nothing, for a name whose uin is not known.
  [[nodiscard]] bool setNoPwdFlagToConfig(uint32_t flag, std::string_view account);
  uint32_t getNoPwdFlagForUser(std::string_view account) const;
  [[nodiscard]] bool setSigVailidateTime(uint32_t seconds, uint32_t sigType);
  // Several ticket types at once, in one write of the config.
  [[nodiscard]] bool setSigVailidateTime(const std::map<uint32_t, uint32_t>& secondsBySigType);
  uint32_t sigVailidateBySigType(uint32_t sigType) override;
  [[nodiscard]] bool resetLastLoginInfo();
  uint32_t lastLoginTime() const;
  std::string lastLoginSdkVer() const;
  std::string lastLoginAppVer() const;
  [[nodiscard]] bool setLastLoginUserAccount(std::string_view account);
  // None when nothing is stored or the entry is not text.
  std::optional<std::string> lastLoginUserAccount() const;
  std::vector<std::string> loginUserList() const;

  // ===== Secure GUID

  void resetSecGUIDParam();
  // A new DevPwd of 16 secure random bytes; none when the generator fails.
  std::optional<Bytes> generateSecGUID_DPwd();
  // SecG = MD5(GUID | DevPwd | salt) with a new DevPwd; holds salt and seed. None (nothing
  // changed) for a salt over 480 bytes or a failed generator.
  std::optional<Bytes> generateSecGUID_SecG(std::span<const uint8_t> salt, std::span<const uint8_t> randSeed);
  [[nodiscard]] uint8_t setSaveSecGUIDInfoToConfig(uint32_t uin);
  [[nodiscard]] uint8_t setSaveRandSeedToConfig(SorvBytesArg randSeed, uint32_t uin);
  // The 72-byte device blob from the uin's stored values; none when they are missing or of the
  // wrong size. It leaves the held negotiation values alone.
  std::optional<Bytes> generateSecGUID_DA1(uint32_t uin, uint32_t appId, uint32_t subAppId);

  uint32_t dwSecGUIDFlag() const { return dwSecGUIDFlag_; }
  void setDwSecGUIDFlag(uint32_t v) { dwSecGUIDFlag_ = v; }
  uint32_t dwSecGUIDTag() const { return dwSecGUIDTag_; }
  void setDwSecGUIDTag(uint32_t v) { dwSecGUIDTag_ = v; }
  std::optional<Bytes> Salt() const;
  void setSalt(std::optional<Bytes> v);
  std::optional<Bytes> DevPwd() const;
  void setDevPwd(std::optional<Bytes> v);
  std::optional<Bytes> SecG() const;
  void setSecG(std::optional<Bytes> v);
  std::optional<Bytes> RandSeed() const;
  void setRandSeed(std::optional<Bytes> v);

  // ===== Share key and extensions

  // Keeps the first pair given (a 16-byte share key and a non-empty public key) for the life of
  // the object; later calls and incomplete pairs change nothing.
  void setECDHShareKey(SorvBytesArg shareKey, SorvBytesArg pubKey);
  std::optional<Bytes> ecdhShareKey() const;
  std::optional<Bytes> ecdhCliPubKey() const;
  void enableECDH() { dwEcdhSvrEnable_ = 1; }
  void disableECDH() { dwEcdhSvrEnable_ = 0; }
  uint32_t dwEcdhSvrEnable() const { return dwEcdhSvrEnable_; }
  void setDwEcdhSvrEnable(uint32_t v) { dwEcdhSvrEnable_ = v; }
  std::optional<std::string> extensionShareGroupsId() const;
  void setExtensionShareGroupsId(std::optional<std::string> v);
  // Puts the keyed archive of the tickets under "sorvelSig" in the group's suite (system 8 and
  // later). The copy is plain: the extensions have no other key; the suite file is owner-only. It
  // goes with the store commit (platform::StoreWrites::writeAlong): while the library holds its
  // stores, after the sign-in's callback, durably; without a hold at once. A suite that holds the
  // same archive is not written again, and tickets whose times alone changed are a refresh.
  // False when nothing is or will be written (no group, an old system, a failed write now).
  [[nodiscard]] bool writeExtensionShareSig();
  // The users of an extension copy, for readers of the group (the extensions' side).
  static std::optional<SigDictionary> decodeSigArchive(std::span<const uint8_t> archive);

  // The system's major version: the integer value of the version text.
  static int systemMajorVersion();

 private:
  // Identity.
  void addReadFailFlag(uint8_t bits) { cReadFailFlag_ |= bits; }
  std::optional<std::string> vendorIdText() const;
  // Stored state (SorvelPlatformInfoStore.cpp).
  void loadConfig();
  void loadSigFile();
  void settleFileKeyAndKsid();
  void loadUserLoginInfo();
  [[nodiscard]] bool writeConfigLocked();
  std::optional<Bytes> fileKey() const;
  std::optional<Bytes> keychainKey() const;
  std::optional<Bytes> perUinBytes(const char* dictKey, uint32_t uin) const;
  platform::PlistValue::Dictionary configDictionaryLocked(std::string_view key) const;

  // Version facts.
  std::string sorvelIosSdkVer_;
  std::string sorvelBuildTime_;
  uint32_t sorvelBigVer_ = kSorvelBigVer;

  // Device facts, set once at start.
  std::optional<std::string> macAddr_;
  std::string ipStr_;
  uint32_t clientIp_ = 0;
  std::string devType_, iosVer_, devName_, osName_;
  std::array<std::string, kInterfaceSlots> if_names_, ip_names_, hw_addrs_;
  std::array<uint32_t, kInterfaceSlots> ip_addrs_{};
  int32_t nextAddr_ = 0;

  // Identity flags, set once at start (read-fail bits may be added later).
  uint8_t cIsNew_ = 0, cIsDiff_ = 0, cIsGetGuid_ = 0, cGUIDSrc_ = 0, cDevChgFlag_ = 0;
  std::atomic<uint8_t> cReadFailFlag_{0};

  // Plain values other parts set.
  std::atomic<uint32_t> dwMyVer_{0}, dwMyPubNo_{0}, dwMyClientType_{0};
  std::atomic<int32_t> dwDiffTime_{0};
  std::atomic<uint32_t> dwClientIP_{0};
  std::atomic<int32_t> lang_{0};
  std::atomic<uint8_t> cCanWebVerify_{0}, needWta1_{0}, cSmsVerifyLoginFlag_{0};
  std::atomic<uint64_t> ddwSmsVerifyLoginUin_{0}, ddwSmsVerifyLoginMUin_{0};
  std::atomic<uint32_t> dwSecGUIDFlag_{0}, dwSecGUIDTag_{0}, dwEcdhSvrEnable_{0};

  // Texts and bytes other parts set; each get or set is whole under this lock.
  // Fields other threads read and write, each behind its own lock.
  template <class T>
  using Locked = platform::Locked<T>;
  struct EcdhKeys {
    std::optional<Bytes> shareKey, cliPubKey;
  };
  Locked<Bytes> guid_;
  Locked<Bytes> devid_;
  Locked<std::optional<Bytes>> sMacInfo_, sVendorID_;
  Locked<std::vector<std::string>> domainList_;
  Locked<std::optional<std::string>> SmsVerifyLoginPhone_, SmsVerifyLoginCountry_;
  Locked<std::optional<Bytes>> mVerifyLoginPassWordMd5_, qrSig_, scan_A1Key_;
  Locked<std::shared_ptr<MemSig>> deviceSig_;
  Locked<std::shared_ptr<RemortServerList>> stServerinfo_;
  Locked<std::optional<Bytes>> Salt_, DevPwd_, SecG_, RandSeed_;
  Locked<EcdhKeys> ecdh_;
  Locked<std::optional<std::string>> extensionShareGroupsId_;

  // Stored state, under this lock (recursive: operations build on each other).
  mutable std::recursive_mutex storeMutex_;
  std::filesystem::path filePath_, sigFilePath_, loginFilePath_;
  platform::PlistValue::Dictionary sorvelConfigDic_;
  platform::PlistValue::Dictionary userLoginInfo_;
  SigDictionary sigDictionary_;
  // The ticket archive last written and what its tickets said (without their times), so that an
  // unchanged dictionary is not written again and a change of times alone is only a refresh.
  Bytes lastSigArchive_, lastSigKey_;
  std::string lastSigSubstance_;
  // What the last extension copy asked for said (tickets without times); its own lock, since the
  // copy's writer runs inside the store commit, which the stored state's lock may wait for.
  struct ExtensionCopy;
  std::shared_ptr<ExtensionCopy> extensionCopy_;
  std::shared_ptr<SafeSingleItemWrapper> ksidWrapper_;
};

// The process-wide object; null until InitSorvelPlatformInfo.
extern SorvelPlatformInfo* sorvelPlatformInfo;

// Makes and loads the object once per process and installs it as the key services.
void InitSorvelPlatformInfo();
// Does nothing: the object lives as long as the process.
void FreeSorvelPlatformInfo();
// Drops the object (and the key services it installed) so that the next Init makes a fresh one.
void ResetSorvelPlatformInfoForTesting();

}  // namespace sorvel
