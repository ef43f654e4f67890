#pragma once
// The QR-code commands' own records: the wire form of the login records (u16 tag, u16 length,
// value, big-endian) in a tag space of their own, numbered in decimal. The client writes 22, 27, 29
// and 31 and reads 2, 4, 23, 24, 25, 28 and 30; 24 and 25 also give their bytes when a confirmation
// uploads a ticket. Tag 26 and unknown tags are read as bare records, which skip their value.
//
// Every reader gets exactly its record's value (the base reads the length and moves past the whole
// value), so a value longer than its fields never shifts the next record.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/core/SorvTlv.h"

namespace sorvel {

// The parameters of the picture a 0x31 request asks the server to render; the client only carries
// them.
class QRParams {
 public:
  uint32_t dwQRMicro = 0;
  uint32_t dwQRVersion = 0;
  uint32_t dwQRSize = 3;
  uint32_t dwQRMargin = 4;
  uint32_t dwQRdpi = 72;
  uint32_t dwQREcLevel = 2;
  uint32_t dwQRHint = 2;
};

// The settings of the QR records that are not facts the platform information holds.
struct QRCodeTlvSettings {
  // Record 31's rooted-device flag. Linux knows no rooted phone, so it is a setting, 0 by default.
  uint8_t cIsRoot = 0;

  static QRCodeTlvSettings current();
  // None restores the defaults.
  static void setCurrent(std::optional<QRCodeTlvSettings> settings);
};

// --- Records the client writes ---

// App and device: u32 dwSSOVer, u32 dwAppID, u32 dwSubAppID, the GUID bytes (no length), then the
// app's name, version and signature texts, each with a u16 length.
class QRCodeTlv_22 : public SorvTlv {
 public:
  static constexpr uint16_t kTag = 22;
  // Filled from the platform information when there is one.
  QRCodeTlv_22();
  SORV_TLV_COPY(QRCodeTlv_22)

  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  // The value without tag and length; none when it does not fit a record.
  std::optional<std::vector<uint8_t>> getV() const;

  uint16_t wAppNameLen() const { return static_cast<uint16_t>(sAppName ? sAppName->size() : 0); }
  uint16_t wAppVerLen() const { return static_cast<uint16_t>(sAppVer ? sAppVer->size() : 0); }
  uint16_t wAppSigLen() const { return static_cast<uint16_t>(sAppSig ? sAppSig->size() : 0); }

  uint32_t dwSSOVer = 0;
  uint32_t dwAppID = 0;
  uint32_t dwSubAppID = 1;
  std::vector<uint8_t> guid;
  std::optional<std::string> sAppName, sAppVer, sAppSig;
};

// Picture parameters: the seven numbers as u32, then u16 length and the reserved bytes.
class QRCodeTlv_27 : public SorvTlv {
 public:
  static constexpr uint16_t kTag = 27;
  QRCodeTlv_27() : SorvTlv(kTag), qrParams(std::make_shared<QRParams>()) {}
  SORV_TLV_COPY(QRCodeTlv_27)

  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;

  std::shared_ptr<QRParams> qrParams;  // shared with the caller who set it; none writes the defaults
  std::vector<uint8_t> resvBuf;
};

// App ids whose tickets are wanted: u8 cVer, u32 dwMiscBitmap, u32 dwGetAppSig, u8 cAppidNum, then
// that many u32 app ids (the list holds ten).
class QRCodeTlv_29 : public SorvTlv {
 public:
  static constexpr uint16_t kTag = 29;
  static constexpr uint8_t kMaxAppids = 10;
  QRCodeTlv_29() : SorvTlv(kTag) {}
  SORV_TLV_COPY(QRCodeTlv_29)

  // -1 when cAppidNum is above the list's ten entries.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  std::optional<std::vector<uint8_t>> getV() const;

  // False (nothing changed) for an index past the list.
  bool setAdwAppidList(uint32_t appid, uint8_t index);
  // 0 for an index past the list.
  uint32_t adwAppidWithIndex(uint8_t index) const;

  uint8_t cVer = 0;
  uint32_t dwMiscBitmap = 0x7FFC;
  uint32_t dwGetAppSig = 0;
  uint8_t cAppidNum = 0;

 private:
  std::array<uint32_t, kMaxAppids> adwAppidList_{};
};

// The device: u8 cIsRoot, OS name and version texts, u16 wNetInfo, carrier and address texts
// (each text with a u16 length), then a u16 0.
class QRCodeTlv_31 : public SorvTlv {
 public:
  static constexpr uint16_t kTag = 31;
  // Filled from the platform information when there is one, and the rooted flag setting.
  QRCodeTlv_31();
  SORV_TLV_COPY(QRCodeTlv_31)

  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;

  uint8_t cIsRoot = 0;
  std::optional<std::string> sOs, sOsVer;
  uint16_t wNetInfo = 1;  // 2 on Wi-Fi, else 1
  std::optional<std::string> sNetDetail;
  std::optional<std::string> sAddr = std::string();
};

// --- Records the client reads ---

// A status and an ASCII text: u16, u16 length, text. A text with bytes above 0x7F reads as none.
class QRCodeTlv_2 : public SorvTlv {
 public:
  static constexpr uint16_t kTag = 2;
  QRCodeTlv_2() : SorvTlv(kTag) {}
  SORV_TLV_COPY(QRCodeTlv_2)
  uint16_t wStatus = 0;
  std::optional<std::string> sBuf;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

// An account: u16 type, u16 length, ASCII text (as record 2).
class QRCodeTlv_4 : public SorvTlv {
 public:
  static constexpr uint16_t kTag = 4;
  QRCodeTlv_4() : SorvTlv(kTag) {}
  SORV_TLV_COPY(QRCodeTlv_4)
  uint16_t wAccountType = 0;
  std::optional<std::string> sAccount;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

// A record whose whole value is one byte string (23, 24, 25 and 30 below).
class QRCodeTlvBytes : public SorvTlv {
 public:
  explicit QRCodeTlvBytes(uint16_t tag) : SorvTlv(tag) {}
  // The held bytes as a new buffer, empty when none are held.
  std::vector<uint8_t> heldBytes() const { return bytes_.value_or(std::vector<uint8_t>{}); }

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
  std::optional<std::vector<uint8_t>> bytes_;
};

// The QR picture.
class QRCodeTlv_23 : public QRCodeTlvBytes {
 public:
  static constexpr uint16_t kTag = 23;
  QRCodeTlv_23() : QRCodeTlvBytes(kTag) {}
  SORV_TLV_COPY(QRCodeTlv_23)
  const std::optional<std::vector<uint8_t>>& acQrPicBuf() const { return bytes_; }
  void setAcQrPicBuf(std::optional<std::vector<uint8_t>> v) { bytes_ = std::move(v); }
};

// A ticket's signature.
class QRCodeTlv_24 : public QRCodeTlvBytes {
 public:
  static constexpr uint16_t kTag = 24;
  QRCodeTlv_24() : QRCodeTlvBytes(kTag) {}
  SORV_TLV_COPY(QRCodeTlv_24)
  const std::optional<std::vector<uint8_t>>& acWta1() const { return bytes_; }
  void setAcWta1(std::optional<std::vector<uint8_t>> v) { bytes_ = std::move(v); }
  std::vector<uint8_t> getV() const { return heldBytes(); }
};

// The no-picture signature.
class QRCodeTlv_25 : public QRCodeTlvBytes {
 public:
  static constexpr uint16_t kTag = 25;
  QRCodeTlv_25() : QRCodeTlvBytes(kTag) {}
  SORV_TLV_COPY(QRCodeTlv_25)
  const std::optional<std::vector<uint8_t>>& acNoPicSig() const { return bytes_; }
  void setAcNoPicSig(std::optional<std::vector<uint8_t>> v) { bytes_ = std::move(v); }
  std::vector<uint8_t> getV() const { return heldBytes(); }
};

// How long the picture stays valid and how often to ask: u32, u16 (a longer value is skipped whole).
class QRCodeTlv_28 : public SorvTlv {
 public:
  static constexpr uint16_t kTag = 28;
  QRCodeTlv_28() : SorvTlv(kTag) {}
  SORV_TLV_COPY(QRCodeTlv_28)
  uint32_t dwExpireTime = 0;
  uint16_t wQueryTime = 0;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

// A ticket's key.
class QRCodeTlv_30 : public QRCodeTlvBytes {
 public:
  static constexpr uint16_t kTag = 30;
  QRCodeTlv_30() : QRCodeTlvBytes(kTag) {}
  SORV_TLV_COPY(QRCodeTlv_30)
  const std::optional<std::vector<uint8_t>>& acWta1_key() const { return bytes_; }
  void setAcWta1_key(std::optional<std::vector<uint8_t>> v) { bytes_ = std::move(v); }
};

class QRCodeTlvFactory {
 public:
  // The tag's class, or a bare record (which skips its value) for 26 and tags without one.
  static std::unique_ptr<SorvTlv> initTlvWithTag(uint16_t tag);
};

}  // namespace sorvel
