/*
 * Builds the confirmation of a verified login and reads its answer, whose tickets arrive
 * enciphered inside the reply. decode() checks the account against ddwUin, picks the key, and has
 * readBlock() decipher and parse the block. A block that cannot be read fails the whole reply,
 * while an absent or incomplete one only leaves ticketBlock empty. The reply fields change
 * together after the end byte, and saveTicketBlock() is a separate, later step.
 */
#include "login/qrcode/QRCodeCmd_0x14.h"

#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/qrcode/QRCodeCmd_0x13.h"
#include "login/qrcode/QRCodeTlv.h"

namespace sorvel {

void QRCodeCmd_0x14::setTlv(uint16_t tag, const std::optional<std::vector<uint8_t>>& data) {
  if (data) reqTlvDataDic_.insert_or_assign(tag, *data);
}

// The whole set is replaced, so records from earlier setTlv() calls are dropped and an empty map
// clears them; use setTlv() afterwards to add to it.
void QRCodeCmd_0x14::setTlvDic(const std::optional<std::map<uint16_t, std::vector<uint8_t>>>& records) {
  if (records) reqTlvDataDic_ = *records;
}

int QRCodeCmd_0x14::encode(std::vector<uint8_t>& out) const {
  QRCodeBodyWriter body;
  body.text16(reserved);
  body.u32(dwAppid);
  body.u64(ddwUin);
  body.bytes16(qrCodeSig);
  body.bytes16(clientSt);
  body.u8(cLoginSigType);
  QRCodeWriteRawRecords(body, reqTlvDataDic_);
  return encodeFrame(body, out);
}

namespace {

// Deciphers and reads a ticket block. The plain text holds keys and tickets: only its length and
// what failed go to the log.
bool readBlock(std::span<const uint8_t> cipher, const std::optional<std::vector<uint8_t>>& key,
               QRCodeTicketBlock& block) {
  // The cipher key is the first 16 bytes; this check must precede the read from key->data(), and a
  // longer key is cut.
  if (!key || key->size() < 16) {
    SORV_LOG(1, "0x14 Decrypt error");
    return false;
  }
  auto plain = SorvelRuvoDecrypt(cipher, SorvKey(key->data(), 16));
  // A plain text of 1024 bytes is still accepted, 1025 is not.
  if (!plain || plain->size() > QRCodeCmd_0x14::kMaxBlockPlain) {
    SORV_LOG(1, "0x14 Decrypt error");
    return false;
  }
  // The cursor views the deciphered buffer, so `plain` must outlive the loop.
  std::span<const uint8_t> at(*plain);
  uint16_t count = 0;
  if (!qrread::u16(at, count)) {
    SORV_LOG(1, "0x14  decode fail.\n %s", "no record count");
    return false;
  }
  SORV_LOG(3, "wTlvNum_0x119=%d", static_cast<int>(count));
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    if (!qrread::u16(at, tag)) {
      SORV_LOG(1, "0x14  decode fail.\n %s", SorvFormat("tag %u of %u missing", unsigned{i}, unsigned{count}).c_str());
      return false;
    }
    auto record = QRCodeTlvFactory::initTlvWithTag(tag);
    if (record->decode(at) != 0) {
      SORV_LOG(1, "0x14  decode fail.\n %s", SorvFormat("record %u does not read", unsigned{tag}).c_str());
      return false;
    }
    // A tag the block does not take is skipped: decode() has already moved the cursor past its
    // value.
    if (!block.take(*record)) SORV_LOG(3, "TLV not exist,%d", static_cast<int>(tag));
  }
  return true;
}

}  // namespace

int QRCodeCmd_0x14::decode(std::span<const uint8_t>& in) {
  std::span<const uint8_t> at = in;
  uint8_t result = 0;
  if (decodeAccountPrologue(at, ddwUin, result) != 0) return -1;
  std::optional<std::string> message, name;
  uint32_t stTime = 0;
  std::optional<QRCodeTicketBlock> tickets;
  if (result != 0) {
    if (!qrread::utf8Text16(at, message)) return -1;
  } else {
    std::span<const uint8_t> cipher;
    if (!qrread::u32(at, stTime) || !qrread::utf8Text16(at, name) || !qrread::view16(at, cipher)) return -1;
    // Length 0 means no tickets were sent; the reply still succeeds and needs no key.
    if (!cipher.empty()) {
      QRCodeTicketBlock block;
      // A scanKey that is set wins even when it is too short: the platform's key is not tried
      // after it.
      const auto key = scanKey ? scanKey : sorvelPlatformInfo ? sorvelPlatformInfo->scan_A1Key() : std::nullopt;
      if (!readBlock(cipher, key, block)) return -1;
      if (block.complete()) {
        tickets = std::move(block);
      } else {
        SORV_LOG(1, "ticket block without ticket and key: nothing saved");
      }
    }
  }
  if (decodeEnd(at) != 0) return -1;
  cResult = result;
  errMsg = std::move(message);
  dwStTime = stTime;
  appName = std::move(name);
  ticketBlock = std::move(tickets);
  in = at;
  return 0;
}

// decode() does not touch ddwUin or dwAppid, so the tickets are filed under the request's values;
// keep both unchanged until this call.
bool QRCodeCmd_0x14::saveTicketBlock() const {
  return cResult == 0 && ticketBlock && QRCodeSaveTicketBlock(ddwUin, dwAppid, *ticketBlock);
}

}  // namespace sorvel
