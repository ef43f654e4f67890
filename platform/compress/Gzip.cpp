/*
 * Runs zlib over a whole input held in memory, collecting the output in a local buffer. Both
 * functions place each round's output at total_out, because a resize may have moved the buffer.
 * The buffer is moved to the caller only after Z_STREAM_END, so a failure leaves `out` as it was.
 */
#include "platform/compress/Gzip.h"

#include <zlib.h>

#include <algorithm>

namespace platform {

bool gzipCompress(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (in.empty()) return false;
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  constexpr size_t kStep = 8192;
  std::vector<uint8_t> buffer(std::max(kStep, deflateBound(&zs, static_cast<uLong>(in.size())) + 64));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    // deflateBound normally makes one round enough; otherwise deflate returns Z_OK and the loop
    // adds 8192 bytes.
    if (zs.total_out >= buffer.size()) buffer.resize(buffer.size() + kStep);
    zs.next_out = buffer.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(buffer.size() - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
  }
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  buffer.resize(produced);
  out = std::move(buffer);
  return true;
}

GunzipResult gunzipBounded(std::span<const uint8_t> in, std::size_t cap, std::vector<uint8_t>& out) {
  if (in.empty()) return {GunzipStatus::Empty, 0};
  z_stream zs{};
  if (inflateInit2(&zs, 47) != Z_OK) return {GunzipStatus::InitFailed, 0};
  // Grows geometrically, so highly compressed input costs no quadratic copying, and never past
  // the cap.
  std::vector<uint8_t> buffer(std::min(cap, std::max<size_t>(in.size() + in.size() / 2, 1024)));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  bool overCap = false;
  while (rc == Z_OK) {
    // Full but not at the stream's end. With 100 bytes in and a cap of 3000 the buffer goes 1024,
    // 2048, 3000, and then the result is OverCap.
    if (zs.total_out >= buffer.size()) {
      if (buffer.size() >= cap) {
        overCap = true;
        break;
      }
      buffer.resize(std::min(cap, buffer.size() * 2));
    }
    zs.next_out = buffer.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(buffer.size() - zs.total_out);
    rc = inflate(&zs, Z_SYNC_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;  // input ended before the stream did
    // Here the output space ran out, not the input: back to Z_OK, so the loop grows the buffer and
    // goes on.
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const size_t produced = zs.total_out;
  if (inflateEnd(&zs) != Z_OK) return {GunzipStatus::EndFailed, 0};
  if (overCap) return {GunzipStatus::OverCap, Z_MEM_ERROR};
  if (rc != Z_STREAM_END) return {GunzipStatus::Damaged, rc};
  buffer.resize(produced);
  out = std::move(buffer);
  return {GunzipStatus::Ok, Z_STREAM_END};
}

}  // namespace platform
