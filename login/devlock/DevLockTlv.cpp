/*
 * Converts the records of device-lock packages between bytes and typed fields. The factory picks a
 * class by tag, decodeValue fills it from the record's value, and encode appends a record through
 * SorvTlvWriter. The bytes do not name their fields, so the order of the reads and writes is the
 * format. A typed decoder returns -1 when a field does not fit and ignores bytes left after its
 * last field.
 */
#include "login/devlock/DevLockTlv.h"

#include "login/core/SorvLog.h"

namespace sorvel {

namespace {

// A counted text whose bytes are not UTF-8 reads as an empty text; false only when it does not fit.
bool text(SorvTlvReader& in, std::string& out) {
  std::optional<std::string> value;
  if (!in.text16(value)) return false;
  out = value ? std::move(*value) : std::string();
  return true;
}

// Reads a byte as signed: 0xff becomes -1.
bool i8(SorvTlvReader& in, int8_t& out) {
  uint8_t v = 0;
  if (!in.u8(v)) return false;
  out = static_cast<int8_t>(v);
  return true;
}

}  // namespace

int DevLockTlv_Buf::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.bytes(acSigBuff);
  return w.finish();
}

// Takes any bytes, none included, so whoever reads such a record has to test for an empty buffer,
// as getQuerySig and getSppKey do.
int DevLockTlv_Buf::decodeValue(std::span<const uint8_t> value) {
  acSigBuff.assign(value.begin(), value.end());
  return 0;
}

int Tlv_0x1_CommRsp::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  // The chain stops at the first field that does not fit, and the fields before it stay set.
  // decodeDevLockTlvList then gives up the whole reply, so a half-filled record is never held.
  if (!in.u32(dwRetCode) || !in.u32(dwReason) || !text(in, sErrorTitle) || !text(in, sErrorMsg) ||
      !in.u16(wErrorInfoType) || !text(in, sErrorInfo)) {
    return -1;
  }
  SORV_LOG(4, "devlock 0x1 ret=%u reason=%u", dwRetCode, dwReason);
  return 0;
}

int Tlv_0x3_DevSetupInfo::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u32(dwDevSetup) || !i8(in, cAllowSet) || !text(in, sProtectInfo) || !text(in, sWarnTitle) ||
      !text(in, sWarnMsg) || !in.u16(wWarnInfoType) || !text(in, sWarnInfo)) {
    return -1;
  }
  SORV_LOG(4, "devlock 0x3 setup=%u allow=%d", dwDevSetup, cAllowSet);
  return 0;
}

int Tlv_0x4_MbMobileInfo::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!text(in, sCountryCode) || !text(in, sPhoneNo) || !in.u32(dwMbPhoneStatus) || !in.u16(wAvailMsgCnt) ||
      !in.u16(wTimeLimit)) {
    return -1;
  }
  return 0;
}

int Tlv_0x6_SmsInfo::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wAvailMsgCnt) || !in.u16(wTimeLimit)) return -1;
  SORV_LOG(4, "devlock 0x6 avail=%u limit=%u", wAvailMsgCnt, wTimeLimit);
  return 0;
}

int Tlv_0xE_MbGuideInfo::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  if (!in.u16(wMbGuideType) || !text(in, sMbGuideMsg) || !in.u16(wMbGuideInfoType) || !text(in, sMbGuideInfo)) {
    return -1;
  }
  return 0;
}

int Tlv_0xF_UnionVerifyInfo::decodeValue(std::span<const uint8_t> value) {
  SorvTlvReader in(value);
  return text(in, sUnionVerifyUrl) ? 0 : -1;
}

int Tlv_0x2_AppInfo::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u32(dwAppId);
  w.u32(dwSubAppId);
  // Written even when there is no ticket and the key is empty: leaving a field out would shift the
  // ones after it.
  w.bytes16(sLoginKey);
  w.bytes16(sGUID);
  w.text16(std::string_view(sAppName));
  w.text16(std::string_view(sSdkVersion));
  w.text16(std::string_view(sPlatform));
  w.text16(std::string_view(sOsVersion));
  return w.finish();
}

int Tlv_0x5_SmsConfig::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.u32(dwSmsAppId);
  return w.finish();
}

int Tlv_0x7_VerifySmsCode::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  w.text16(std::string_view(sSmsCode));
  return w.finish();
}

std::unique_ptr<DevLockTlv_base> DevLockTlv_Factory::initTlvWithTag(uint16_t tag) {
  switch (tag) {
    case kDevLockTlvCommRsp: return std::make_unique<Tlv_0x1_CommRsp>();
    case kDevLockTlvAppInfo: return std::make_unique<Tlv_0x2_AppInfo>();
    case kDevLockTlvSetupInfo: return std::make_unique<Tlv_0x3_DevSetupInfo>();
    case kDevLockTlvMobileInfo: return std::make_unique<Tlv_0x4_MbMobileInfo>();
    case kDevLockTlvSmsConfig: return std::make_unique<Tlv_0x5_SmsConfig>();
    case kDevLockTlvSmsInfo: return std::make_unique<Tlv_0x6_SmsInfo>();
    case kDevLockTlvVerifySmsCode: return std::make_unique<Tlv_0x7_VerifySmsCode>();
    case kDevLockTlvGuideInfo: return std::make_unique<Tlv_0xE_MbGuideInfo>();
    case kDevLockTlvUnionVerify: return std::make_unique<Tlv_0xF_UnionVerifyInfo>();
    // Tags 8, 0xb and 0x12 land here too, and the held<DevLockTlv_Buf> look-ups rely on it: a
    // class of its own for one of them would turn those look-ups null unless it derived from
    // DevLockTlv_Buf. An unknown tag is kept as raw bytes under its number and does not fail the
    // reply.
    default: return std::make_unique<DevLockTlv_Buf>(tag);
  }
}

}  // namespace sorvel
