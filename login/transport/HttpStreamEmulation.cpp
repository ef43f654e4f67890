/*
 * Matches response bytes with the caller's reads through a buffer and a queue of waiting reads.
 * read() and endOfResponse() both remove bytes through take(), and append() is where the buffer
 * grows.
 */
#include "login/transport/HttpStreamEmulation.h"

#include "login/core/SorvLog.h"  // SorvFormat: the messages are the system's own

namespace sorvel {

// The length must not exceed the buffer size; both callers check this first.
std::vector<uint8_t> HttpStreamEmulation::take(std::size_t length) {
  std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
  return out;
}

std::optional<HttpStreamEmulation::Read> HttpStreamEmulation::read(uint32_t length, int32_t tag) {
  if (buffer_.size() >= length) {
    // A read of zero bytes is served but does not count as a reader, so it cannot hide a missing
    // read at the end.
    if (length > 0) readFromResponse_ = true;
    return Read{tag, take(length)};
  }
  reads_.emplace_back(tag, length);
  return std::nullopt;
}

std::optional<SorvNetworkError> HttpStreamEmulation::append(std::span<const uint8_t> bytes) {
  // The buffer never exceeds the cap, so the subtraction cannot wrap. With 65000 bytes held, 535
  // more fit and 536 are refused.
  if (bytes.size() > kMaxResponseBytes - buffer_.size()) {
    return SorvNetworkError::from(platform::UrlError{platform::UrlError::DataLengthExceedsMaximum,
                                                     "resource exceeds maximum size", std::nullopt});
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return std::nullopt;
}

HttpStreamEmulation::Served HttpStreamEmulation::endOfResponse(Codes codes) {
  // Set before any outcome is chosen, so it is recorded for failures too.
  endedWith_ = codes;
  const bool adapter = codes == Codes::Adapter;
  if (reads_.empty()) {
    // Its reader came while the body was arriving and has been served: nothing is missing.
    if (readFromResponse_) return std::monostate{};
    return SorvNetworkError::sdk(
        adapter ? kErrNoReadPending : kErrPxrNoReadPending,
        SorvFormat("status error. rspDatalen=%d, but rspReadArray=nil", static_cast<int>(buffer_.size())));
  }
  const auto [tag, length] = reads_.front();
  // On this failure the read stays at the front of the queue and the bytes stay buffered.
  if (buffer_.size() < length) {
    return SorvNetworkError::sdk(adapter ? kErrShortBody : kErrPxrShortBody,
                                 SorvFormat("Do not have enough data, datalen=%d, readLen=%d",
                                            static_cast<int>(buffer_.size()), static_cast<int>(length)));
  }
  reads_.erase(reads_.begin());
  return Read{tag, take(length)};
}

}  // namespace sorvel
