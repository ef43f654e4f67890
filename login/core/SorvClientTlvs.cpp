/*
 * Turns the fields of each client record into its wire bytes, appended to the caller's vector.
 * Every encoder opens a SorvTlvWriter on that vector with the record's tag, writes its values in
 * wire order and returns through the shared finish helper, which closes the record and logs a
 * failure. The wire carries no field names, so the order and width of the writes are the format
 * itself. Some encoders also clamp, filter or replace values first, and then the counts they write
 * must describe what is really sent.
 */
#include "login/core/SorvClientTlvs.h"

#include <algorithm>

#include "login/core/SorvLog.h"

namespace sorvel {

namespace {

// For log arguments only: the pointer is into the string itself, so it is valid only while that
// optional is unchanged. "(null)" never goes on the wire, where a missing text is a count of 0.
const char* text(const std::optional<std::string>& s) { return s ? s->c_str() : "(null)"; }

// Ends a record: logs a value that did not fit.
int finish(SorvTlvWriter& w, const SorvTlv& record) {
  // The encoders pass on this code, so a caller must test it before using the vector as a complete
  // request.
  const int rc = w.finish();
  if (rc != 0) SORV_LOG(1, "tlv %s: a value is too long for the record", record.getTlvTagString().c_str());
  return rc;
}

// The view borrows the string's bytes and must not outlive it. The cut counts bytes, so it can
// fall inside a multi-byte UTF-8 character; a missing text gives an empty view.
std::span<const uint8_t> firstBytes(const std::optional<std::string>& s, size_t max) {
  if (!s) return {};
  return std::span(reinterpret_cast<const uint8_t*>(s->data()), std::min(s->size(), max));
}

}  // namespace

// The value is 2 + 4 * 4 + 2 + 2 = 22 bytes, so a changed field width would break the fixed
// length.
int SorvTlv_0x18::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u16(wPingVer);
  w.u32(dwSSOVer);
  w.u32(dwAppID);
  w.u32(dwAppClientVer);
  w.u32(dwUin);
  w.u16(wRedirectCount);
  w.u16(wResvLen);
  SORV_LOG(4, "0x18 ssoVer=%u appid=%u clientVer=%u uin=%u", dwSSOVer, dwAppID, dwAppClientVer, dwUin);
  return finish(w, *this);
}

// The value is 2 + 5 * 4 = 22 bytes. The log calls dwAppClientVer pubNo, after what the field
// carries.
int SorvTlv_0x100::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u16(wDBBufVer);
  w.u32(dwSSOVer);
  w.u32(dwAppID);
  w.u32(dwSubAppID);
  w.u32(dwAppClientVer);
  w.u32(dwGetSig);
  SORV_LOG(4, "0x100 ssoVer=%u appid=%u subAppid=%u pubNo=%u getSig=0x%x", dwSSOVer, dwAppID, dwSubAppID,
           dwAppClientVer, dwGetSig);
  return finish(w, *this);
}

// The widths alternate, 2 + 1 + 2 + 1 = 6 bytes, with no padding between them.
int SorvTlv_0x107::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u16(wPicType);
  w.u8(cCapType);
  w.u16(wPicSize);
  w.u8(cPicRetType);
  return finish(w, *this);
}

// Stores the id but leaves cAppidNum alone: the owner must also set the count, or encode will not
// send the entry.
void SorvTlv_0x116::setAdwAppidList(uint32_t appid, size_t index) {
  if (index >= kMaxAppids) {
    SORV_LOG(1, "0x116 app id index %zu refused, the list holds %zu", index, kMaxAppids);
    return;
  }
  adwAppidList[index] = appid;
}

// A result of 0 can mean a bad index or a slot that was never filled.
uint32_t SorvTlv_0x116::adwAppidWithIndex(size_t index) const { return index < kMaxAppids ? adwAppidList[index] : 0; }

int SorvTlv_0x116::encode(std::vector<uint8_t>& out) const {
  // cAppidNum is set apart from the list and can exceed it. With 12 asked, n is 10 and the value
  // is 1 + 4 + 4 + 1 + 10 * 4 = 50 bytes.
  const size_t n = std::min<size_t>(cAppidNum, kMaxAppids);
  if (n < cAppidNum) SORV_LOG(1, "0x116 holds %zu app ids, %u asked", kMaxAppids, cAppidNum);
  SorvTlvWriter w(out, wTlvT);
  w.u8(cVer);
  w.u32(dwMiscBitmap);
  w.u32(dwGetAppSig);
  // The count must be n and not cAppidNum, or the receiver would expect more ids than follow.
  w.u8(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) w.u32(adwAppidList[i]);
  SORV_LOG(4, "0x116 bitmap=0x%x appSig=0x%x appids=%zu", dwMiscBitmap, dwGetAppSig, n);
  return finish(w, *this);
}

int SorvTlv_0x141::encode(std::vector<uint8_t>& out) const {
  // The view points into sOperator or at the literal, and both outlast this call. With the
  // literal, the value is 2 + 2 + 7 + 2 + 2 = 15 bytes.
  const std::string_view op = sOperator && !sOperator->empty() ? std::string_view(*sOperator) : "Unknown";
  SorvTlvWriter w(out, wTlvT);
  w.u16(wDataVer);
  w.text16(op);
  w.u16(wNetType);
  w.u16(0);
  // A string_view need not end in a zero, so the log is given its length.
  SORV_LOG(4, "0x141 operator=%.*s netType=%u", static_cast<int>(op.size()), op.data(), wNetType);
  return finish(w, *this);
}

int SorvTlv_0x142::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u16(wIDVer);
  w.text16(sIdentifier);
  SORV_LOG(4, "0x142 identifier=%s", text(sIdentifier));
  return finish(w, *this);
}

int SorvTlv_0x147::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u32(dwAppVerID);
  // Only the wire form is cut: a 40-byte version is sent as a count of 32 and 32 bytes, while the
  // log line below shows it whole.
  w.bytes16(firstBytes(sAppVer, kMaxTextBytes));
  w.bytes16(firstBytes(sAppSig, kMaxTextBytes));
  SORV_LOG(4, "0x147 appid=%u ver=%s sig=%s", dwAppVerID, text(sAppVer), text(sAppSig));
  return finish(w, *this);
}

int SorvTlv_0x145::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  // Written without a count of its own, since the record length already gives its size; 0x128
  // sends its guid with a count because other fields surround it.
  w.bytes(guid);
  return finish(w, *this);
}

int SorvTlv_0x185::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u8(cVer);
  w.u8(cFlag);
  return finish(w, *this);
}

int SorvTlv_0x191::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u8(cCanWebVerify);
  return finish(w, *this);
}

int SorvTlv_0x8::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  // The value is 2 + 4 + 2 = 8 bytes; of these fields only the locale is logged.
  w.u16(wTimeZoneVer);
  w.u32(dwLocaleID);
  w.u16(wTimeZoneOffsetMin);
  SORV_LOG(4, "0x8 locale=%u", dwLocaleID);
  return finish(w, *this);
}

int SorvTlv_0x166::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u8(cImgType);
  return finish(w, *this);
}

int SorvTlv_0x16b::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  // The number of domains must fit 16 bits: 65536 would be written as 0 and disagree with the
  // entries after it.
  if (domainArray.size() > 0xFFFF) {
    SORV_LOG(1, "0x16b %zu domains do not fit", domainArray.size());
    // Marks the record as failed before it is closed, so the error takes the same path as a text
    // that is too long.
    w.fail();
    return finish(w, *this);
  }
  w.u16(static_cast<uint32_t>(domainArray.size()));
  // Each domain has its own byte count: "ab" and "cde" make a value of 2 + 4 + 5 = 11 bytes.
  for (const std::string& domain : domainArray) w.text16(std::string_view(domain));
  SORV_LOG(4, "0x16b %zu domains", domainArray.size());
  return finish(w, *this);
}

int SorvTlv_0x177::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u8(cTlvVer);
  w.u32(dwBuildTime);
  w.text16(sBuildVer);
  return finish(w, *this);
}

int SorvTlv_0x124::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.text16(sOs);
  w.text16(sOsVer);
  // The network number stands between the two pairs of texts. With all four texts missing the
  // value is still 12 bytes: four zero counts, this number and the closing zero.
  w.u16(wNetInfo);
  w.text16(sNetDetail);
  w.text16(sAddr);
  w.u16(0);
  SORV_LOG(4, "0x124 os=%s ver=%s net=%u carrier=%s", text(sOs), text(sOsVer), wNetInfo, text(sNetDetail));
  return finish(w, *this);
}

int SorvTlv_0x128::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u16(wVer);
  w.u8(cNewInstall);
  w.u8(cReadGuid);
  w.u8(cGuidChg);
  w.u8(cGUIDSrc);
  w.u8(cReadFailFlag);
  w.u8(cDevChgFlag);
  w.u8(cResvFlag);
  w.text16(deviceType);
  // A 16-byte guid and no device type give 2 + 7 + 2 + 18 + 2 = 31 value bytes.
  w.bytes16(guid);
  w.u16(0);
  SORV_LOG(4, "0x128 new=%u read=%u chg=%u src=%u fail=0x%x devChg=%u type=%s", cNewInstall, cReadGuid, cGuidChg,
           cGUIDSrc, cReadFailFlag, cDevChgFlag, text(deviceType));
  return finish(w, *this);
}

int SorvTlv_0x168::encode(std::vector<uint8_t>& out) const {
  size_t n = 0;
  // The count goes out before the entries, so they are counted in a first pass. Both loops must
  // use the same size test: entries of 16, 0 and 16 bytes give n = 2 and a value of 2 + 2 + 32 =
  // 36 bytes.
  for (const auto& g : guidArray) n += g.size() == kGuidSize;
  SorvTlvWriter w(out, wTlvT);
  w.u16(static_cast<uint32_t>(n));
  // The entry size is written once for the whole list, which is why the entries carry no counts
  // and must all have this size.
  w.u16(kGuidSize);
  for (const auto& g : guidArray) {
    if (g.size() == kGuidSize) w.bytes(g);
  }
  SORV_LOG(4, "0x168 %zu guids", n);
  return finish(w, *this);
}

// Unlike 0x147, the version and signature texts are not cut to 32 bytes here, and the signature is
// left out of the log.
int SorvTlv_0x148::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.text16(sAppName);
  w.u32(dwSSOVer);
  w.u32(dwAppId);
  w.u32(dwSubAppId);
  w.text16(sAppVer);
  w.text16(sAppSig);
  SORV_LOG(4, "0x148 app=%s ssoVer=%u appid=%u subAppid=%u ver=%s", text(sAppName), dwSSOVer, dwAppId, dwSubAppId,
           text(sAppVer));
  return finish(w, *this);
}

int SorvTlv_0x153::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u16(wIsRoot);
  return finish(w, *this);
}

int SorvTlv_0x2::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u16(wPicSigVer);
  // Counted in bytes: the user may type any character, and a count in characters would disagree
  // with the bytes that follow.
  w.text16(sCode);
  w.bytes16(acEncryptKey);
  // The code and the key reach the log only through SorvRedacted. value_or makes a missing code
  // look like an empty one, as it does on the wire.
  SORV_LOG(4, "0x2 code %s key %s", SorvRedacted(sCode.value_or("")).c_str(), SorvRedacted(acEncryptKey).c_str());
  return finish(w, *this);
}

int SorvTlv_0x123::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  // Each of the four byte strings has its own count, so their lengths may differ. With all of them
  // empty the value is 4 * 2 + 4 + 2 = 14 bytes.
  w.bytes16(G);
  w.bytes16(N);
  w.bytes16(Y);
  w.bytes16(X);
  w.u32(dwCalTime);
  w.u16(0);
  SORV_LOG(4, "0x123 X %zu bytes, %u ms", X.size(), dwCalTime);
  return finish(w, *this);
}

int SorvTlv_0x17a::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u32(dwSmsAppId);
  return finish(w, *this);
}

int SorvTlv_0x17c::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.text16(sSmsCode);
  SORV_LOG(4, "0x17c code %s", SorvRedacted(sSmsCode.value_or("")).c_str());
  return finish(w, *this);
}

int SorvTlv_0x184::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  // The digest has no count of its own, so the record length alone tells where it ends.
  w.bytes(sMS2);
  SORV_LOG(4, "0x184 %s", SorvRedacted(sMS2).c_str());
  return finish(w, *this);
}

int SorvTlv_0x127::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u16(wVer);
  w.text16(msgCode);
  w.bytes16(randData);
  SORV_LOG(4, "0x127 ver=%u code %s rand %s", wVer, SorvRedacted(msgCode.value_or("")).c_str(),
           SorvRedacted(randData).c_str());
  return finish(w, *this);
}

int SorvTlv_0x180::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  // No field of this record is logged, so the phone number does not reach the log from here.
  w.text16(sCountryCode);
  w.text16(sPhone);
  return finish(w, *this);
}

}  // namespace sorvel
