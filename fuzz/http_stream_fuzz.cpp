// Drives the HTTP stream emulation with a script of exchange events read from the input, and
// checks it against a plain model: reads are answered with the body's bytes in order and with the
// lengths asked, the buffer never passes its cap, every end of a response gives either the first
// waiting read, a failure, or nothing when a read has already taken bytes of that response, and a
// response counts as ended from its end until the next exchange.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "login/core/SorvLog.h"
#include "login/transport/HttpStreamEmulation.h"

using sorvel::HttpStreamEmulation;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sorvel::sorvel_innerlog_ctl = 0;
  sorvel::sorvel_login_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpStreamEmulation e;
  // Body bytes count up (mod 256) and the buffer is only emptied or eaten from the front, so the
  // buffer as it must be is its first byte and its length.
  uint8_t front = 0;
  size_t buffered = 0;
  std::deque<std::pair<int32_t, uint32_t>> reads;
  bool taken = false;  // a read took bytes of the current response
  bool ended = false;  // the current response has ended
  uint8_t next = 0;
  auto check = [&](const HttpStreamEmulation::Read& r, int32_t tag, uint32_t length) {
    if (r.tag != tag || r.data.size() != length || buffered < length) __builtin_trap();
    for (uint32_t i = 0; i < length; ++i) {
      if (r.data[i] != static_cast<uint8_t>(front + i)) __builtin_trap();
    }
    front = static_cast<uint8_t>(front + length);
    buffered -= length;
  };
  size_t i = 0;
  auto byte = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = byte();
    switch (op % 6) {
      case 0:
        e.beginExchange();
        front = next;
        buffered = 0;
        taken = false;
        ended = false;
        break;
      case 1:
        e.dropReads();
        reads.clear();
        break;
      case 2: {  // a read of up to 64 KiB
        const uint32_t length = static_cast<uint32_t>(byte()) << 8 | byte();
        const auto tag = static_cast<int32_t>(op);
        auto r = e.read(length, tag);
        if (r) {
          check(*r, tag, length);
          if (length > 0) taken = true;
        } else {
          if (buffered >= length) __builtin_trap();
          reads.emplace_back(tag, length);
        }
        break;
      }
      case 3: {                                                  // body bytes, sometimes enough to reach the cap
        const size_t n = (op & 0x80) ? 0x40u * byte() : byte();  // four large ones reach the cap
        std::vector<uint8_t> body(n);
        for (size_t k = 0; k < n; ++k) body[k] = static_cast<uint8_t>(next + k);
        const bool fits = buffered + n <= HttpStreamEmulation::kMaxResponseBytes;
        if (e.append(body).has_value() == fits) __builtin_trap();
        if (fits) {
          if (buffered == 0) front = next;
          buffered += n;
          next = static_cast<uint8_t>(next + n);
        }
        break;
      }
      default: {
        ended = true;
        auto served =
            e.endOfResponse(op % 6 == 4 ? HttpStreamEmulation::Codes::Adapter : HttpStreamEmulation::Codes::Channel);
        if (auto* r = std::get_if<HttpStreamEmulation::Read>(&served)) {
          if (reads.empty()) __builtin_trap();
          check(*r, reads.front().first, reads.front().second);
          reads.pop_front();
        } else if (std::holds_alternative<std::monostate>(served)) {
          if (!reads.empty() || !taken) __builtin_trap();
        } else if (reads.empty() && taken) {
          __builtin_trap();
        } else if (!reads.empty() && buffered >= reads.front().second) {
          __builtin_trap();
        }
        break;
      }
    }
    if (e.bufferedBytes() != buffered || e.pendingReads() != reads.size()) __builtin_trap();
    if (e.endedWith().has_value() != ended) __builtin_trap();
    if (e.bufferedBytes() > HttpStreamEmulation::kMaxResponseBytes) __builtin_trap();
  }
  return 0;
}
