#pragma once
// Command 0x12: the showing device asks, with the picture's QR signature, whether a signed-in
// device has confirmed the code.
//
//   request  u16 + reserved | u32 dwAppid | u16 + qrSig | u64 ddwUin | u8 cLoginSigType |
//            u16 + loginSig | u16 wTlvFieldNum | the requested tags, u16 each
//   reply    u32 dwAppid | u8 cResult | result 0: u64 account | u32 dwSigTime | u16 count | records
//            (30 ticket key, 24 ticket, 25 no-picture signature; others kept by tag)
//
// A confirmed reply's tickets are kept in `ticketBlock` and saved with saveTicketBlock() once the
// reply has been read whole, so a reply that fails late changes no stored credential.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/qrcode/QRCodeCmd.h"
#include "login/qrcode/QRCodeTicketBlock.h"

namespace sorvel {

class QRCodeCmd_0x12 : public QRCodeCmd {
 public:
  static constexpr std::size_t kMaxTags = 64;

  QRCodeCmd_0x12() : QRCodeCmd(kCmdQuery) {}

  // False beyond 64 tags.
  bool addReqTlv(uint16_t tag);
  // Keeps a reply record's bytes under the tag's decimal text ("%d"); ignored for none.
  void addRspTlv(uint16_t tag, const std::optional<std::vector<uint8_t>>& data);
  std::shared_ptr<MemUserAppidSig> initMemUserAppidSig() const { return QRCodeNewUserAppidSig(); }

  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  // 0 for a reply read whole, -1 otherwise (also for an account number above 32 bits).
  [[nodiscard]] int decode(std::span<const uint8_t>& in) override;
  // Saves the confirmed reply's tickets for ddwUin and dwAppid; false when there is nothing to save.
  bool saveTicketBlock() const;

  const std::map<std::string, std::vector<uint8_t>>& rspTlvList() const { return rspTlvList_; }
  const std::map<std::string, std::shared_ptr<SorvTlv>>& reqTlvList() const { return reqTlvList_; }
  const std::array<uint16_t, kMaxTags>& awTlvFieled() const { return awTlvFieled_; }

  std::optional<std::string> reserved;
  uint32_t dwAppid = 0;
  std::optional<std::vector<uint8_t>> qrSig;
  uint64_t ddwUin = 0;
  uint8_t cLoginSigType = 8;
  std::optional<std::vector<uint8_t>> loginSig;
  uint16_t wTlvFieldNum = 0;
  uint16_t wTlvNum = 0;  // not used
  // From the reply.
  uint32_t dwSigTime = 0;
  std::optional<std::string> errMsg;
  std::optional<QRCodeTicketBlock> ticketBlock;  // a confirmed reply's tickets, when complete

 private:
  std::array<uint16_t, kMaxTags> awTlvFieled_{};
  std::map<std::string, std::shared_ptr<SorvTlv>> reqTlvList_;  // not used
  std::map<std::string, std::vector<uint8_t>> rspTlvList_;
};

}  // namespace sorvel
