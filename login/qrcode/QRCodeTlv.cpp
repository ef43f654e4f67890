/*
 * Turns the fields of the QR-code records into wire bytes and parses received values back into
 * fields. Records 22 and 31 copy the platform information when they are constructed, so later
 * changes to it do not reach an existing record. The encoders write their fields in wire order
 * through SorvTlvWriter, the decodeValue methods parse a single value, and the factory picks the
 * class for a tag. The settings are process-wide and guarded by one mutex.
 */
#include "login/qrcode/QRCodeTlv.h"

#include <mutex>

#include "login/core/SorvelPlatformInfo.h"

namespace sorvel {

namespace {

std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so a record constructed during another file's static initialisation still
// finds it ready. Callers must hold settingsMutex() while they use the reference.
std::optional<QRCodeTlvSettings>& settingsSlot() {
  static std::optional<QRCodeTlvSettings> s;
  return s;
}

// The value of a record written by `write` into a record of its own, without tag and length.
template <typename Record>
std::optional<std::vector<uint8_t>> valueOf(const Record& record) {
  std::vector<uint8_t> whole;
  // The first four bytes are the u16 tag and the u16 length. A record 29 with two app ids encodes
  // to 22 bytes, of which 1 + 4 + 4 + 1 + 8 = 18 are returned.
  if (record.encode(whole) != 0 || whole.size() < 4) return std::nullopt;
  return std::vector<uint8_t>(whole.begin() + 4, whole.end());
}

// u16, then an ASCII text with a u16 length, inside exactly one value.
int readNumberAndAscii(std::span<const uint8_t> value, uint16_t& number, std::optional<std::string>& text) {
  SorvTlvReader r(value);
  // Parsed into locals first, so a value that ends early leaves the caller's number and text as
  // they were.
  uint16_t n = 0;
  std::optional<std::string> t;
  if (!r.u16(n) || !r.ascii16(t)) return -1;
  number = n;
  text = std::move(t);
  return 0;
}

}  // namespace

QRCodeTlvSettings QRCodeTlvSettings::current() {
  std::lock_guard lock(settingsMutex());
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  return settingsSlot().value_or(QRCodeTlvSettings{});
}

void QRCodeTlvSettings::setCurrent(std::optional<QRCodeTlvSettings> settings) {
  std::lock_guard lock(settingsMutex());
  settingsSlot() = settings;
}

// --- 22 ---

QRCodeTlv_22::QRCodeTlv_22() : SorvTlv(kTag) {
  if (!sorvelPlatformInfo) return;
  dwSSOVer = sorvelPlatformInfo->sorvelBigVer();
  guid = sorvelPlatformInfo->guid();
  sAppName = sorvelPlatformInfo->appMainBundleIndentify();
  sAppVer = sorvelPlatformInfo->appBundleShortVersionString();
  // The signature text is the bundle identifier again, so the same string goes out twice.
  sAppSig = sAppName;
}

int QRCodeTlv_22::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u32(dwSSOVer);
  w.u32(dwAppID);
  w.u32(dwSubAppID);
  // With no length in front, the GUID's size sets where the name begins: after 12 bytes of
  // numbers, a 16-byte GUID puts the name's length at offset 28.
  w.bytes(guid);
  w.text16(sAppName);
  w.text16(sAppVer);
  w.text16(sAppSig);
  return w.finish();
}

std::optional<std::vector<uint8_t>> QRCodeTlv_22::getV() const { return valueOf(*this); }

// --- 27 ---

int QRCodeTlv_27::encode(std::vector<uint8_t>& out) const {
  const QRParams p = qrParams ? *qrParams : QRParams{};
  SorvTlvWriter w(out, wTlvT);
  // The list order is the wire order: seven u32 values, 28 bytes before the reserved field's
  // length.
  for (uint32_t v : {p.dwQRMicro, p.dwQRVersion, p.dwQRSize, p.dwQRMargin, p.dwQRdpi, p.dwQREcLevel, p.dwQRHint}) {
    w.u32(v);
  }
  w.bytes16(resvBuf);
  return w.finish();
}

// --- 29 ---

int QRCodeTlv_29::encode(std::vector<uint8_t>& out) const {
  // cAppidNum is a public field, so this check is what keeps the loop below inside the ten-entry
  // array. It comes before the writer is made, which leaves out untouched on failure.
  if (cAppidNum > kMaxAppids) return -1;
  SorvTlvWriter w(out, wTlvT);
  w.u8(cVer);
  w.u32(dwMiscBitmap);
  w.u32(dwGetAppSig);
  w.u8(cAppidNum);
  for (uint8_t i = 0; i < cAppidNum; ++i) w.u32(adwAppidList_[i]);
  return w.finish();
}

std::optional<std::vector<uint8_t>> QRCodeTlv_29::getV() const { return valueOf(*this); }

// Storing an id does not raise cAppidNum. After filling indexes 0 and 1, the caller must also set
// the count to 2, or encode leaves them out.
bool QRCodeTlv_29::setAdwAppidList(uint32_t appid, uint8_t index) {
  if (index >= kMaxAppids) return false;
  adwAppidList_[index] = appid;
  return true;
}

uint32_t QRCodeTlv_29::adwAppidWithIndex(uint8_t index) const { return index < kMaxAppids ? adwAppidList_[index] : 0; }

// --- 31 ---

QRCodeTlv_31::QRCodeTlv_31() : SorvTlv(kTag) {
  // Set before the platform check, so the flag follows the setting even without platform
  // information.
  cIsRoot = QRCodeTlvSettings::current().cIsRoot;
  if (!sorvelPlatformInfo) return;
  sOs = sorvelPlatformInfo->osName();
  sOsVer = sorvelPlatformInfo->iosVer();
  wNetInfo = static_cast<uint16_t>(sorvelPlatformInfo->netState());
  sNetDetail = sorvelPlatformInfo->crtCarrierName();
}

int QRCodeTlv_31::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u8(cIsRoot);
  w.text16(sOs);
  w.text16(sOsVer);
  w.u16(wNetInfo);
  w.text16(sNetDetail);
  w.text16(sAddr);
  w.u16(0);
  return w.finish();
}

// --- Records read ---

int QRCodeTlv_2::decodeValue(std::span<const uint8_t> value) { return readNumberAndAscii(value, wStatus, sBuf); }

int QRCodeTlv_4::decodeValue(std::span<const uint8_t> value) {
  return readNumberAndAscii(value, wAccountType, sAccount);
}

int QRCodeTlvBytes::decodeValue(std::span<const uint8_t> value) {
  // A zero-length value becomes a held empty buffer, which the accessors can tell apart from no
  // value at all.
  bytes_.emplace(value.begin(), value.end());
  return 0;
}

int QRCodeTlv_28::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader r(value);
  uint32_t expire = 0;
  uint16_t query = 0;
  // Needs at least 4 + 2 = 6 bytes; with fewer, neither field changes.
  if (!r.u32(expire) || !r.u16(query)) return -1;
  dwExpireTime = expire;
  wQueryTime = query;
  return 0;
}

// --- Factory ---

std::unique_ptr<SorvTlv> QRCodeTlvFactory::initTlvWithTag(uint16_t tag) {
  // The QR tags are matched before the fallback. A new record class needs its own case here to be
  // created from its tag.
  switch (tag) {
    case QRCodeTlv_2::kTag: return std::make_unique<QRCodeTlv_2>();
    case QRCodeTlv_4::kTag: return std::make_unique<QRCodeTlv_4>();
    case QRCodeTlv_22::kTag: return std::make_unique<QRCodeTlv_22>();
    case QRCodeTlv_23::kTag: return std::make_unique<QRCodeTlv_23>();
    case QRCodeTlv_24::kTag: return std::make_unique<QRCodeTlv_24>();
    case QRCodeTlv_25::kTag: return std::make_unique<QRCodeTlv_25>();
    case QRCodeTlv_27::kTag: return std::make_unique<QRCodeTlv_27>();
    case QRCodeTlv_28::kTag: return std::make_unique<QRCodeTlv_28>();
    case QRCodeTlv_29::kTag: return std::make_unique<QRCodeTlv_29>();
    case QRCodeTlv_30::kTag: return std::make_unique<QRCodeTlv_30>();
    case QRCodeTlv_31::kTag: return std::make_unique<QRCodeTlv_31>();
    default: return SorvTlv::initWithTag(tag);
  }
}

}  // namespace sorvel
