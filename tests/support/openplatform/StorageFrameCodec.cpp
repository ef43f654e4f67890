/*
 * Plays the storage server's end of the upload exchange: it checks and splits a received frame,
 * and builds the replies. Parsing runs through a bounds-checked cursor whose failure flag stays
 * set, so several fields can be read before one check.
 */
#include "tests/support/openplatform/StorageFrameCodec.h"

namespace kuile::test::storage {
namespace {

// Keeps a reference to the bytes, which must outlive it. A read that does not fit clears ok,
// returns zero or an empty vector and leaves `at` where it was.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  bool ok = true;
  uint32_t u(size_t n) {
    if (b.size() - at < n || at > b.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    at += n;
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    if (b.size() - at < n) {
      ok = false;
      return {};
    }
    std::vector<uint8_t> out(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    at += n;
    return out;
  }
};

void be(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::optional<UploadFrame> readUploadFrame(const std::vector<uint8_t>& body, std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<UploadFrame> {
    if (why) *why = reason;
    return std::nullopt;
  };
  Reader r{body};
  if (r.u(4) != kMagic) return fail("magic");
  UploadFrame f;
  f.code = r.u(4);
  f.reserved = r.u(4);
  const uint32_t rest = r.u(4);
  // A body under 16 bytes has already cleared ok, so the subtraction is not reached and cannot
  // wrap.
  if (!r.ok || rest != body.size() - 16) return fail("body length");
  f.checkKey = r.bytes(r.u(2));
  f.digest = r.bytes(r.u(2));
  f.fileSize = r.u(4);
  f.offset = r.u(4);
  const uint32_t n = r.u(4);
  f.chunk = r.bytes(n);
  // Requires the fields to end exactly at the body's end, so trailing bytes are refused as well as
  // short ones.
  if (!r.ok || r.at != body.size()) return fail("field lengths");
  // Added in 64 bits because offset 0xFFFFFFFF plus a 1-byte chunk would wrap to 0 in 32 and pass.
  if (uint64_t{f.offset} + n > f.fileSize) return fail("chunk past the file");
  return f;
}

std::vector<uint8_t> uploadReply(uint8_t state, std::optional<uint32_t> nextOffset, uint32_t code) {
  std::vector<uint8_t> body{state};
  // The offset is written whenever given, whatever the state: the length field is then 5 and the
  // reply 21 bytes, otherwise 1 and 17.
  if (nextOffset) be(body, *nextOffset);
  std::vector<uint8_t> out;
  be(out, kMagic);
  be(out, code);
  be(out, 0);
  be(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> errorHead(uint32_t code) {
  std::vector<uint8_t> out;
  be(out, kMagic);
  be(out, code);
  be(out, 0);
  be(out, 0);
  return out;
}

}  // namespace kuile::test::storage
