#pragma once
// The analytics collector's side of the upload format, written from the wire format alone (it
// shares no code with analytics/): RC4 over the body, a 4-byte big-endian length before a gzip
// stream when "gzip" is announced, and a JSON array of event objects inside.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"

namespace kuile::test {

// The published RC4 stream cipher, straight from its definition (key scheduling, then one
// key-stream byte XORed onto each data byte). Enciphers and deciphers.
std::vector<uint8_t> rc4(std::span<const uint8_t> data, std::string_view key);
std::string rc4Text(std::string_view data, std::string_view key);

// Inflates a whole gzip stream; nullopt when it is damaged or truncated.
std::optional<std::string> gunzipStream(std::span<const uint8_t> data);

struct DecodedUpload {
  bool compressed = false;
  std::optional<uint32_t> lengthPrefix;  // the 4-byte length before a gzip stream
  std::string batchText;                 // the JSON array as sent
  platform::Json events;                 // the parsed array
  std::vector<std::string> problems;     // empty when the upload follows the format
};

// Deciphers and unpacks one upload body announced with `contentEncoding`.
DecodedUpload decodeUpload(std::string_view body, std::string_view contentEncoding, std::string_view key);

}  // namespace kuile::test
