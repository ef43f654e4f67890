/*
 * Writes and reads big-endian fields, sorts record tags, and keeps the process-wide handler that
 * opens web addresses. The put helpers append to a buffer and readU16 consumes the front of a
 * span, so calls must follow the order of the fields on the wire. The handler and its mutex are
 * separate functions, and a caller has to take the lock itself.
 */
#pragma once
// Small helpers shared by the engine's files (requests, reply, driver); not part of its interface.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "login/core/SorvLog.h"
#include "login/core/SorvTlv.h"
#include "platform/dispatch/Clock.h"

namespace sorvel::protocol_detail {

constexpr uint16_t kSubPassword = 9;
// What a reset keeps of the basic list.
constexpr std::array<std::string_view, 7> kKeptOnReset = {"0x100", "0x142", "0x107", "0x116", "0x18", "0x147", "0x149"};

// Lower-case hex without padding, so tag 0x18 gives "0x18", the spelling kKeptOnReset uses.
inline std::string tagText(uint16_t tag) { return SorvFormat("0x%x", static_cast<unsigned>(tag)); }

// Ticket records: filed in the result list under the request's destination app id.
inline bool isResultTag(uint16_t tag) {
  switch (tag) {
    case 0x101:
    case 0x102:
    case 0x103:
    case 0x106:
    case 0x10a:
    case 0x10b:
    case 0x10c:
    case 0x10d:
    case 0x10e:
    case 0x10f:
    case 0x110:
    case 0x111:
    case 0x114:
    case 0x115:
    case 0x117:
    case 0x11c:
    case 0x120:
    case 0x121:
    case 0x125:
    case 0x132:
    case 0x133:
    case 0x134:
    case 0x135:
    case 0x136:
    case 0x143:
    case 0x164:
    case 0x16a:
    case 0x16c:
    case 0x16d:
    case 0x171:
    case 0x305:
    case 0x402:
    case 0x403: return true;
    default: return false;
  }
}

// Keeps the low 16 bits only: 0x12345 is written as 0x23 0x45.
inline void putU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Writes exactly `size` bytes: three bytes into a field of five get two zeros, and a longer value
// is cut.
inline void putFixed(std::vector<uint8_t>& out, std::span<const uint8_t> bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(i < bytes.size() ? bytes[i] : 0);
}

// On short input both `in` and `v` stay as they were.
inline bool readU16(std::span<const uint8_t>& in, uint16_t& v) {
  if (in.size() < 2) return false;
  v = static_cast<uint16_t>((in[0] << 8) | in[1]);
  in = in.subspan(2);
  return true;
}

// Text of N or more characters fills the field and leaves no closing zero, so readers must go by
// N.
template <size_t N>
void copyText(std::array<char, N>& field, const std::string& text) {
  field.fill(0);
  std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

inline int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count();
}

// Null for a null record or one of another type. The pointer reaches into the record and is good
// only while that record lives.
inline const std::vector<uint8_t>* buffValue(const SorvTlv* tlv) {
  auto* b = dynamic_cast<const SorvTlv_Buff*>(tlv);
  return b ? &b->acSigBuff : nullptr;
}

inline std::mutex& openUrlMutex() {
  static std::mutex m;
  return m;
}
// What the tips alert's button opens (SorvProtocol::setOpenUrlHandler).
inline std::function<bool(const std::string&)>& openUrlHandler() {
  static std::function<bool(const std::string&)> handler;
  return handler;
}

// The tips alert opens web addresses only.
inline bool isWebUrl(const std::string& url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace sorvel::protocol_detail
