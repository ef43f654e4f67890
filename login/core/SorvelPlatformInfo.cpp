// Platform information: creation, start-up order, device and app identity, device facts.

#include "login/core/SorvelPlatformInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "login/core/MemSig.h"
#include "login/core/SafeSingleItemWrapper.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/net/Reachability.h"
#include "platform/pasteboard/Pasteboard.h"

namespace sorvel {

// Does not own the object: heldObject() does. Null until InitSorvelPlatformInfo() has finished the
// set-up.
SorvelPlatformInfo* sorvelPlatformInfo = nullptr;

namespace {

constexpr char kDeviceKeyText[] = "SorvelDevKeyText18";
// sizeof counts the closing zero, hence the minus one. deviceKey() hashes this text when the
// device offers no identifier, so changing it changes that key.
static_assert(sizeof kDeviceKeyText - 1 == 18);

constexpr const char* kNoMac = "0:0:0:0:0:0";

// Never destroyed: read on any thread.
platform::Locked<std::optional<std::string>>& deviceKeySetting() {
  static auto* s = new platform::Locked<std::optional<std::string>>;
  return *s;
}

SorvelPlatformInfo::Bytes md5Of(std::string_view text) {
  const auto d = platform::md5(text);
  return SorvelPlatformInfo::Bytes(d.begin(), d.end());
}

// A text of 32 characters or fewer unchanged, else its last 32 (whole UTF-8 characters, so a cut
// never leaves half of one).
std::string lastChars(const std::string& text, size_t count) {
  // Counts characters by counting the bytes that are not UTF-8 continuation bytes (10xxxxxx).
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars <= count) return text;
  size_t skip = chars - count;
  size_t i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops only at the first byte of a character, so the continuation bytes of the last skipped
      // one are passed over too. For "aébc" and a count of 2, skip starts at 2, a and é use it up,
      // and the loop stops at b, giving "bc".
      if (skip == 0) break;
      --skip;
    }
    ++i;
  }
  return text.substr(i);
}

std::optional<std::string> last32(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lastChars(*text, 32);
}

bool usableMac(const std::optional<std::string>& mac) { return mac && !mac->empty() && *mac != kNoMac; }

}  // namespace

// ----- Built-in device-key text

const std::string& SorvDeviceKeyText::builtIn() {
  static const std::string text(kDeviceKeyText);
  return text;
}

std::string SorvDeviceKeyText::current() { return deviceKeySetting().get().value_or(builtIn()); }

// Passing nullopt brings back the built-in text.
void SorvDeviceKeyText::setCurrent(std::optional<std::string> text) { deviceKeySetting().set(std::move(text)); }

// ----- Creation

SorvelPlatformInfo::SorvelPlatformInfo() {
  // The compiler fills in the date and time when it compiles this source, so they do not move when
  // only other sources are rebuilt.
  sorvelBuildTime_ = SorvFormat("%s %s", __DATE__, __TIME__);
  sorvelIosSdkVer_ = SorvFormat("5.3.0.%d", static_cast<int>(kSdkBuildNo));
  sorvelBigVer_ = kSorvelBigVer;
  cSmsVerifyLoginFlag_ = 0;
  std::fprintf(stderr, "Build Version: %s\n", sorvelIosSdkVer_.c_str());
  std::fprintf(stderr, "Build Time   : %s\n", sorvelBuildTime_.c_str());
}

SorvelPlatformInfo::~SorvelPlatformInfo() { FreeAddresses(); }

// Fills a new object, step by step, before InitSorvelPlatformInfo() publishes it. The order
// matters: later steps read what earlier ones leave in the address table, the config, macAddr_ and
// the GUID.
void SorvelPlatformInfo::sorvelPlatformDataInit() {
  // 1.
  nextAddr_ = 0;
  dwDiffTime_ = 0;
  dwClientIP_ = 0;
  // 2.
  {
    std::lock_guard lock(storeMutex_);
    ksidWrapper_ = std::make_shared<SafeSingleItemWrapper>(kSafeStoreIdentifier, std::nullopt);
  }
  // 3.
  InitAddresses();
  // Must come before GetHWAddresses(), which fills only as many rows as nextAddr_ counts here.
  GetIPAddresses();
  GetHWAddresses();
  // 4.
  setSmsVerifyLoginPhone(std::nullopt);
  setMVerifyLoginPassWordMd5(std::nullopt);
  ddwSmsVerifyLoginUin_ = 0;
  ddwSmsVerifyLoginMUin_ = 0;
  // 5. The model rule runs before anything else logs, so old devices log nothing.
  iosVer_ = platform::Device::systemVersion();
  devName_ = platform::Device::name();
  devType_ = getDeviceVersion();
  osName_ = platform::Device::systemName();
  // 6.
  if (nextAddr_ >= 2) {
    // Takes the second row: with lo0 in row 0 and en0 in row 1, this is the address of en0. A
    // table with fewer than two rows gives 0.0.0.0.
    ipStr_ = ip_names_[1];
    clientIp_ = ip_addrs_[1];
  } else {
    ipStr_ = "0.0.0.0";
    clientIp_ = 0;
  }
  // 7. - 10. (10: sig file before the file key is settled, so deciphering sees the store as the
  // last run left it.)
  loadConfig();
  // Needs the loaded config, where it looks for a stored GUID first.
  genGuid();
  // Follows genGuid(), which sets the macAddr_ used here on system versions up to 6.
  _checkDevice();
  loadSigFile();
  settleFileKeyAndKsid();
  // 11. The server lists are made by the transport, which sets stServerinfo.
  // 12.
  loadUserLoginInfo();
  // 13.
  lang_ = 0;
  dwEcdhSvrEnable_ = 0;
  dwSecGUIDFlag_ = 0;
  dwSecGUIDTag_ = 0;
  ecdh_.set({});
  domainList_.set({});
  for (auto* field : {&Salt_, &DevPwd_, &SecG_, &RandSeed_}) field->set(std::nullopt);
  // 14.
  InitDevInfo();
}

namespace {
std::recursive_mutex& creationLock() {
  static std::recursive_mutex* m = new std::recursive_mutex;  // made once, never destroyed
  return *m;
}
// The owning reference that keeps the raw global pointer valid. It is allocated once and not
// freed, so no destructor runs on it at exit while other threads may still use the object.
std::shared_ptr<SorvelPlatformInfo>& heldObject() {
  static std::shared_ptr<SorvelPlatformInfo>* p = new std::shared_ptr<SorvelPlatformInfo>;
  return *p;
}
}  // namespace

void InitSorvelPlatformInfo() {
  std::lock_guard lock(creationLock());
  // Later calls, and callers that waited for the lock, find the finished object and leave it
  // alone.
  if (sorvelPlatformInfo) return;
  auto info = std::make_shared<SorvelPlatformInfo>();
  // Runs before the global is set, so code called during the set-up still sees a null
  // sorvelPlatformInfo.
  info->sorvelPlatformDataInit();
  heldObject() = info;
  sorvelPlatformInfo = info.get();
  setSorvKeyServices(info);
}

// Leaves the object in place, so pointers to it stay valid and a later InitSorvelPlatformInfo()
// returns at once.
void FreeSorvelPlatformInfo() {}

void ResetSorvelPlatformInfoForTesting() {
  std::lock_guard lock(creationLock());
  if (!sorvelPlatformInfo) return;
  // The key services and the global pointer are cleared before the owning reference goes, so
  // neither is left naming a released object. Raw pointers copied earlier must not be used after
  // this.
  setSorvKeyServices(nullptr);
  sorvelPlatformInfo = nullptr;
  heldObject().reset();
}

// ----- GUID

SorvelPlatformInfo::Bytes SorvelPlatformInfo::guid() const { return guid_.get(); }

bool SorvelPlatformInfo::setGuid(std::span<const uint8_t> guid) {
  // A wrong length leaves the current GUID in place.
  if (guid.size() != kGuidLength) return false;
  guid_.set(Bytes(guid.begin(), guid.end()));
  return true;
}

int32_t SorvelPlatformInfo::readGuidArrayFromPasteBoard(std::vector<Bytes>* list) const {
  if (!list) return kGuidListNull;
  auto board = platform::Pasteboard::pasteboardWithName(kGuidPasteboardName, false);
  // No pasteboard, no data and zero bytes all mean an empty list, not an error, so genGuid() sets
  // no failure flag for them.
  if (!board) return 0;
  auto data = board->dataForPasteboardType(kGuidPasteboardType);
  if (!data || data->empty()) return 0;
  // The data is GUIDs joined end to end with no count or separator, so the length is the only
  // check: 40 bytes cannot be a list of 16-byte GUIDs.
  if (data->size() % kGuidLength != 0) {
    SORV_LOG(2, "guid pasteboard data of %zu bytes is no list of GUIDs", data->size());
    return kGuidDataLength;
  }
  // Every writer stops at 8; more can only be planted, so the rest is not taken.
  size_t count = data->size() / kGuidLength;
  if (count > kMaxPasteboardGuids) {
    SORV_LOG(2, "guid pasteboard holds %zu GUIDs, reading %zu", count, kMaxPasteboardGuids);
    count = kMaxPasteboardGuids;
  }
  // Keeps the pasteboard's order, which matters because genGuid() takes the first one.
  for (size_t i = 0; i < count; ++i) {
    const auto first = data->begin() + static_cast<std::ptrdiff_t>(i * kGuidLength);
    list->emplace_back(first, first + kGuidLength);
  }
  return 0;
}

int32_t SorvelPlatformInfo::writeGuidToPasteBoard(SorvBytesArg guid) const {
  // A GUID of another length would leave a list no app could read again.
  if (!guid || guid->size() != kGuidLength) return kGuidNull;
  std::vector<Bytes> list;
  // A list that does not read is left as it is rather than replaced.
  if (readGuidArrayFromPasteBoard(&list) < 0) return kGuidUnreadable;
  // Tested before the search for duplicates, so a full list gives kGuidListFull even if it already
  // holds this GUID.
  if (list.size() >= kMaxPasteboardGuids) return kGuidListFull;
  for (const auto& g : list) {
    // Already listed: success, with nothing written.
    if (std::equal(g.begin(), g.end(), guid->begin(), guid->end())) return 0;
  }
  // Added at the end, so the first GUID, the one genGuid() adopts, stays the same for every app.
  list.emplace_back(guid->begin(), guid->end());
  Bytes joined;
  for (const auto& g : list) joined.insert(joined.end(), g.begin(), g.end());
  auto board = platform::Pasteboard::pasteboardWithName(kGuidPasteboardName, true);
  // The list must outlive this process and the app's files: that is what it is for.
  if (!board || (!board->isPersistent() && !board->setPersistent(true)) ||
      !board->setData(joined, kGuidPasteboardType)) {
    SORV_LOG(1, "guid pasteboard cannot be written");
    return kGuidUnreadable;
  }
  return 0;
}

std::string SorvelPlatformInfo::guidForReport() const { return sorvel_base64_encode(guid()); }

std::optional<std::string> SorvelPlatformInfo::vendorIdText() const { return platform::Device::identifierForVendor(); }

// atoi stops at the first dot, so "10.3.1" gives 10. Text that does not start with a number gives
// 0 and takes the paths for old systems.
int SorvelPlatformInfo::systemMajorVersion() { return std::atoi(platform::Device::systemVersion().c_str()); }

// Settles the GUID in order of preference: the config, the first one on the pasteboard, then a
// candidate made from the device or at random. The candidate is computed even when a stored GUID
// wins, because cIsDiff_ tells whether the two differ. The outcome is saved to whichever of the
// two stores it did not come from.
void SorvelPlatformInfo::genGuid() {
  // 1. - 2.
  std::optional<Bytes> chosen;
  bool fromPasteboard = false;
  // An entry of another type or length counts as missing.
  if (auto entry = configObjectForKey("GUID"); entry && entry->data() && entry->data()->size() == kGuidLength) {
    chosen = *entry->data();
    cGUIDSrc_ = kGUIDSrcConfig;
  } else {
    // A config read without a GUID is kept on disk: the rewrite below replaces it atomically, so
    // no crash in between can lose the rest of the config.
    if (cIsNew_ == 0) addReadFailFlag(kReadFailConfigGuid);
    std::vector<Bytes> list;
    // Only a negative result is a failure; an empty list just leads on to the candidate.
    const int32_t rc = readGuidArrayFromPasteBoard(&list);
    if (rc < 0) {
      addReadFailFlag(kReadFailPasteboard);
    } else if (!list.empty()) {
      chosen = list.front();
      fromPasteboard = true;
      cGUIDSrc_ = kGUIDSrcPasteboard;
    }
  }
  // 3. The device-derived candidate.
  Bytes candidate;
  uint8_t candidateSrc = kGUIDSrcRandom;
  // Used when the device gives no identifier. It sets the flag and the source itself, so both stay
  // right whichever branch calls it.
  auto randomCandidate = [&] {
    cIsGetGuid_ = 0;
    candidateSrc = kGUIDSrcRandom;
    if (auto r = SorvRandStr(kGuidLength)) {
      candidate = std::move(*r);
    } else {
      // Without the secure generator the GUID can still be unique, just not secret; it never
      // serves as a key on its own.
      SORV_LOG(1, "secure random failed, GUID from the time and pid");
      // The MD5 has 16 bytes whatever the length of the text.
      candidate = md5Of(SorvFormat("%lld-%d", static_cast<long long>(std::time(nullptr)), ::getpid()));
    }
  };
  // From iOS 7 on the system gives apps the same fixed MAC address on every device, so only the
  // vendor identifier can tell devices apart there.
  if (systemMajorVersion() > 6) {
    if (auto vendor = vendorIdText()) {
      cIsGetGuid_ = 1;
      candidate = md5Of(*vendor);
      candidateSrc = kGUIDSrcVendor;
    } else {
      randomCandidate();
    }
  } else {
    // Kept in the member because _checkDevice(), deviceKey() and InitDevInfo() use it later.
    macAddr_ = macaddress();
    if (usableMac(macAddr_)) {
      cIsGetGuid_ = 1;
      candidate = md5Of(*macAddr_);
      candidateSrc = kGUIDSrcMac;
    } else {
      randomCandidate();
    }
  }
  // 4.
  if (chosen) {
    // With a random candidate this comes out as 1 in practice, as a stored GUID will not match
    // fresh random bytes.
    cIsDiff_ = *chosen == candidate ? 0 : 1;
    if (!setGuid(*chosen)) SORV_LOG(1, "GUID of %zu bytes refused", chosen->size());
  } else {
    cIsDiff_ = 1;
    if (!setGuid(candidate)) SORV_LOG(1, "GUID of %zu bytes refused", candidate.size());
    cGUIDSrc_ = candidateSrc;
  }
  // Read back rather than taken from the local values, so what is saved below is the GUID really
  // in force.
  const Bytes g = guid();
  // 5.
  // A failed config write is logged where it happens; the GUID is kept in memory for this run.
  if (cGUIDSrc_ != kGUIDSrcConfig) (void)setConfigObject(g, "GUID");
  // 6. The pasteboard copy only helps the maker's other apps: best effort.
  if (!fromPasteboard) (void)writeGuidToPasteBoard(std::span<const uint8_t>(g));
  SORV_LOG(3, "guid src %u new %u diff %u get %u fail 0x%x", cGUIDSrc_, cIsNew_, cIsDiff_, cIsGetGuid_,
           cReadFailFlag());
}

// ----- DEVID, device key, hashes

void SorvelPlatformInfo::_checkDevice() {
  cDevChgFlag_ = 0;
  const auto stored = configObjectForKey("DEVID");
  // The same version split as in genGuid(): vendor identifier above version 6, MAC address
  // otherwise.
  std::optional<std::string> source = systemMajorVersion() > 6 ? vendorIdText() : macAddr_;
  // Without an identifier this is the MD5 of the empty text, so DEVID can still be written and
  // compared on the next run.
  const Bytes id = source ? md5Of(*source) : md5Of(std::string_view());
  // No stored DEVID, as on a first run, is not a change. A stored entry that is not data counts as
  // one.
  if (stored && !(stored->data() && *stored->data() == id)) cDevChgFlag_ |= kDevChgVendor;
  devid_.set(id);
  (void)setConfigObject(id, "DEVID");  // a failed write is logged where it happens
}

SorvelPlatformInfo::Bytes SorvelPlatformInfo::devid() const { return devid_.get(); }

// Computed anew on each call from the vendor identifier or, up to version 6, the MAC address. The
// last resort is a fixed text and not random bytes as in genGuid(), because the key has to come
// out the same every time.
SorvelPlatformInfo::Bytes SorvelPlatformInfo::deviceKey() const {
  if (systemMajorVersion() > 6) {
    if (auto vendor = vendorIdText()) return md5Of(*vendor);
  } else if (usableMac(macAddr_)) {
    return md5Of(*macAddr_);
  }
  return md5Of(SorvDeviceKeyText::current());
}

void SorvelPlatformInfo::InitDevInfo() {
  // Version 6.0 and later have a vendor identifier.
  if (systemMajorVersion() >= 6) {
    // Starts at version 6, one earlier than the GUID rule, so a version 6 device can have
    // sVendorID_ set while its GUID comes from the MAC address.
    if (auto vendor = vendorIdText(); vendor && !vendor->empty()) setSVendorID(md5Of(*vendor));
  }
  // genGuid() reads the MAC address only up to version 6; where macAddr_ is unset, sMacInfo_ is
  // not touched.
  if (macAddr_ && !macAddr_->empty()) setSMacInfo(md5Of(*macAddr_));
}

std::optional<SorvelPlatformInfo::Bytes> SorvelPlatformInfo::sMacInfo() const { return sMacInfo_.get(); }
void SorvelPlatformInfo::setSMacInfo(std::optional<Bytes> value) { sMacInfo_.set(std::move(value)); }
std::optional<SorvelPlatformInfo::Bytes> SorvelPlatformInfo::sVendorID() const { return sVendorID_.get(); }
void SorvelPlatformInfo::setSVendorID(std::optional<Bytes> value) { sVendorID_.set(std::move(value)); }

// ----- Device facts

uint8_t SorvelPlatformInfo::closeLowIOSDevLog(std::string_view machine) {
  static constexpr std::string_view kOld[] = {"iPhone1,1", "iPhone1,2", "iPhone2,1", "iPod1,1",
                                              "iPod2,1",   "iPod3,1",   "iPod4,1"};
  // Matches the whole text, so "iPhone2,1" is found but "iPhone2,10" would not be.
  if (std::find(std::begin(kOld), std::end(kOld), machine) == std::end(kOld)) return 0;
  sorvel_innerlog_ctl = 0;
  addReadFailFlag(kReadFailOldDevice);
  return 1;
}

// A machine not in the table comes back unchanged: "iPad4,1" gives "iPad4", while "iPad4,2" stays
// "iPad4,2".
std::string SorvelPlatformInfo::modelNameForMachine(std::string_view machine) {
  static constexpr std::pair<std::string_view, std::string_view> kModels[] = {
      {"iPad1,1", "iPad"},          {"iPad2,1", "iPad2"},
      {"iPad3,1", "iPad3"},         {"iPad4,1", "iPad4"},
      {"iPhone1,1", "iPhone 1G"},   {"iPhone1,2", "iPhone 3G"},
      {"iPhone2,1", "iPhone 3GS"},  {"iPhone3,1", "iPhone 4"},
      {"iPhone3,3", "iPhone 4"},    {"iPhone4,1", "iPhone 4S"},
      {"iPod1,1", "iPod Touch 1G"}, {"iPod2,1", "iPod Touch 2G"},
      {"iPod3,1", "iPod Touch 3G"}, {"iPod4,1", "iPod Touch 4G"},
      {"i386", "iPhone Simulator"}, {"x86_64", "iPhone Simulator"},
  };
  for (const auto& [m, name] : kModels) {
    if (m == machine) return std::string(name);
  }
  return std::string(machine);
}

std::string SorvelPlatformInfo::getDeviceVersion() {
  // The machine text of the device profile: the build host's own ("x86_64") says nothing.
  const std::string machine = platform::Device::machine();
  // Called for its effect on logging; the result is not needed here.
  closeLowIOSDevLog(machine);
  return modelNameForMachine(machine);
}

std::optional<std::string> SorvelPlatformInfo::macaddress() const {
  // The device's primary interface stands for "en0".
  const auto hw = platform::Device::hardwareAddress();
  if (!hw) {
    // The text as the library has always printed it, then a line end so the next line stands alone.
    std::printf("Error: if_nametoindex error/n\n");
    std::fflush(stdout);
    return std::nullopt;
  }
  // No separator, unlike the ":" in GetHWAddresses(). On old systems the GUID, DEVID and device
  // key are hashes of this exact text, so a change of format would change them all.
  return platform::formatHardwareAddress(*hw, "");
}

// Clears the rows but not nextAddr_; FreeAddresses() resets both.
void SorvelPlatformInfo::InitAddresses() {
  if_names_.fill({});
  ip_names_.fill({});
  hw_addrs_.fill({});
  ip_addrs_.fill(0);
}

void SorvelPlatformInfo::FreeAddresses() {
  InitAddresses();
  nextAddr_ = 0;
}

void SorvelPlatformInfo::GetIPAddresses() {
  // Starts from an empty table, so a repeated call does not add the same rows again.
  FreeAddresses();
  std::string previous;
  for (const auto& itf : platform::networkInterfaces()) {
    if (!itf.ipv4Address) continue;
    // Cuts an alias suffix: "en0:1" becomes "en0". Without a colon, find gives npos and the whole
    // name is kept.
    std::string name = itf.name.substr(0, itf.name.find(':'));
    const std::string key = name.substr(0, 16);
    // Compares with the previous interface only, so "en0" followed by "en0:1" gives one row, the
    // first.
    if (key == previous) continue;
    previous = key;
    // Comes after previous is set, so an interface that is down also hides the aliases that
    // directly follow it.
    if (!itf.up) continue;
    // The table has 32 slots; further interfaces are left out.
    if (nextAddr_ >= static_cast<int32_t>(kInterfaceSlots)) break;
    const auto i = static_cast<size_t>(nextAddr_);
    if_names_[i] = std::move(name);
    ip_names_[i] = platform::ipv4Text(*itf.ipv4Address);
    ip_addrs_[i] = *itf.ipv4Address;
    ++nextAddr_;
  }
}

void SorvelPlatformInfo::GetHWAddresses() {
  for (const auto& itf : platform::networkInterfaces()) {
    if (!itf.hardwareAddress) continue;
    for (int32_t i = 0; i < nextAddr_; ++i) {
      auto& slot = hw_addrs_[static_cast<size_t>(i)];
      // Fills rows in the order the interfaces are listed, without comparing names. Once every row
      // below nextAddr_ has an address, further ones are dropped.
      if (slot.empty()) {
        slot = platform::formatHardwareAddress(*itf.hardwareAddress, ":");
        break;
      }
    }
  }
}

int32_t SorvelPlatformInfo::sorvelNetState() {
  auto wifi = platform::Reachability::forLocalWiFi();
  if (wifi && wifi->currentReachabilityStatus() == platform::NetworkStatus::ReachableViaWiFi) {
    SORV_LOG(4, "Netstat......   WIFI");
    return 2;
  }
  // Everything but local WiFi ends here, including no connection at all.
  SORV_LOG(4, "Netstat......   3G");
  return 1;
}

std::string SorvelPlatformInfo::sorvelCrtCarrierName() {
  // strtod reads "10.3.1" as 10.3. Below version 4 the carrier is not asked for.
  if (std::strtod(platform::Device::systemVersion().c_str(), nullptr) < 4) return "Unknown";
  auto carrier = platform::Device::carrier();
  if (carrier && carrier->carrierName && !carrier->carrierName->empty()) return *carrier->carrierName;
  return "Unknown";
}

std::optional<std::string> SorvelPlatformInfo::getWifiBSSIDInfo() const {
  auto net = platform::Device::currentWifiNetwork();
  if (!net) return std::nullopt;
  SORV_LOG(4, "wifi ssid %s", net->ssid.c_str());
  return net->bssid;
}

// ----- App and library facts

std::string SorvelPlatformInfo::appBundleShortVersionString() const {
  // An absent short version falls through to the bundle version; one that is present but empty is
  // returned as it is.
  if (auto v = last32(platform::Bundle::main().shortVersion)) return *v;
  if (auto v = appBundleVersion()) return *v;
  return "255.255.255.255";
}
std::optional<std::string> SorvelPlatformInfo::appBundleVersion() const {
  return last32(platform::Bundle::main().version);
}
std::optional<std::string> SorvelPlatformInfo::appMainBundleIndentify() const {
  return last32(platform::Bundle::main().identifier);
}
std::optional<std::string> SorvelPlatformInfo::appDisplayName() const {
  return last32(platform::Bundle::main().displayName);
}

// ----- Values other parts set

std::vector<std::string> SorvelPlatformInfo::domainList() const { return domainList_.get(); }

void SorvelPlatformInfo::addDomain(std::optional<std::string> domain) {
  if (!domain) return;
  // The search and the append run in one locked step, so two threads adding the same domain cannot
  // both succeed.
  const bool added = domainList_.with([&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), *domain) != list.end()) return false;
    list.push_back(*domain);
    return true;
  });
  if (!added) SORV_LOG(3, "domain %s already listed", domain->c_str());
}

void SorvelPlatformInfo::RemoveDomainList() { domainList_.set({}); }

// Each call locks one field for one copy or one set. Two fields set in a row, such as phone and
// country, can be seen half updated. For the shared_ptr fields the lock covers the pointer, not
// the object behind it.
#define SORV_LOCKED_FIELD(Type, getter, setter, field)            \
  Type SorvelPlatformInfo::getter() const { return field.get(); } \
  void SorvelPlatformInfo::setter(Type v) { field.set(std::move(v)); }

SORV_LOCKED_FIELD(std::optional<std::string>, SmsVerifyLoginPhone, setSmsVerifyLoginPhone, SmsVerifyLoginPhone_)
SORV_LOCKED_FIELD(std::optional<std::string>, SmsVerifyLoginCountry, setSmsVerifyLoginCountry, SmsVerifyLoginCountry_)
SORV_LOCKED_FIELD(std::optional<SorvelPlatformInfo::Bytes>, mVerifyLoginPassWordMd5, setMVerifyLoginPassWordMd5,
                  mVerifyLoginPassWordMd5_)
SORV_LOCKED_FIELD(std::optional<SorvelPlatformInfo::Bytes>, qrSig, setQrSig, qrSig_)
SORV_LOCKED_FIELD(std::optional<SorvelPlatformInfo::Bytes>, scan_A1Key, setScan_A1Key, scan_A1Key_)
SORV_LOCKED_FIELD(std::shared_ptr<MemSig>, deviceSig, setDeviceSig, deviceSig_)
SORV_LOCKED_FIELD(std::shared_ptr<RemortServerList>, stServerinfo, setStServerinfo, stServerinfo_)
SORV_LOCKED_FIELD(std::optional<SorvelPlatformInfo::Bytes>, Salt, setSalt, Salt_)
SORV_LOCKED_FIELD(std::optional<SorvelPlatformInfo::Bytes>, DevPwd, setDevPwd, DevPwd_)
SORV_LOCKED_FIELD(std::optional<SorvelPlatformInfo::Bytes>, SecG, setSecG, SecG_)
SORV_LOCKED_FIELD(std::optional<SorvelPlatformInfo::Bytes>, RandSeed, setRandSeed, RandSeed_)
SORV_LOCKED_FIELD(std::optional<std::string>, extensionShareGroupsId, setExtensionShareGroupsId,
                  extensionShareGroupsId_)

#undef SORV_LOCKED_FIELD

// ----- Utilities

std::optional<std::string> SorvelPlatformInfo::PhoneNoConvert(std::string_view text) {
  // 49 is the room of the fixed buffer peers size their numbers for; count characters and bytes.
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  // 49 digits pass and 50 are refused.
  if (chars > 49 || text.size() > 49) return std::nullopt;
  // Only the first dash separates the country code; later ones stay in the number, so "1-555-0100"
  // becomes "001555-0100". Text without a dash is returned unchanged.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::string(text);
  const std::string_view country = text.substr(0, dash);
  const std::string_view number = text.substr(dash + 1);
  // Country code 86 is dropped, so "86-1234" gives "1234", while "44-1234" gives "00441234".
  if (country == "86") return std::string(number);
  return "00" + std::string(country) + std::string(number);
}

}  // namespace sorvel
