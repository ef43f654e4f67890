#pragma once
// The device lock's own record family. The wire form is the login records' (16-bit tag, 16-bit
// length, value; texts as a 16-bit count and UTF-8 bytes), so the family stands on SorvTlv: a
// reply record reads its fields from exactly its value, and the list moves on by the record's
// length, extra value bytes included.
//
// The client writes records 2, 5 and 7; replies bring 1, 3, 4, 6, 0xE and 0xF; 8 (query
// signature), 0xb (the key that opens the lock) and 0x12 (protection text) travel as raw bytes,
// as does any tag this family does not name. Texts that are not UTF-8 read as empty texts.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/core/SorvTlv.h"

namespace sorvel {

class DevLockTlv_base : public SorvTlv {
 public:
  explicit DevLockTlv_base(uint16_t tag = 0) : SorvTlv(tag) {}
  SORV_TLV_COPY(DevLockTlv_base)
  // Records the client writes: in a reply they are skipped, never held.
  virtual bool isRequestRecord() const { return false; }
};

// A record kept as its raw value bytes.
class DevLockTlv_Buf : public DevLockTlv_base {
 public:
  explicit DevLockTlv_Buf(uint16_t tag = 0) : DevLockTlv_base(tag) {}
  DevLockTlv_Buf(uint16_t tag, std::vector<uint8_t> bytes) : DevLockTlv_base(tag), acSigBuff(std::move(bytes)) {}
  SORV_TLV_COPY(DevLockTlv_Buf)
  // -1 when the bytes are longer than a 16-bit length can say.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;

  std::vector<uint8_t> acSigBuff;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

// --- Reply records ---

class Tlv_0x1_CommRsp : public DevLockTlv_base {
 public:
  Tlv_0x1_CommRsp() : DevLockTlv_base(0x1) {}
  SORV_TLV_COPY(Tlv_0x1_CommRsp)
  uint32_t dwRetCode = 0;  // the operation's result, 0 success
  uint32_t dwReason = 0;
  std::string sErrorTitle;
  std::string sErrorMsg;
  uint16_t wErrorInfoType = 0;
  std::string sErrorInfo;  // additional information, a link

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

class Tlv_0x3_DevSetupInfo : public DevLockTlv_base {
 public:
  Tlv_0x3_DevSetupInfo() : DevLockTlv_base(0x3) {}
  SORV_TLV_COPY(Tlv_0x3_DevSetupInfo)
  uint32_t dwDevSetup = 0;
  int8_t cAllowSet = 0;  // 1 when the lock may be set
  std::string sProtectInfo;
  std::string sWarnTitle;
  std::string sWarnMsg;
  uint16_t wWarnInfoType = 0;
  std::string sWarnInfo;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

class Tlv_0x4_MbMobileInfo : public DevLockTlv_base {
 public:
  Tlv_0x4_MbMobileInfo() : DevLockTlv_base(0x4) {}
  SORV_TLV_COPY(Tlv_0x4_MbMobileInfo)
  std::string sCountryCode;
  std::string sPhoneNo;
  uint32_t dwMbPhoneStatus = 0;
  uint16_t wAvailMsgCnt = 0;
  uint16_t wTimeLimit = 0;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

class Tlv_0x6_SmsInfo : public DevLockTlv_base {
 public:
  Tlv_0x6_SmsInfo() : DevLockTlv_base(0x6) {}
  SORV_TLV_COPY(Tlv_0x6_SmsInfo)
  uint16_t wAvailMsgCnt = 0;  // SMS messages still available
  uint16_t wTimeLimit = 0;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

class Tlv_0xE_MbGuideInfo : public DevLockTlv_base {
 public:
  Tlv_0xE_MbGuideInfo() : DevLockTlv_base(0xE) {}
  SORV_TLV_COPY(Tlv_0xE_MbGuideInfo)
  uint16_t wMbGuideType = 0;
  std::string sMbGuideMsg;
  uint16_t wMbGuideInfoType = 0;
  std::string sMbGuideInfo;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

class Tlv_0xF_UnionVerifyInfo : public DevLockTlv_base {
 public:
  Tlv_0xF_UnionVerifyInfo() : DevLockTlv_base(0xF) {}
  SORV_TLV_COPY(Tlv_0xF_UnionVerifyInfo)
  std::string sUnionVerifyUrl;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

// --- Request records ---

class Tlv_0x2_AppInfo : public DevLockTlv_base {
 public:
  Tlv_0x2_AppInfo() : DevLockTlv_base(0x2) {}
  SORV_TLV_COPY(Tlv_0x2_AppInfo)
  bool isRequestRecord() const override { return true; }
  // -1 when a field is longer than its 16-bit count can say.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  uint32_t dwAppId = 0;
  uint32_t dwSubAppId = 0;
  std::vector<uint8_t> sLoginKey;  // the account's "TGT" ticket; empty when there is none
  std::vector<uint8_t> sGUID;
  std::string sAppName;
  std::string sSdkVersion;
  std::string sPlatform;
  std::string sOsVersion;
};

class Tlv_0x5_SmsConfig : public DevLockTlv_base {
 public:
  Tlv_0x5_SmsConfig() : DevLockTlv_base(0x5) {}
  explicit Tlv_0x5_SmsConfig(uint32_t smsAppId) : DevLockTlv_base(0x5), dwSmsAppId(smsAppId) {}
  SORV_TLV_COPY(Tlv_0x5_SmsConfig)
  bool isRequestRecord() const override { return true; }
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  uint32_t dwSmsAppId = 0;
};

class Tlv_0x7_VerifySmsCode : public DevLockTlv_base {
 public:
  Tlv_0x7_VerifySmsCode() : DevLockTlv_base(0x7) {}
  SORV_TLV_COPY(Tlv_0x7_VerifySmsCode)
  bool isRequestRecord() const override { return true; }
  // -1 when the code is longer than a record can hold.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  std::string sSmsCode;
};

class DevLockTlv_Factory {
 public:
  // The record for a tag: the typed class for 1 to 7, 0xE and 0xF, raw bytes for any other.
  static std::unique_ptr<DevLockTlv_base> initTlvWithTag(uint16_t tag);
};

// Tags of the records above.
inline constexpr uint16_t kDevLockTlvCommRsp = 0x1;
inline constexpr uint16_t kDevLockTlvAppInfo = 0x2;
inline constexpr uint16_t kDevLockTlvSetupInfo = 0x3;
inline constexpr uint16_t kDevLockTlvMobileInfo = 0x4;
inline constexpr uint16_t kDevLockTlvSmsConfig = 0x5;
inline constexpr uint16_t kDevLockTlvSmsInfo = 0x6;
inline constexpr uint16_t kDevLockTlvVerifySmsCode = 0x7;
inline constexpr uint16_t kDevLockTlvQuerySig = 0x8;
inline constexpr uint16_t kDevLockTlvSppKey = 0xb;
inline constexpr uint16_t kDevLockTlvGuideInfo = 0xE;
inline constexpr uint16_t kDevLockTlvUnionVerify = 0xF;
inline constexpr uint16_t kDevLockTlvProtectText = 0x12;

}  // namespace sorvel
