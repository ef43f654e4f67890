#pragma once
// Command 0x31: the showing device asks for a QR picture for an app.
//
//   request  u16 + reserved | u32 dwAppid | u64 ddwUin | u8 cLoginSigType | u16 + loginSig |
//            u16 record count | records 22, 27, 29, 31 (by tag; the server finds them by tag)
//   reply    u32 dwAppid | u8 cResult | result 0: u16 + qrSig, u16 count, records (23 the picture,
//            28 expiry and query interval, others read by their class); else u16 + UTF-8 message

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/qrcode/QRCodeCmd.h"

namespace sorvel {

class QRCodeCmd_0x31 : public QRCodeCmd {
 public:
  QRCodeCmd_0x31() : QRCodeCmd(kCmdPicture) {}

  // Stores the record under its tag's decimal text (replacing one of that tag); ignored for none.
  void addReqTlv(uint16_t tag, std::shared_ptr<SorvTlv> tlv);

  // -1 (17 to the flow) when a record or the package does not fit.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  // 0 for a reply read whole, -1 otherwise; the reply's fields are taken only when read whole.
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;

  const std::map<std::string, std::shared_ptr<SorvTlv>>& reqTlvList() const { return reqTlvList_; }
  const std::map<std::string, std::shared_ptr<SorvTlv>>& rspTlvList() const { return rspTlvList_; }

  std::optional<std::string> reserved;
  uint32_t dwAppid = 0;
  uint64_t ddwUin = 0;
  uint8_t cLoginSigType = 8;
  std::optional<std::vector<uint8_t>> loginSig;
  uint16_t wTlvNum = 0;  // addReqTlv calls made
  // From the reply.
  std::optional<std::vector<uint8_t>> qrSig;
  std::optional<std::vector<uint8_t>> qrPicData;
  uint32_t dwExpireTime = 0;
  uint16_t wQueryTime = 0;
  std::optional<std::string> errMsg;

 private:
  std::map<std::string, std::shared_ptr<SorvTlv>> reqTlvList_;
  std::map<std::string, std::shared_ptr<SorvTlv>> rspTlvList_;  // stays empty
};

}  // namespace sorvel
