/*
 * Encodes and decodes the registration steps before account creation. Each encode fills a local
 * writer and passes it to frame, so a failure found earlier leaves the output alone. The 0x1 to
 * 0x4 commands override only decodeOwnPart for the part codes they treat specially and leave the
 * rest to RegisterPartCmd, while 0x7 and 0x5 have replies without such a part and read them whole.
 * Decoders work on a copy of the input span and move the caller's position only on success.
 */
#include "login/register/RegisterCmds.h"

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"

namespace sorvel {

namespace {
// The byte written after the phone number in 0x1 and 0xa.
constexpr uint8_t kPhoneFixedByte = 4;

std::array<uint8_t, 16> md5Of(const std::optional<std::string>& text) {
  return SorvelMd5HashBuffer(registerwire::textBytes(text));
}

// Code 4 of 0x3 and code 5 of 0x4: two u16 times.
int readTimes(std::span<const uint8_t>& in, uint16_t& first, uint16_t& total) {
  // The caller's position moves only when both words are read, though first may already be
  // overwritten when total is missing.
  auto rest = in;
  if (Swq_GetWord(rest, first) != 0 || Swq_GetWord(rest, total) != 0) return -1;
  in = rest;
  return 0;
}
}  // namespace

void writeTokenProof(RegisterWriter& w, std::span<const uint8_t> tokenData, const std::array<uint8_t, 16>& key) {
  RegisterWriter plain;
  plain.field8(tokenData);
  // A token too long for its own length byte fails here, before enciphering. A slightly shorter
  // one can still fail in the last field8, because the cipher text is longer than the plain text.
  if (!plain.ok()) {
    w.fail();
    return;
  }
  const std::vector<uint8_t> cipher = SorvelRuvoEncrypt(plain.bytes(), SorvKey(key));
  w.field8(cipher);
}

// ----- 0x7

int RegisterCmd_0x7::encode(Bytes& out) const {
  RegisterWriter w;
  w.u8(cQueryType);
  w.text8(queryStr);
  w.u32(dwAppid);
  return frame(out, w);
}

int RegisterCmd_0x7::decode(std::span<const uint8_t>& in) {
  auto rest = in;
  if (decodeReplyStart(rest) != 0 || decodeNoticeInfo(rest) != 0) return -1;
  in = rest;
  return 0;
}

// ----- 0x1 and 0xa

void RegisterCmd_0x1::writePhoneBody(RegisterWriter& w) const {
  w.text8(phoneNo);
  w.u8(kPhoneFixedByte);
  w.text8(osVer);
  w.text8(appName);
  w.text8(appVer);
  w.u8(cCountry);
  w.u8(cLang);
  w.u8(cSigType);
  w.u32(dwAppid);
  w.u32(dwClientIp);
  w.text8(imei);
  w.text8(iccid);
}

int RegisterCmd_0x1::encode(Bytes& out) const {
  RegisterWriter w;
  writePhoneBody(w);
  return frame(out, w);
}

void RegisterCmd_0xa::setTlv(uint16_t tag, std::optional<Bytes> data) {
  if (!data) return;
  reqTlvDataDic_.insert_or_assign(tag, std::move(*data));
}

int RegisterCmd_0xa::encode(Bytes& out) const {
  RegisterWriter w;
  writePhoneBody(w);
  // Tags 0 to 255 would make 256 records, one more than the count byte can state, so the size is
  // checked apart from the tags.
  if (reqTlvDataDic_.size() > 0xFF) return -1;
  w.u8(static_cast<uint32_t>(reqTlvDataDic_.size()));
  for (const auto& [tag, value] : reqTlvDataDic_) {
    // The map is in ascending order, so smaller tags are already in w by now; w is local, and
    // returning discards them.
    if (tag > 0xFF) {
      SORV_LOG(1, "register record tag %u does not fit its byte", static_cast<unsigned>(tag));
      return -1;
    }
    w.u8(tag);
    w.field8(value);
  }
  return frame(out, w);
}

// ----- 0x2

int RegisterCmd_0x2::encode(Bytes& out) const {
  RegisterWriter w;
  w.u8(cType);
  writeToken(w);
  w.text8(verifyCode);
  w.field16(picSigData);
  return frame(out, w);
}

int RegisterCmd_0x2::decodeOwnPart(uint8_t code, std::span<const uint8_t>& in) {
  // Code 255 is taken here because the shared decoder would reject a part under it.
  if (code == 255) return skipPart(in);
  return RegisterPartCmd::decodeOwnPart(code, in);
}

// ----- 0x3

int RegisterCmd_0x3::encode(Bytes& out) const {
  RegisterWriter w;
  writeToken(w);
  // SorvRegisterFlow sets wVer just before encode. In version 1 the phone number is left out and
  // the token proof, keyed by the text of the up-SMS, takes its place; msgCodeMd5 is touched in
  // that version alone.
  if (wVer == 1) {
    msgCodeMd5 = md5Of(upSmsMsg);
    writeTokenProof(w, tokenData, msgCodeMd5);
  } else {
    w.text8(phoneNo);
  }
  return frame(out, w);
}

int RegisterCmd_0x3::decodeOwnPart(uint8_t code, std::span<const uint8_t>& in) {
  if (code == 4) return readTimes(in, wNextCheckTime, wTotalTimeOver);
  if (code == 255) return skipPart(in);
  return RegisterPartCmd::decodeOwnPart(code, in);
}

// ----- 0x4

int RegisterCmd_0x4::encode(Bytes& out) const {
  RegisterWriter w;
  writeToken(w);
  return frame(out, w);
}

int RegisterCmd_0x4::decodeOwnPart(uint8_t code, std::span<const uint8_t>& in) {
  if (code == 5) return readTimes(in, wNextResendTime, wTotalTimeOver);
  if (code == 255) return skipPart(in);
  return RegisterPartCmd::decodeOwnPart(code, in);
}

// ----- 0x5

int RegisterCmd_0x5::encode(Bytes& out) const {
  RegisterWriter w;
  writeToken(w);
  // Without a msgCode this is the MD5 of no bytes, and encode still goes on.
  msgCodeMd5 = md5Of(msgCode);
  writeTokenProof(w, tokenData, msgCodeMd5);
  return frame(out, w);
}

int RegisterCmd_0x5::decode(std::span<const uint8_t>& in) {
  auto rest = in;
  if (decodeReplyStart(rest) != 0 || decodeToken(rest) != 0 || decodeNoticeInfo(rest) != 0) return -1;
  in = rest;
  return 0;
}

}  // namespace sorvel
