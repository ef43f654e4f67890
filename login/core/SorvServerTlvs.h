#pragma once
// The records the server sends in login replies, one class per tag, read by the reply reader
// through the record factory. Several arrive inside the enciphered ticket record 0x119.
//
// Every decoder takes the value's length from the record head, reads its fields inside that
// value only, and leaves the cursor at the value's end whatever the value holds after the fields
// it knows. Failures: -1 when the length, a field or a count does not fit in what remains (and
// 0x165's own -50 and -57); fields read before the failure keep their new values. Texts that are
// not valid in their encoding decode to none. These classes are read-only: their encoder is the
// base's, which writes the tag alone.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "login/core/SorvTlv.h"

namespace sorvel {

// The server's error description of a failed login.
class SorvTlv_0x146 : public SorvTlv {
 public:
  SorvTlv_0x146() : SorvTlv(0x146) {}
  SORV_TLV_COPY(SorvTlv_0x146)
  uint16_t wErrorVer = 0;
  uint16_t wErrorCode = 0;
  std::optional<std::string> sErrorTitle;
  std::optional<std::string> sErrorMsg;
  uint16_t wErrorInfoType = 0;
  std::optional<std::string> sErrorInfo;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// An older error record; read and held, used by nobody.
class SorvTlv_0xa : public SorvTlv {
 public:
  SorvTlv_0xa() : SorvTlv(0xa) {}
  SORV_TLV_COPY(SorvTlv_0xa)
  uint16_t wErrorVer = 0;
  uint16_t wErrorCode = 0;
  std::optional<std::string> sErrorInfo;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The picture challenge: its ticket (sent back with the answer) and the picture.
class SorvTlv_0x105 : public SorvTlv {
 public:
  SorvTlv_0x105() : SorvTlv(0x105) {}
  SORV_TLV_COPY(SorvTlv_0x105)
  std::vector<uint8_t> acSig;
  std::vector<uint8_t> acPicData;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// Texts to show with a picture challenge. An empty list stands for one entry, "pic_reason", with
// the message table's kWordingNeedPic text in the current language.
class SorvTlv_0x165 : public SorvTlv {
 public:
  static constexpr size_t kMaxTextBytes = 131;
  static constexpr int kKeyTooLong = -50;
  static constexpr int kValueTooLong = -57;

  // The message table lives above this library; the protocol library installs its lookup here.
  // Unset, a key stands for itself, as the table does for a key it lacks.
  using WordingSource = std::function<std::string(std::string_view key)>;
  static void setWordingSource(WordingSource source);

  SorvTlv_0x165() : SorvTlv(0x165) {}
  SORV_TLV_COPY(SorvTlv_0x165)

  const std::map<std::string, std::string>& picWordings() const { return picWordings_; }

 protected:
  int decodeValue(std::span<const uint8_t> value) override;

 private:
  std::map<std::string, std::string> picWordings_;
};

// The server's computation challenge: find an exponent from S upward with G^x mod N = Y.
// Big-endian unsigned numbers.
class SorvTlv_0x122 : public SorvTlv {
 public:
  SorvTlv_0x122() : SorvTlv(0x122) {}
  SORV_TLV_COPY(SorvTlv_0x122)
  std::vector<uint8_t> G;
  std::vector<uint8_t> N;
  std::vector<uint8_t> Y;
  std::vector<uint8_t> S;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// A notice to show after the login.
class SorvTlv_0x149 : public SorvTlv {
 public:
  SorvTlv_0x149() : SorvTlv(0x149) {}
  SORV_TLV_COPY(SorvTlv_0x149)
  uint16_t wTipsType = 0;
  std::optional<std::string> sTipsTitle;
  std::optional<std::string> sTipsContent;
  std::optional<std::string> sOtherInfo;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The account's no-password flag.
class SorvTlv_0x186 : public SorvTlv {
 public:
  SorvTlv_0x186() : SorvTlv(0x186) {}
  SORV_TLV_COPY(SorvTlv_0x186)
  uint8_t cVer = 0;
  uint8_t cFlag = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// Which diagnostic-log days to upload: bit i is the day i days before today; cNet 1 = Wi-Fi only.
class SorvTlv_0x150 : public SorvTlv {
 public:
  SorvTlv_0x150() : SorvTlv(0x150) {}
  SORV_TLV_COPY(SorvTlv_0x150)
  uint32_t dwBitmap = 0;
  int8_t cNet = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The server's clock and the client's address as the server sees it.
class SorvTlv_0x17 : public SorvTlv {
 public:
  SorvTlv_0x17() : SorvTlv(0x17) {}
  SORV_TLV_COPY(SorvTlv_0x17)
  uint16_t wDataVer = 0;
  uint32_t dwTime = 0;
  uint32_t dwClientIP = 0;
  uint16_t wClientPort = 0;
  uint16_t wResvLen = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The same layout as 0x17; only its clock is used.
class SorvTlv_0x130 : public SorvTlv {
 public:
  SorvTlv_0x130() : SorvTlv(0x130) {}
  SORV_TLV_COPY(SorvTlv_0x130)
  uint16_t wDataVer = 0;
  uint32_t dwTime = 0;
  uint32_t dwClientIP = 0;
  uint16_t wClientPort = 0;
  uint16_t wResvLen = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// Ticket lifetimes, stored in the configuration. Nothing is stored until the whole record has
// been read, and then every changed lifetime in one write, so a damaged record changes nothing.
class SorvTlv_0x138 : public SorvTlv {
 public:
  struct Entry {
    uint16_t wSigType = 0;
    uint32_t dwValidity = 0;
  };
  // Where the lifetimes go: the stored configuration by default. Tests put their own here.
  struct Store {
    std::function<uint32_t(uint32_t sigType)> get;
    // All changed lifetimes at once.
    std::function<void(const std::vector<Entry>& changed)> set;
  };
  static void setStore(std::optional<Store> store);

  SorvTlv_0x138() : SorvTlv(0x138) {}
  SORV_TLV_COPY(SorvTlv_0x138)

  // What the last decode read, in record order.
  std::vector<Entry> entries;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// New server addresses: type 1 the TCP server, type 2 the HTTP server.
class SorvTlv_0x173 : public SorvTlv {
 public:
  SorvTlv_0x173() : SorvTlv(0x173) {}
  SORV_TLV_COPY(SorvTlv_0x173)
  std::optional<std::string> sBinHost;
  uint16_t wBinPort = 0;
  std::optional<std::string> sHttpHost;
  uint16_t wHttpPort = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The login host.
class SorvTlv_0x140 : public SorvTlv {
 public:
  SorvTlv_0x140() : SorvTlv(0x140) {}
  SORV_TLV_COPY(SorvTlv_0x140)
  uint16_t wDataVer = 0;
  std::optional<std::string> sLoginHost;
  uint16_t wLoginPort = 0;
  uint16_t wResvLen = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The bound phone.
class SorvTlv_0x178 : public SorvTlv {
 public:
  SorvTlv_0x178() : SorvTlv(0x178) {}
  SORV_TLV_COPY(SorvTlv_0x178)
  std::optional<std::string> sCountryCode;
  std::optional<std::string> sPhoneNo;
  uint32_t dwMbPhoneStatus = 0;
  uint16_t wAvailMsgCnt = 0;
  uint16_t wTimeLimit = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The address of the web verification page.
class SorvTlv_0x179 : public SorvTlv {
 public:
  SorvTlv_0x179() : SorvTlv(0x179) {}
  SORV_TLV_COPY(SorvTlv_0x179)
  std::optional<std::string> sUnionVerifyUrl;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// SMS codes still available and the time limit.
class SorvTlv_0x17b : public SorvTlv {
 public:
  SorvTlv_0x17b() : SorvTlv(0x17b) {}
  SORV_TLV_COPY(SorvTlv_0x17b)
  uint16_t wAvailMsgCnt = 0;
  uint16_t wTimeLimit = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The SMS guide texts.
class SorvTlv_0x17d : public SorvTlv {
 public:
  SorvTlv_0x17d() : SorvTlv(0x17d) {}
  SORV_TLV_COPY(SorvTlv_0x17d)
  uint16_t wMbGuideType = 0;
  std::optional<std::string> sMbGuideMsg;
  uint16_t wMbGuideInfoType = 0;
  std::optional<std::string> sMbGuideInfo;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// Message count and time-out of the SMS-verify login.
class SorvTlv_0x182 : public SorvTlv {
 public:
  SorvTlv_0x182() : SorvTlv(0x182) {}
  SORV_TLV_COPY(SorvTlv_0x182)
  uint8_t cVer = 0;
  uint16_t wMsgCnt = 0;
  uint16_t wTimeOut = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The server's random bytes for the SMS-verify login, copied into the client's 0x127.
class SorvTlv_0x126 : public SorvTlv {
 public:
  SorvTlv_0x126() : SorvTlv(0x126) {}
  SORV_TLV_COPY(SorvTlv_0x126)
  uint16_t wVer = 0;
  std::vector<uint8_t> randData;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// Read and held; used by nobody.
class SorvTlv_0x129 : public SorvTlv {
 public:
  SorvTlv_0x129() : SorvTlv(0x129) {}
  SORV_TLV_COPY(SorvTlv_0x129)
  uint32_t dwTimeout = 0;
  uint32_t dwHoldTime = 0;
  std::optional<std::string> phoneNo;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// Bytes held inside their owner up to kInline of them, on the heap beyond: a ticket record keeps
// its ticket in its own allocation, since a reply may carry a thousand tickets. kInline keeps the
// ticket record within 120 bytes, the largest block the allocator recycles on its fastest path.
class SorvInlineBytes {
 public:
  static constexpr size_t kInline = 76;

  SorvInlineBytes() = default;
  SorvInlineBytes(const SorvInlineBytes& other) { assign(other); }
  SorvInlineBytes& operator=(const SorvInlineBytes& other) {
    if (this != &other) assign(other);
    return *this;
  }

  void assign(std::span<const uint8_t> v) {
    uint8_t* to = inline_;
    if (v.size() > kInline) {
      heap_ = std::make_unique_for_overwrite<uint8_t[]>(v.size());
      to = heap_.get();
    } else {
      heap_.reset();
    }
    if (!v.empty()) std::memcpy(to, v.data(), v.size());
    size_ = static_cast<uint32_t>(v.size());
  }

  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  operator std::span<const uint8_t>() const { return {data(), size_}; }  // NOLINT: read as bytes anywhere
  std::vector<uint8_t> vector() const { return {begin(), end()}; }

 private:
  uint32_t size_ = 0;
  uint8_t inline_[kInline];
  std::unique_ptr<uint8_t[]> heap_;
};

// One app's ticket: its 16-byte key (no count on the wire) and the ticket.
class SorvTlv_0x11d : public SorvTlv {
 public:
  static constexpr size_t kSigKeySize = 16;
  SorvTlv_0x11d() : SorvTlv(0x11d) {}
  SORV_TLV_COPY(SorvTlv_0x11d)
  uint32_t dwAppid = 0;
  // Held in the record: a reply may carry a thousand tickets, each kept by the store.
  std::array<uint8_t, kSigKeySize> acSigKey{};
  SorvInlineBytes acSig;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

class SorvTlv_0x11f : public SorvTlv {
 public:
  SorvTlv_0x11f() : SorvTlv(0x11f) {}
  SORV_TLV_COPY(SorvTlv_0x11f)
  uint32_t dwExchangeTime = 0;
  uint32_t dwPriority = 0;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The user's profile; the nickname has an 8-bit count.
class SorvTlv_0x11a : public SorvTlv {
 public:
  SorvTlv_0x11a() : SorvTlv(0x11a) {}
  SORV_TLV_COPY(SorvTlv_0x11a)
  uint16_t wFaceId = 0;
  uint8_t cAge = 0;
  uint8_t cGender = 0;
  std::optional<std::string> sNickName;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The account's numeric id and name (ASCII).
class SorvTlv_0x113 : public SorvTlv {
 public:
  SorvTlv_0x113() : SorvTlv(0x113) {}
  SORV_TLV_COPY(SorvTlv_0x113)
  uint32_t dwUin = 0;
  uint16_t wNameTag = 0;
  std::optional<std::string> sName;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The account name (8-bit count, ASCII).
class SorvTlv_0x118 : public SorvTlv {
 public:
  SorvTlv_0x118() : SorvTlv(0x118) {}
  SORV_TLV_COPY(SorvTlv_0x118)
  uint32_t dwFlag = 0;
  std::optional<std::string> sName;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The open-platform token and id.
class SorvTlv_0x132 : public SorvTlv {
 public:
  SorvTlv_0x132() : SorvTlv(0x132) {}
  SORV_TLV_COPY(SorvTlv_0x132)
  std::vector<uint8_t> accessToken;
  uint32_t dwExpireTime = 0;
  std::vector<uint8_t> openId;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// An open id, then a byte string kept as the buffer record's value.
class SorvTlv_0x125 : public SorvTlv_Buff {
 public:
  SorvTlv_0x125() : SorvTlv_Buff(0x125) {}
  SORV_TLV_COPY(SorvTlv_0x125)
  std::vector<uint8_t> openId;

  // Read-only, like every class of a server record (the buffer record's encoder would write the
  // second string alone).
  int encode(std::vector<uint8_t>& out) const override { return SorvTlv::encode(out); }

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The address of the user's face picture.
class SorvTlv_0x167 : public SorvTlv {
 public:
  SorvTlv_0x167() : SorvTlv(0x167) {}
  SORV_TLV_COPY(SorvTlv_0x167)
  uint8_t cImgType = 0;
  uint8_t cImgFormat = 0;
  std::optional<std::string> sImgUrl;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// Web keys by domain.
class SorvTlv_0x16c : public SorvTlv {
 public:
  SorvTlv_0x16c() : SorvTlv(0x16c) {}
  SORV_TLV_COPY(SorvTlv_0x16c)
  std::map<std::string, std::vector<uint8_t>> pskeyDic;

 protected:
  int decodeValue(std::span<const uint8_t> value) override;
};

// The SMS guide message. The factory reads tag 0x17e as a buffer record, so this class is never
// made from a reply; it keeps the name for code that wants the text.
class SorvTlv_0x17e : public SorvTlv {
 public:
  SorvTlv_0x17e() : SorvTlv(0x17e) {}
  SORV_TLV_COPY(SorvTlv_0x17e)
  std::optional<std::string> sMbGuideMsg;
};

}  // namespace sorvel
