// Drives the HTTP stream emulation with a script of exchange events read from the input, and
// checks it against a plain model: reads are answered with the body's bytes in order and with the
// lengths asked, the buffer never passes its cap, and every end of a response gives either the
// first waiting read or a failure.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "login/core/SorvLog.h"
#include "login/sdk/HttpStreamEmulation.h"

using sorvel::HttpStreamEmulation;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sorvel::sorvel_innerlog_ctl = 0;
  sorvel::sorvel_login_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpStreamEmulation e;
  std::deque<uint8_t> model;  // the buffer as it must be
  std::deque<std::pair<int32_t, uint32_t>> reads;
  uint8_t next = 0;
  auto check = [&](const HttpStreamEmulation::Read& r, int32_t tag, uint32_t length) {
    if (r.tag != tag || r.data.size() != length || model.size() < length) __builtin_trap();
    for (uint32_t i = 0; i < length; ++i) {
      if (r.data[i] != model.front()) __builtin_trap();
      model.pop_front();
    }
  };
  size_t i = 0;
  auto byte = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = byte();
    switch (op % 6) {
      case 0:
        e.beginExchange();
        model.clear();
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
        } else {
          if (model.size() >= length) __builtin_trap();
          reads.emplace_back(tag, length);
        }
        break;
      }
      case 3: {  // body bytes, sometimes enough to reach the cap
        const size_t n = (op & 0x80) ? 0x100u * byte() : byte();
        std::vector<uint8_t> body(n);
        for (auto& b : body) b = next++;
        const bool fits = model.size() + n <= HttpStreamEmulation::kMaxResponseBytes;
        if (e.append(body).has_value() == fits) __builtin_trap();
        if (fits) model.insert(model.end(), body.begin(), body.end());
        break;
      }
      default: {
        auto served = e.endOfResponse(op % 6 == 4 ? HttpStreamEmulation::Codes::Adapter : HttpStreamEmulation::Codes::Channel);
        if (auto* r = std::get_if<HttpStreamEmulation::Read>(&served)) {
          if (reads.empty()) __builtin_trap();
          check(*r, reads.front().first, reads.front().second);
          reads.pop_front();
        } else if (!reads.empty() && model.size() >= reads.front().second) {
          __builtin_trap();
        }
        break;
      }
    }
    if (e.bufferedBytes() != model.size() || e.pendingReads() != reads.size()) __builtin_trap();
    if (e.bufferedBytes() > HttpStreamEmulation::kMaxResponseBytes) __builtin_trap();
  }
  return 0;
}
