#pragma once
// Command 0x14: the scanning device confirms the login it verified.
//
//   request  u16 + reserved | u32 dwAppid | u64 ddwUin | u16 + qrCodeSig | u16 + clientSt |
//            u8 cLoginSigType | u16 record count, records (u16 tag, u16 length, value)
//   reply    u64 account (must be the request's) | u8 cResult | result 0: u32 dwStTime |
//            u16 + app name | u16 B | B bytes of ticket block; else u16 + UTF-8 message
//   block    enciphered under the scan key (the key of the password ticket the confirmation
//            uploaded); plain: u16 count, records (30 key, 24 ticket, 25 no-picture signature)
//
// A block that does not decipher or read makes the reply unreadable: nothing of it is kept. The
// tickets are saved with saveTicketBlock() once the reply has been read whole.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/qrcode/QRCodeCmd.h"
#include "login/qrcode/QRCodeTicketBlock.h"

namespace sorvel {

class QRCodeCmd_0x14 : public QRCodeCmd {
 public:
  static constexpr std::size_t kMaxBlockPlain = 1024;

  QRCodeCmd_0x14() : QRCodeCmd(kCmdConfirm) {}

  void setTlv(uint16_t tag, const std::optional<std::vector<uint8_t>>& data);
  // Replaces the request records with the map's; ignored for none.
  void setTlvDic(const std::optional<std::map<uint16_t, std::vector<uint8_t>>>& records);
  std::shared_ptr<MemUserAppidSig> initMemUserAppidSig() const { return QRCodeNewUserAppidSig(); }

  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  // 0 for a reply read whole, -1 otherwise. The block is deciphered under `scanKey` when one is
  // set, else under the platform information's scan key.
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;
  // Saves the block's tickets for ddwUin and dwAppid; false when there is nothing to save.
  bool saveTicketBlock() const;

  const std::map<uint16_t, std::vector<uint8_t>>& reqTlvDataDic() const { return reqTlvDataDic_; }

  std::optional<std::string> reserved;
  uint32_t dwAppid = 0;
  std::optional<std::vector<uint8_t>> qrCodeSig;
  uint8_t cLoginSigType = 8;
  std::optional<std::vector<uint8_t>> clientSt;
  uint64_t ddwUin = 0;
  std::optional<std::vector<uint8_t>> scanKey;
  // From the reply.
  uint32_t dwStTime = 0;
  std::optional<std::string> appName;
  std::optional<std::string> errMsg;
  std::optional<QRCodeTicketBlock> ticketBlock;

 private:
  std::map<uint16_t, std::vector<uint8_t>> reqTlvDataDic_;
};

}  // namespace sorvel
