#pragma once
// The cloud-storage server's binary exchange: the upload frame a chunk travels in, the server's
// reply frame, and the chunk plan an upload follows. All integers are big-endian; sizes and offsets
// are 32 bits on the wire, so files of 4 GiB and more are refused up front.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "openplatform/net/RequestParams.h"

namespace openplatform::dravo {

inline constexpr uint32_t kMagic = 0xABCD9876;
inline constexpr uint32_t kChunkSize = 524288;
inline constexpr std::size_t kCheckKeySize = 304;
inline constexpr std::size_t kDigestSize = 20;
inline constexpr std::size_t kHeadSize = 16;
inline constexpr std::size_t kFrameOverhead = kHeadSize + 340;

// Hexadecimal text to bytes: upper-cased, spaces removed; an odd length or any character other
// than 0-9 and A-F gives nullopt.
std::optional<Bytes> Vkp_NSDataFromHex16String(std::string_view text);

// One chunk's frame: the check key cut to 304 bytes or zero-filled, the 20-byte digest, the file
// size, the chunk's offset and the chunk. Nullopt when the digest is not 20 bytes or the sizes do
// not fit the frame's 32-bit fields.
std::optional<Bytes> buildUploadFrame(std::span<const uint8_t> checkKey, std::span<const uint8_t> digest,
                                      uint64_t fileSize, uint64_t offset, std::span<const uint8_t> chunk);

// What the server said about the last chunk.
struct StorageReply {
  enum class Kind { Unreadable, ServerError, SendOffset, Complete, Resend, UnknownState } kind = Kind::Unreadable;
  uint32_t returnCode = 0;  // ServerError
  uint32_t nextOffset = 0;  // SendOffset
};
// Reads only within `reply` and within the body length the head declares.
StorageReply parseStorageReply(std::span<const uint8_t> reply);

// The return code of a 16-byte download error reply (the head alone).
std::optional<uint32_t> downloadErrorCode(std::span<const uint8_t> reply);

// The chunks of one upload as the server drives them. Round trips are capped (two per chunk plus a
// few resends) so a server cannot keep the client sending for ever.
class UploadPlan {
 public:
  // Nullopt for an empty file or one of 4 GiB or more.
  static std::optional<UploadPlan> forFile(uint64_t fileSize);

  uint32_t offset() const { return offset_; }
  uint32_t length() const { return length_; }
  uint64_t fileSize() const { return fileSize_; }

  enum class Next { SendChunk, Succeeded, Failed };
  struct Step {
    Next next = Next::Failed;
    int32_t errorCode = 0;               // Failed: 7 unreadable/impossible, 1 server error
    std::optional<uint32_t> serverCode;  // Failed with 1: the server's return code
  };
  // Moves the plan on after a reply; SendChunk means the (new or same) chunk goes out again.
  Step onReply(const StorageReply& reply);
  std::size_t roundTrips() const { return roundTrips_; }
  std::size_t maxRoundTrips() const { return maxRoundTrips_; }

 private:
  void setChunk(uint32_t offset);
  uint64_t fileSize_ = 0;
  uint32_t offset_ = 0, length_ = 0;
  std::size_t roundTrips_ = 1;  // the first chunk
  std::size_t maxRoundTrips_ = 0;
};

}  // namespace openplatform::dravo
