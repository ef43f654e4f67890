/*
 * Asks for a QR picture and takes the signature, picture and timing out of the answer. Request
 * records encode themselves into the body, and reply records are built by the tag factory and read
 * from a shared cursor. decode() assigns its fields after the end byte, so a broken reply leaves
 * the earlier picture in place, while a refusal clears it.
 */
#include "login/qrcode/QRCodeCmd_0x31.h"

#include "login/core/SorvLog.h"
#include "login/qrcode/QRCodeTlv.h"

namespace sorvel {

// Replacing a record still raises wTlvNum: tag 22 added twice gives 2 with one record stored,
// which is why encode() counts the map instead.
void QRCodeCmd_0x31::addReqTlv(uint16_t tag, std::shared_ptr<SorvTlv> tlv) {
  if (!tlv) return;
  reqTlvList_.insert_or_assign(std::to_string(tag), std::move(tlv));
  ++wTlvNum;
}

int QRCodeCmd_0x31::encode(std::vector<uint8_t>& out) const {
  QRCodeBodyWriter body;
  body.text16(reserved);
  body.u32(dwAppid);
  body.u64(ddwUin);
  body.u8(cLoginSigType);
  body.bytes16(loginSig);
  body.count16(reqTlvList_.size());
  // Keys sort as text, so "100" would go out before "22".
  for (const auto& [key, tlv] : reqTlvList_) {
    if (tlv->encode(body.bytes()) != 0) body.fail();
  }
  return encodeFrame(body, out);
}

int QRCodeCmd_0x31::decode(std::span<const uint8_t>& in) {
  std::span<const uint8_t> at = in;
  uint32_t appid = 0;
  uint8_t result = 0;
  if (decodePrologue(at) != 0 || !qrread::u32(at, appid) || !qrread::u8(at, result)) return -1;
  std::optional<std::string> message;
  std::optional<std::vector<uint8_t>> sig, picture;
  uint32_t expire = 0;
  uint16_t query = 0;
  if (result != 0) {
    if (!qrread::utf8Text16(at, message)) return -1;
  } else {
    std::span<const uint8_t> sigBytes;
    uint16_t count = 0;
    if (!qrread::view16(at, sigBytes) || !qrread::u16(at, count)) return -1;
    sig.emplace(sigBytes.begin(), sigBytes.end());
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t tag = 0;
      if (!qrread::u16(at, tag)) return -1;
      auto tlv = QRCodeTlvFactory::initTlvWithTag(tag);
      // A record that does not read leaves the cursor inside it: the rest would be read as garbage.
      if (tlv->decode(at) != 0) return -1;
      if (tag == QRCodeTlv_28::kTag) {
        // Both casts rely on the factory returning the class that belongs to the tag.
        const auto& r = static_cast<const QRCodeTlv_28&>(*tlv);
        expire = r.dwExpireTime;
        query = r.wQueryTime;
      } else if (tag == QRCodeTlv_23::kTag) {
        picture = static_cast<const QRCodeTlv_23&>(*tlv).acQrPicBuf();
      } else {
        SORV_LOG(3, "TLV not exist,%d", static_cast<int>(tag));
      }
    }
  }
  if (decodeEnd(at) != 0) return -1;
  dwAppid = appid;
  cResult = result;
  errMsg = result != 0 ? message : std::nullopt;
  qrSig = std::move(sig);
  // A success without record 23 still returns 0 and leaves no picture, so callers must check for
  // one.
  qrPicData = std::move(picture);
  dwExpireTime = expire;
  wQueryTime = query;
  in = at;
  return 0;
}

}  // namespace sorvel
