#pragma once
// The cloud-storage server's side of the binary exchange, written from the wire format: reading an
// upload frame and writing the server's replies. All integers are big-endian.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kuile::test::storage {

inline constexpr uint32_t kMagic = 0xABCD9876;

struct UploadFrame {
  uint32_t code = 0;              // the word after the magic (1000)
  uint32_t reserved = 0;          // the next word (0)
  std::vector<uint8_t> checkKey;  // as sent (its declared length)
  std::vector<uint8_t> digest;
  uint32_t fileSize = 0, offset = 0;
  std::vector<uint8_t> chunk;
};

// Nullopt, with a reason, for a frame whose magic, lengths or sizes do not add up.
std::optional<UploadFrame> readUploadFrame(const std::vector<uint8_t>& body, std::string* why = nullptr);

// The 16-byte head (magic, return code, 0, body length) and a body: the state byte and, for state
// 0, the next offset.
std::vector<uint8_t> uploadReply(uint8_t state, std::optional<uint32_t> nextOffset = std::nullopt, uint32_t code = 0);
// The head alone with a return code: the download's error reply.
std::vector<uint8_t> errorHead(uint32_t code);

}  // namespace kuile::test::storage
