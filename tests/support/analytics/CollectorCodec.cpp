/*
 * Undoes an analytics upload from the outside in: the body is deciphered with RC4, inflated when
 * the encoding names gzip, then parsed as a JSON array. Breaches of the format are collected as
 * messages in the result. One that leaves nothing to decode ends the work early, while a wrong
 * length or a missed size limit is noted and decoding goes on.
 */
#include "tests/support/analytics/CollectorCodec.h"

#include <zlib.h>

#include <array>
#include <utility>

namespace kuile::test {

std::vector<uint8_t> rc4(std::span<const uint8_t> data, std::string_view key) {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  // An empty key gives the bytes back unchanged; going on would divide by zero in i % key.size().
  if (key.empty()) return {data.begin(), data.end()};
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + static_cast<uint8_t>(key[i % key.size()]));
    std::swap(s[i], s[j]);
  }
  std::vector<uint8_t> out(data.begin(), data.end());
  // Both indices are uint8_t, so they wrap from 255 to 0 and stay inside the 256-entry table.
  uint8_t a = 0, b = 0;
  for (auto& byte : out) {
    a = static_cast<uint8_t>(a + 1);
    b = static_cast<uint8_t>(b + s[a]);
    std::swap(s[a], s[b]);
    byte ^= s[static_cast<uint8_t>(s[a] + s[b])];
  }
  return out;
}

std::string rc4Text(std::string_view data, std::string_view key) {
  auto out = rc4({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, key);
  return {out.begin(), out.end()};
}

std::optional<std::string> gunzipStream(std::span<const uint8_t> data) {
  z_stream zs{};
  // 16 + 15 makes zlib accept only a gzip wrapper, with a window of up to 32 KB.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // A truncated stream ends here: with no input left inflate makes no progress, and rc stays
    // Z_BUF_ERROR, which gives nullopt below. Without this break the next line would reset rc and
    // the loop would not end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

DecodedUpload decodeUpload(std::string_view body, std::string_view contentEncoding, std::string_view key) {
  DecodedUpload d;
  const std::vector<uint8_t> plain = rc4({reinterpret_cast<const uint8_t*>(body.data()), body.size()}, key);
  if (contentEncoding == "rc4,gzip") {
    d.compressed = true;
    if (plain.size() < 4) {
      d.problems.push_back("gzip body shorter than its length prefix");
      return d;
    }
    // Most significant byte first: 00 00 01 2C announces 300 bytes of text.
    const uint32_t announced =
        (uint32_t{plain[0]} << 24) | (uint32_t{plain[1]} << 16) | (uint32_t{plain[2]} << 8) | plain[3];
    d.lengthPrefix = announced;
    auto text = gunzipStream(std::span<const uint8_t>(plain).subspan(4));
    if (!text) {
      d.problems.push_back("body is no gzip stream");
      return d;
    }
    if (text->size() != announced) d.problems.push_back("length prefix differs from the text");
    // The two branches share one limit: 255 bytes must arrive as plain rc4, 256 must arrive
    // compressed.
    if (text->size() < 256) d.problems.push_back("text under 256 bytes was compressed");
    d.batchText = std::move(*text);
  } else if (contentEncoding == "rc4") {
    d.batchText.assign(plain.begin(), plain.end());
    if (d.batchText.size() >= 256) d.problems.push_back("text of 256 bytes or more was not compressed");
  } else {
    d.problems.push_back("unexpected Content-Encoding: " + std::string(contentEncoding));
    return d;
  }
  auto parsed = platform::Json::tryParse(d.batchText);
  if (!parsed || !parsed->isArray()) {
    d.problems.push_back("batch is no JSON array");
    return d;
  }
  for (const auto& e : *parsed->asArray()) {
    if (!e.isObject()) d.problems.push_back("batch element is no object");
  }
  d.events = std::move(*parsed);
  return d;
}

}  // namespace kuile::test
