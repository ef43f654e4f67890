/*
 * Builds the request that verifies a scanned code and reads the answer, leaving the platform
 * stores alone until applyReply(). decode() compares the reply's account with ddwUin, so the reply
 * belongs in the object that made the request, with ddwUin unchanged. Parsed values wait in locals
 * until the end byte is read, then replace all the reply fields together, so none of an earlier
 * reply's values remain.
 */
#include "login/qrcode/QRCodeCmd_0x13.h"

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"

namespace sorvel {

// The map puts records out in ascending tag order, whatever order they were set in: tags 21 and 5
// leave as 5, 21.
void QRCodeWriteRawRecords(QRCodeBodyWriter& body, const std::map<uint16_t, std::vector<uint8_t>>& records) {
  body.count16(records.size());
  for (const auto& [tag, value] : records) {
    body.u16(tag);
    body.bytes16(std::span<const uint8_t>(value));
  }
}

// Tags go out in the order added, and one added twice is sent twice.
bool QRCodeCmd_0x13::addReqTlv(uint16_t tag) {
  if (wTlvNum >= kMaxTags) return false;
  awTlvFieled_[wTlvNum++] = tag;
  return true;
}

void QRCodeCmd_0x13::setTlv(uint16_t tag, const std::optional<std::vector<uint8_t>>& data) {
  if (data) reqTlvDataDic_.insert_or_assign(tag, *data);
}

int QRCodeCmd_0x13::encode(std::vector<uint8_t>& out) const {
  QRCodeBodyWriter body;
  // The GUID goes without a length: the server reads exactly 16 bytes.
  if (guid.size() != kGuidLength) body.fail();
  body.text16(reserved);
  body.u32(dwAppid);
  body.u64(ddwUin);
  body.bytes16(qrCodeSig);
  body.bytes16(clientSt);
  body.raw(guid);
  body.u8(cPlatForm);
  body.u16(wAppVersion);
  body.u8(cLoginSigType);
  body.u16(wTlvNum);
  for (uint16_t i = 0; i < wTlvNum; ++i) body.u16(awTlvFieled_[i]);
  QRCodeWriteRawRecords(body, reqTlvDataDic_);
  return encodeFrame(body, out);
}

int QRCodeCmd_0x13::decode(std::span<const uint8_t>& in) {
  std::span<const uint8_t> at = in;
  uint8_t result = 0;
  if (decodeAccountPrologue(at, ddwUin, result) != 0) return -1;
  std::optional<std::string> message, name;
  uint32_t stTime = 0;
  uint8_t flag = 0;
  std::optional<std::vector<uint8_t>> seed;
  std::map<uint16_t, std::vector<uint8_t>> others;
  if (result != 0) {
    if (!qrread::utf8Text16(at, message)) return -1;
  } else {
    uint16_t count = 0;
    if (!qrread::u32(at, stTime) || !qrread::utf8Text16(at, name) || !qrread::u16(at, count)) return -1;
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t tag = 0;
      std::span<const uint8_t> value;
      if (!qrread::u16(at, tag) || !qrread::view16(at, value)) return -1;
      if (tag == kTagNeedTicket) {
        // The flag is the value's first byte; a record with no byte carries no flag.
        if (value.empty()) return -1;
        // Bytes after the first are ignored: 01 00 gives flag 1.
        flag = value[0];
      } else if (tag == kTagRandSeed) {
        // A record of length 0 gives an empty seed, which applyReply() still hands on, unlike a
        // missing record.
        seed.emplace(value.begin(), value.end());
      } else {
        others.insert_or_assign(tag, std::vector<uint8_t>(value.begin(), value.end()));
      }
    }
  }
  if (decodeEnd(at) != 0) return -1;
  cResult = result;
  errMsg = std::move(message);
  dwStTime = stTime;
  appName = std::move(name);
  needWta1 = flag;
  randSeed = std::move(seed);
  rspTlvDataDic_ = std::move(others);
  in = at;
  return 0;
}

// cResult is 0 before a reply has been read too, so call this only after decode() returned 0.
// Without record 26 the stored flag is set back to 0.
void QRCodeCmd_0x13::applyReply() const {
  if (cResult != 0 || !sorvelPlatformInfo) return;
  sorvelPlatformInfo->setNeedWta1(needWta1);
  // The cast keeps the low 32 bits of the account, so ddwUin must fit them. A store result of 0 is
  // the failure, and it is only logged.
  if (randSeed && sorvelPlatformInfo->setSaveRandSeedToConfig(std::span<const uint8_t>(*randSeed),
                                                              static_cast<uint32_t>(ddwUin)) == 0)
    SORV_LOG(1, "random seed not stored");
}

}  // namespace sorvel
