#pragma once
// The one record every open-platform result travels in, and its keyed-archive form. The
// social-space app writes archived records of this class for its replies, so the class name
// "APIResponse" and the six keys are a shared format. `userData` is never archived.

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/json/Json.h"
#include "platform/plist/KeyedArchive.h"

namespace openplatform {

class APIResponse : public platform::Archivable {
 public:
  int32_t detailRetCode = 0;  // an error code of VkpOpenSDKErrorUtil's table, 0 for success
  int32_t retCode = 0;        // 0: a reply or answer came; 1: the exchange failed or was unreadable
  int32_t seq = 0;            // the sequence number of the call answered
  std::optional<std::string> errorMsg;
  std::optional<platform::Json> jsonResponse;  // always an object when present
  std::optional<std::string> message;          // the raw reply text
  std::any userData;                           // the caller's value, passed through

  std::string className() const override { return "APIResponse"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

// Archives beyond this size are refused unread.
inline constexpr std::size_t kMaxArchivedAPIResponseBytes = 1u << 20;

std::optional<std::vector<uint8_t>> archiveAPIResponse(const APIResponse& response);
// Creates no class but APIResponse (and the plain values inside it); a key of the wrong kind, a
// damaged archive or one past the size bound gives nullopt.
std::optional<APIResponse> unarchiveAPIResponse(std::span<const uint8_t> archive);

// A JSON number as a whole number (truncated toward zero, clamped to the 64-bit range); nullopt
// for anything that is no number (or NaN).
std::optional<int64_t> jsonInteger(const platform::Json* value);
// The same, clamped to 32 bits.
std::optional<int32_t> jsonInt32(const platform::Json* value);

}  // namespace openplatform
