#pragma once
// The byte stream the login protocol expects, made from HTTP exchanges: each packet goes out as
// one POST and its response body is handed out in the lengths the caller reads. This is the
// bookkeeping alone (response buffer, pending reads, serving the first read when a response ends,
// the size cap); it does no I/O and logs nothing, so every rule is tested without a socket. The
// HTTP channel (SorvHttpChannel) drives it for the adapter's own exchanges and for PxrConnect.
//
// Rules:
// - A new exchange (a packet written, a response head, a channel's connect) empties the buffer:
//   what is left of an earlier response never answers a later packet.
// - A read is served at once when the buffer holds enough, else it waits in order.
// - When a response ends, only the first waiting read is served; the caller's later reads are then
//   served from the rest at once. No read waiting: -375 (-479 for the channel). Too few bytes for
//   it: -390 (-495).
// - A response the caller has already read from (its body arrived before the end, and a read was
//   served from it at once) has found its reader: its end with no read waiting is no failure, and
//   what is left stays for the caller's later reads.
// - Nothing more comes for a response that has ended: a read that then finds too few bytes left
//   fails as a too-short body does (the driver asks endOfResponse again, with endedWith's codes).
// - The buffer holds at most kMaxResponseBytes (the protocol's longest frame).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "login/transport/SorvNetworkError.h"

namespace sorvel {

class HttpStreamEmulation {
 public:
  static constexpr int kErrNoReadPending = -375;
  static constexpr int kErrShortBody = -390;
  static constexpr int kErrPxrNoReadPending = -479;
  static constexpr int kErrPxrShortBody = -495;
  static constexpr std::size_t kMaxResponseBytes = 0xFFFF;

  // Which error codes a failed end of response gets.
  enum class Codes { Adapter, Channel };

  struct Read {
    int32_t tag = 0;
    std::vector<uint8_t> data;
    bool operator==(const Read&) const = default;
  };
  // What the end of a response gives: the first waiting read, served, or the exchange's failure;
  // nothing (monostate) when the caller has already read from this response.
  using Served = std::variant<std::monostate, Read, SorvNetworkError>;

  // A new exchange begins: the buffer is emptied (waiting reads stay).
  void beginExchange() {
    buffer_.clear();
    readFromResponse_ = false;
    endedWith_.reset();
  }
  // The connection ends: waiting reads are dropped (the buffer stays for inspection).
  void dropReads() { reads_.clear(); }

  // Served at once when the buffer holds `length` bytes, else queued (nullopt).
  std::optional<Read> read(uint32_t length, int32_t tag);
  // Body bytes of the current response; the size-cap failure when they would not fit (the buffer
  // is left as it was).
  std::optional<SorvNetworkError> append(std::span<const uint8_t> bytes);
  // The response has ended.
  Served endOfResponse(Codes codes);

  std::size_t bufferedBytes() const { return buffer_.size(); }
  std::size_t pendingReads() const { return reads_.size(); }
  // A read has taken bytes of the current response.
  bool readFromResponse() const { return readFromResponse_; }
  // The current response has ended, and with which codes; none while it may still bring bytes.
  std::optional<Codes> endedWith() const { return endedWith_; }

 private:
  std::vector<uint8_t> take(std::size_t length);

  std::vector<uint8_t> buffer_;
  std::vector<std::pair<int32_t, uint32_t>> reads_;  // (tag, length), in the order asked
  bool readFromResponse_ = false;                    // a read took bytes of the current response
  std::optional<Codes> endedWith_;                   // set by endOfResponse until the next exchange
};

}  // namespace sorvel
