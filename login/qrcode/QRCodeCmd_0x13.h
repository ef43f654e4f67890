#pragma once
// Command 0x13: the scanning device, signed in, verifies a scanned code with its TGT ticket.
//
//   request  u16 + reserved | u32 dwAppid | u64 ddwUin | u16 + qrCodeSig | u16 + clientSt |
//            guid (16, no length) | u8 cPlatForm | u16 wAppVersion | u8 cLoginSigType |
//            u16 wTlvNum, the requested tags | u16 record count, records (u16 tag, u16 length, value)
//   reply    u64 account (must be the request's) | u8 cResult | result 0: u32 dwStTime |
//            u16 + app name (UTF-8) | u16 count | records (26 need-ticket flag, 13 random seed,
//            others kept by tag); else u16 + UTF-8 message
//
// What the reply asks of the stores (the need-ticket flag, the seed) is applied by applyReply()
// once the reply has been read whole.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "login/qrcode/QRCodeCmd.h"

namespace sorvel {

class QRCodeCmd_0x13 : public QRCodeCmd {
 public:
  static constexpr std::size_t kMaxTags = 64;
  static constexpr std::size_t kGuidLength = 16;
  static constexpr uint16_t kTagNeedTicket = 26;
  static constexpr uint16_t kTagRandSeed = 13;

  QRCodeCmd_0x13() : QRCodeCmd(kCmdVerify) {}

  // False beyond 64 tags.
  bool addReqTlv(uint16_t tag);
  // Stores the bytes under the tag (replacing earlier bytes); ignored for none.
  void setTlv(uint16_t tag, const std::optional<std::vector<uint8_t>>& data);

  // -1 when the GUID is not 16 bytes or a field does not fit.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  // 0 for a reply read whole, -1 otherwise (also for another account's reply).
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;
  // After a success: the need-ticket flag from this reply's record 26 (0 without one) and the
  // random seed of record 13 for the account.
  void applyReply() const;

  const std::map<uint16_t, std::vector<uint8_t>>& reqTlvDataDic() const { return reqTlvDataDic_; }
  const std::map<uint16_t, std::vector<uint8_t>>& rspTlvDataDic() const { return rspTlvDataDic_; }
  const std::array<uint16_t, kMaxTags>& awTlvFieled() const { return awTlvFieled_; }

  std::optional<std::string> reserved;
  std::optional<std::vector<uint8_t>> qrCodeSig;
  uint8_t cLoginSigType = 8;
  std::optional<std::vector<uint8_t>> clientSt;
  std::vector<uint8_t> guid;
  uint32_t dwAppid = 0;
  uint8_t cPlatForm = 2;
  uint16_t wAppVersion = 0;
  uint64_t ddwUin = 0;
  uint16_t wTlvNum = 0;
  // From the reply.
  uint32_t dwStTime = 0;
  std::optional<std::string> appName;
  std::optional<std::string> errMsg;
  uint8_t needWta1 = 0;                          // record 26's flag
  std::optional<std::vector<uint8_t>> randSeed;  // record 13

 private:
  std::array<uint16_t, kMaxTags> awTlvFieled_{};
  std::map<uint16_t, std::vector<uint8_t>> reqTlvDataDic_;
  std::map<uint16_t, std::vector<uint8_t>> rspTlvDataDic_;
};

// Writes `records` as u16 count, then tag, length and value each; the writer fails when one does
// not fit.
void QRCodeWriteRawRecords(QRCodeBodyWriter& body, const std::map<uint16_t, std::vector<uint8_t>>& records);

}  // namespace sorvel
