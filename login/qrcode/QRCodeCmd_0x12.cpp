/*
 * Builds the query that asks whether a shown code was confirmed, and turns the answer into object
 * state. encode() lays out the public fields and the tags gathered by addReqTlv(). decode() parses
 * into locals first and assigns the fields once the end byte has been read, so a reply that breaks
 * off leaves the earlier result standing; the package heads, kept by decodePrologue(), are the
 * exception. Call saveTicketBlock() after a decode() that returned 0.
 */
#include "login/qrcode/QRCodeCmd_0x12.h"

#include <limits>

#include "login/core/SorvLog.h"
#include "login/qrcode/QRCodeTlv.h"

namespace sorvel {

// wTlvFieldNum is both the next free slot and the count encode() sends, so it must not be set past
// kMaxTags from outside.
bool QRCodeCmd_0x12::addReqTlv(uint16_t tag) {
  if (wTlvFieldNum >= kMaxTags) return false;
  awTlvFieled_[wTlvFieldNum++] = tag;
  return true;
}

void QRCodeCmd_0x12::addRspTlv(uint16_t tag, const std::optional<std::vector<uint8_t>>& data) {
  if (!data) return;
  rspTlvList_.insert_or_assign(std::to_string(tag), *data);
}

int QRCodeCmd_0x12::encode(std::vector<uint8_t>& out) const {
  QRCodeBodyWriter body;
  body.text16(reserved);
  body.u32(dwAppid);
  body.bytes16(qrSig);
  body.u64(ddwUin);
  body.u8(cLoginSigType);
  body.bytes16(loginSig);
  body.count16(wTlvFieldNum);
  for (uint16_t i = 0; i < wTlvFieldNum; ++i) body.u16(awTlvFieled_[i]);
  return encodeFrame(body, out);
}

namespace {

// The ticket block of a confirmed reply: `count` records, 30, 24 and 25 by their classes, any
// other kept raw. False when a tag, a length or a record does not read.
bool readTickets(std::span<const uint8_t>& at, uint16_t count, QRCodeTicketBlock& block,
                 std::map<std::string, std::vector<uint8_t>>& others) {
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    if (!qrread::u16(at, tag)) return false;
    // The tag is already consumed here, so a record's decode() starts right behind it and must
    // leave the cursor at the next tag.
    if (QRCodeTicketBlock::isTicketTag(tag)) {
      auto record = QRCodeTlvFactory::initTlvWithTag(tag);
      if (record->decode(at) != 0) return false;
      block.take(*record);
      continue;
    }
    std::span<const uint8_t> value;
    if (!qrread::view16(at, value)) return false;
    SORV_LOG(3, "TLV tranport,%d", static_cast<int>(tag));
    // A tag that comes twice keeps its last value.
    others.insert_or_assign(std::to_string(tag), std::vector<uint8_t>(value.begin(), value.end()));
  }
  return true;
}

}  // namespace

int QRCodeCmd_0x12::decode(std::span<const uint8_t>& in) {
  std::span<const uint8_t> at = in;
  uint32_t appid = 0;
  uint8_t result = 0;
  if (decodePrologue(at) != 0 || !qrread::u32(at, appid) || !qrread::u8(at, result)) return -1;
  uint64_t uin = 0;
  uint32_t sigTime = 0;
  QRCodeTicketBlock block;
  std::map<std::string, std::vector<uint8_t>> others;
  // A refusal carries no further fields: its end byte follows the result directly.
  if (result == 0) {
    uint16_t count = 0;
    if (!qrread::u64(at, uin) || !qrread::u32(at, sigTime) || !qrread::u16(at, count)) return -1;
    // Tickets are remembered per 32-bit account number.
    if (uin > std::numeric_limits<uint32_t>::max()) {
      // 4294967295 still passes; 4294967296 ends here, before a record is read.
      SORV_LOG(1, "reply account %llu above 32 bits", static_cast<unsigned long long>(uin));
      return -1;
    }
    if (!readTickets(at, count, block, others)) return -1;
  }
  if (decodeEnd(at) != 0) return -1;
  dwAppid = appid;
  cResult = result;
  if (result != 0) {
    // An empty text, not none, marks a refusal. The account, signature time and kept records stay
    // as the previous reply left them.
    errMsg = std::string();
    ticketBlock.reset();
  } else {
    errMsg.reset();
    ddwUin = uin;
    dwSigTime = sigTime;
    rspTlvList_ = std::move(others);
    // An incomplete block does not fail the reply: decode() still returns 0 and saveTicketBlock()
    // then gives false.
    ticketBlock = block.complete() ? std::optional<QRCodeTicketBlock>(std::move(block)) : std::nullopt;
    if (!ticketBlock) SORV_LOG(1, "confirmed reply without ticket and key: nothing saved");
  }
  in = at;
  return 0;
}

bool QRCodeCmd_0x12::saveTicketBlock() const {
  return cResult == 0 && ticketBlock && QRCodeSaveTicketBlock(ddwUin, dwAppid, *ticketBlock);
}

}  // namespace sorvel
