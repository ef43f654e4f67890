#pragma once
// The records the client sends in login requests, one class per tag. The protocol engine makes
// most of them when it is created and fills them from the platform information; the request
// builders and the main login object make the others per request.
//
// Wire form: tag, 16-bit length, value; integers big-endian. A text or byte string is a 16-bit
// byte count and the bytes (UTF-8 for texts); none is a count of 0. The length is always the
// number of value bytes that follow. An encoder returns -1, appending nothing, only when a value
// is too long for its 16-bit count. Fields start at 0 or empty: the owner fills them.
//
// These classes are write-only: their decoder is the base's, which skips the value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "login/core/SorvTlv.h"

namespace sorvel {

// The client version and the account (fixed length 22).
class SorvTlv_0x18 : public SorvTlv {
 public:
  SorvTlv_0x18() : SorvTlv(0x18) {}
  SORV_TLV_COPY(SorvTlv_0x18)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wPingVer = 0;
  uint32_t dwSSOVer = 0;
  uint32_t dwAppID = 0;
  uint32_t dwAppClientVer = 0;
  uint32_t dwUin = 0;
  uint16_t wRedirectCount = 0;
  uint16_t wResvLen = 0;
};

// The application and the tickets asked for (fixed length 22). dwAppClientVer carries the
// public number, not the client version.
class SorvTlv_0x100 : public SorvTlv {
 public:
  SorvTlv_0x100() : SorvTlv(0x100) {}
  SORV_TLV_COPY(SorvTlv_0x100)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wDBBufVer = 0;
  uint32_t dwSSOVer = 0;
  uint32_t dwAppID = 0;
  uint32_t dwSubAppID = 0;
  uint32_t dwAppClientVer = 0;
  uint32_t dwGetSig = 0;
};

// How the client wants a picture challenge (fixed length 6).
class SorvTlv_0x107 : public SorvTlv {
 public:
  SorvTlv_0x107() : SorvTlv(0x107) {}
  SORV_TLV_COPY(SorvTlv_0x107)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wPicType = 0;
  uint8_t cCapType = 0;
  uint16_t wPicSize = 0;
  uint8_t cPicRetType = 0;
};

// Which tickets of which other apps to return: at most 10 app ids.
class SorvTlv_0x116 : public SorvTlv {
 public:
  static constexpr size_t kMaxAppids = 10;
  SorvTlv_0x116() : SorvTlv(0x116) {}
  SORV_TLV_COPY(SorvTlv_0x116)
  // Writes min(cAppidNum, 10) app ids.
  int encode(std::vector<uint8_t>& out) const override;
  // An index of 10 or more is refused (logged, nothing stored; reads give 0).
  void setAdwAppidList(uint32_t appid, size_t index);
  uint32_t adwAppidWithIndex(size_t index) const;

  uint8_t cVer = 0;
  uint32_t dwMiscBitmap = 0;
  uint32_t dwGetAppSig = 0;
  uint8_t cAppidNum = 0;
  std::array<uint32_t, kMaxAppids> adwAppidList{};
};

// Network and carrier. A missing or empty carrier goes out as "Unknown"; wResvLen is always
// written as 0.
class SorvTlv_0x141 : public SorvTlv {
 public:
  SorvTlv_0x141() : SorvTlv(0x141) {}
  SORV_TLV_COPY(SorvTlv_0x141)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wDataVer = 0;
  std::optional<std::string> sOperator;
  uint16_t wNetType = 0;
  uint16_t wResvLen = 0;
};

// The app's bundle identifier.
class SorvTlv_0x142 : public SorvTlv {
 public:
  SorvTlv_0x142() : SorvTlv(0x142) {}
  SORV_TLV_COPY(SorvTlv_0x142)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wIDVer = 0;
  std::optional<std::string> sIdentifier;
};

// The app's version and signature texts, each cut to its first 32 bytes.
class SorvTlv_0x147 : public SorvTlv {
 public:
  static constexpr size_t kMaxTextBytes = 32;
  SorvTlv_0x147() : SorvTlv(0x147) {}
  SORV_TLV_COPY(SorvTlv_0x147)
  int encode(std::vector<uint8_t>& out) const override;
  uint32_t dwAppVerID = 0;
  std::optional<std::string> sAppVer;
  std::optional<std::string> sAppSig;
};

// The device GUID as the whole value (the factory makes tag 0x145 as a buffer record with the
// same bytes).
class SorvTlv_0x145 : public SorvTlv {
 public:
  SorvTlv_0x145() : SorvTlv(0x145) {}
  SORV_TLV_COPY(SorvTlv_0x145)
  int encode(std::vector<uint8_t>& out) const override;
  std::vector<uint8_t> guid;
};

class SorvTlv_0x185 : public SorvTlv {
 public:
  SorvTlv_0x185() : SorvTlv(0x185) {}
  SORV_TLV_COPY(SorvTlv_0x185)
  int encode(std::vector<uint8_t>& out) const override;
  uint8_t cVer = 0;
  uint8_t cFlag = 0;
};

// Whether the app can show the server's web verification.
class SorvTlv_0x191 : public SorvTlv {
 public:
  SorvTlv_0x191() : SorvTlv(0x191) {}
  SORV_TLV_COPY(SorvTlv_0x191)
  int encode(std::vector<uint8_t>& out) const override;
  uint8_t cCanWebVerify = 0;
};

// The language the app set.
class SorvTlv_0x8 : public SorvTlv {
 public:
  SorvTlv_0x8() : SorvTlv(0x8) {}
  SORV_TLV_COPY(SorvTlv_0x8)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wTimeZoneVer = 0;
  uint32_t dwLocaleID = 0;
  uint16_t wTimeZoneOffsetMin = 0;
};

// The face-picture type the app asks for.
class SorvTlv_0x166 : public SorvTlv {
 public:
  SorvTlv_0x166() : SorvTlv(0x166) {}
  SORV_TLV_COPY(SorvTlv_0x166)
  int encode(std::vector<uint8_t>& out) const override;
  uint8_t cImgType = 0;
};

// The domains whose web keys are wanted.
class SorvTlv_0x16b : public SorvTlv {
 public:
  SorvTlv_0x16b() : SorvTlv(0x16b) {}
  SORV_TLV_COPY(SorvTlv_0x16b)
  int encode(std::vector<uint8_t>& out) const override;
  void setArray(const std::vector<std::string>& domains) { domainArray = domains; }
  void setDomainArray(std::vector<std::string> domains) { domainArray = std::move(domains); }
  std::vector<std::string> domainArray;
};

// The library build. No request carries it; its layout is ours: version byte, 32-bit build time,
// then the version text with a 16-bit count.
class SorvTlv_0x177 : public SorvTlv {
 public:
  SorvTlv_0x177() : SorvTlv(0x177) {}
  SORV_TLV_COPY(SorvTlv_0x177)
  int encode(std::vector<uint8_t>& out) const override;
  uint8_t cTlvVer = 0;
  uint32_t dwBuildTime = 0;
  std::optional<std::string> sBuildVer;
};

// Inside the enciphered 0x144: operating system and network.
class SorvTlv_0x124 : public SorvTlv {
 public:
  SorvTlv_0x124() : SorvTlv(0x124) {}
  SORV_TLV_COPY(SorvTlv_0x124)
  int encode(std::vector<uint8_t>& out) const override;
  std::optional<std::string> sOs;
  std::optional<std::string> sOsVer;
  uint16_t wNetInfo = 0;
  std::optional<std::string> sNetDetail;
  std::optional<std::string> sAddr;
};

// Inside the enciphered 0x144: the device GUID and how it was obtained.
class SorvTlv_0x128 : public SorvTlv {
 public:
  SorvTlv_0x128() : SorvTlv(0x128) {}
  SORV_TLV_COPY(SorvTlv_0x128)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wVer = 0;
  uint8_t cNewInstall = 0;
  uint8_t cReadGuid = 0;
  uint8_t cGuidChg = 0;
  uint8_t cGUIDSrc = 0;
  uint8_t cReadFailFlag = 0;
  uint8_t cDevChgFlag = 0;
  uint8_t cResvFlag = 0;
  std::optional<std::string> deviceType;
  std::vector<uint8_t> guid;
};

// Inside the enciphered 0x144: the other GUIDs the device has had. Entries that are not 16 bytes
// are left out.
class SorvTlv_0x168 : public SorvTlv {
 public:
  static constexpr size_t kGuidSize = 16;
  SorvTlv_0x168() : SorvTlv(0x168) {}
  SORV_TLV_COPY(SorvTlv_0x168)
  int encode(std::vector<uint8_t>& out) const override;
  std::vector<std::vector<uint8_t>> guidArray;
};

// The calling app of a quick login between apps.
class SorvTlv_0x148 : public SorvTlv {
 public:
  SorvTlv_0x148() : SorvTlv(0x148) {}
  SORV_TLV_COPY(SorvTlv_0x148)
  int encode(std::vector<uint8_t>& out) const override;
  std::optional<std::string> sAppName;
  uint32_t dwSSOVer = 0;
  uint32_t dwAppId = 0;
  uint32_t dwSubAppId = 0;
  std::optional<std::string> sAppVer;
  std::optional<std::string> sAppSig;
};

// The rooted-device flag.
class SorvTlv_0x153 : public SorvTlv {
 public:
  SorvTlv_0x153() : SorvTlv(0x153) {}
  SORV_TLV_COPY(SorvTlv_0x153)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wIsRoot = 0;
};

// The answer to a picture challenge: the code the user typed (counted in UTF-8 bytes) and the
// picture ticket of the challenge.
class SorvTlv_0x2 : public SorvTlv {
 public:
  SorvTlv_0x2() : SorvTlv(0x2) {}
  SORV_TLV_COPY(SorvTlv_0x2)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wPicSigVer = 0;
  std::optional<std::string> sCode;
  std::vector<uint8_t> acEncryptKey;
};

// The answer to the computation challenge: its numbers, the exponent found and the time taken.
class SorvTlv_0x123 : public SorvTlv {
 public:
  SorvTlv_0x123() : SorvTlv(0x123) {}
  SORV_TLV_COPY(SorvTlv_0x123)
  int encode(std::vector<uint8_t>& out) const override;
  std::vector<uint8_t> G;
  std::vector<uint8_t> N;
  std::vector<uint8_t> Y;
  std::vector<uint8_t> X;
  uint32_t dwCalTime = 0;
};

// The SMS app id asking for a new code.
class SorvTlv_0x17a : public SorvTlv {
 public:
  SorvTlv_0x17a() : SorvTlv(0x17a) {}
  SORV_TLV_COPY(SorvTlv_0x17a)
  int encode(std::vector<uint8_t>& out) const override;
  uint32_t dwSmsAppId = 0;
};

// The SMS code the user entered.
class SorvTlv_0x17c : public SorvTlv {
 public:
  SorvTlv_0x17c() : SorvTlv(0x17c) {}
  SORV_TLV_COPY(SorvTlv_0x17c)
  int encode(std::vector<uint8_t>& out) const override;
  std::optional<std::string> sSmsCode;
};

// The SMS-verify login's digest, as the whole value.
class SorvTlv_0x184 : public SorvTlv {
 public:
  SorvTlv_0x184() : SorvTlv(0x184) {}
  SORV_TLV_COPY(SorvTlv_0x184)
  int encode(std::vector<uint8_t>& out) const override;
  std::vector<uint8_t> sMS2;
};

// The SMS-verify login's code with the server's random bytes.
class SorvTlv_0x127 : public SorvTlv {
 public:
  SorvTlv_0x127() : SorvTlv(0x127) {}
  SORV_TLV_COPY(SorvTlv_0x127)
  int encode(std::vector<uint8_t>& out) const override;
  uint16_t wVer = 0;
  std::optional<std::string> msgCode;
  std::vector<uint8_t> randData;
};

// A phone number with its country code. No request of this client makes it.
class SorvTlv_0x180 : public SorvTlv {
 public:
  SorvTlv_0x180() : SorvTlv(0x180) {}
  SORV_TLV_COPY(SorvTlv_0x180)
  int encode(std::vector<uint8_t>& out) const override;
  std::optional<std::string> sCountryCode;
  std::optional<std::string> sPhone;
};

}  // namespace sorvel
