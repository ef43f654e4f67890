#pragma once
// gzip compression and bounded decompression on zlib, shared by the analytics upload and the push
// client's HTTP bodies. Callers keep their own log lines; these functions log nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// A gzip stream (window bits 31) of `in`; false for empty input or a zlib failure.
bool gzipCompress(std::span<const uint8_t> in, std::vector<uint8_t>& out);

enum class GunzipStatus {
  Ok,
  Empty,       // nothing to decompress
  InitFailed,  // zlib could not start
  EndFailed,   // zlib could not finish cleanly
  Damaged,     // damaged or truncated stream (zlibCode holds zlib's status)
  OverCap,     // the output would pass the cap
};

struct GunzipResult {
  GunzipStatus status = GunzipStatus::Empty;
  int zlibCode = 0;
  bool ok() const { return status == GunzipStatus::Ok; }
};

// Decompresses a zlib or gzip stream (window bits 47) into `out`, never producing more than `cap`
// bytes, so a small hostile stream cannot take all memory. `out` is only set on success.
GunzipResult gunzipBounded(std::span<const uint8_t> in, std::size_t cap, std::vector<uint8_t>& out);

}  // namespace platform
