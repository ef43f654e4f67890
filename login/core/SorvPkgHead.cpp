/*
 * Builds and writes the client's packet head and reads the server's. The two heads are separate
 * state: the setters and encode work on the client head, and decode fills the server head alone,
 * so a reply never alters what the next request sends. The caller sets command and account before
 * encode, since the constructor leaves both zero.
 */
#include "login/core/SorvPkgHead.h"

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvLog.h"

namespace sorvel {

namespace {

// Appends the low `width` bytes of v, highest first: 0x810 with width 2 goes out as 08 then 10.
// Bits above the width are cut off silently.
void put(std::vector<uint8_t>& out, uint32_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

SorvPkgHead::SorvPkgHead(uint16_t ver, uint32_t pubNo, uint32_t clientType, uint8_t cmdVer) {
  client_.wVersion = ver;
  client_.dwPubNo = pubNo;
  client_.dwClientType = clientType;
  client_.cCmdVer = cmdVer;
}

SorvPkgHead SorvPkgHead::initWithVer(uint16_t ver, uint32_t pubNo, uint32_t clientType) {
  return SorvPkgHead(ver, pubNo, clientType, 0);
}

SorvPkgHead SorvPkgHead::initWithVerWithEcdh(uint16_t ver, uint32_t pubNo, uint32_t clientType) {
  return SorvPkgHead(ver, pubNo, clientType, 7);
}

bool SorvPkgHead::resetHead() {
  client_.cRetryTimes = 0;
  client_.dwInstanceID = 0;
  return true;
}

// The order and widths of these calls are the wire layout, and they must add up to
// kClientHeadSize: 2+2+2+4+1+1+1+4+4+4 = 25.
int SorvPkgHead::encode(std::vector<uint8_t>& out) const {
  const stClientPkgHead& h = client_;
  out.reserve(out.size() + kClientHeadSize);
  put(out, h.wVersion, 2);
  put(out, h.wCommand, 2);
  put(out, h.wSeq_num, 2);
  put(out, h.dwUin, 4);
  put(out, h.cExtVer, 1);
  put(out, h.cCmdVer, 1);
  put(out, h.cRetryTimes, 1);
  put(out, h.dwClientType, 4);
  put(out, h.dwPubNo, 4);
  put(out, h.dwInstanceID, 4);
  SORV_LOG(4, "stClientPkgHead.wVersion = %u", static_cast<unsigned>(h.wVersion));
  SORV_LOG(4, "stClientPkgHead.wCommand = %u", static_cast<unsigned>(h.wCommand));
  SORV_LOG(4, "stClientPkgHead.wSeq_num = %u", static_cast<unsigned>(h.wSeq_num));
  SORV_LOG(4, "stClientPkgHead.dwUin = %u", static_cast<unsigned>(h.dwUin));
  SORV_LOG(4, "stClientPkgHead.cExtVer = %u", static_cast<unsigned>(h.cExtVer));
  SORV_LOG(4, "stClientPkgHead.cCmdVer = %u", static_cast<unsigned>(h.cCmdVer));
  SORV_LOG(4, "stClientPkgHead.cRetryTimes = %u", static_cast<unsigned>(h.cRetryTimes));
  SORV_LOG(4, "stClientPkgHead.dwClientType = %u", static_cast<unsigned>(h.dwClientType));
  SORV_LOG(4, "stClientPkgHead.dwPubNo = %u", static_cast<unsigned>(h.dwPubNo));
  SORV_LOG(4, "stClientPkgHead.dwInstanceID = %u", static_cast<unsigned>(h.dwInstanceID));
  return 0;
}

// Reads through a copy of the span into a local head, and commits both only once all 13 bytes are
// in.
int SorvPkgHead::decode(std::span<const uint8_t>& in) {
  std::span<const uint8_t> rest = in;
  stServerPkgHead h;
  if (Swq_GetWord(rest, h.wVersion) != 0 || Swq_GetWord(rest, h.wCommand) != 0 || Swq_GetWord(rest, h.wSeq_num) != 0 ||
      Swq_GetDWord(rest, h.dwUin) != 0 || Swq_GetWord(rest, h.wFlag) != 0 || GetChar(rest, h.cRetryTimes) != 0) {
    SORV_LOG(1, "server head too short: %zu bytes", in.size());
    return -1;
  }
  server_ = h;
  in = rest;
  return 0;
}

}  // namespace sorvel
