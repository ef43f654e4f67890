/*
 * Turns upload chunks into big-endian frames, reads the storage server's replies, and works out
 * what an upload does next. UploadPlan holds the only lasting state: the current offset and length
 * and the count of round trips. For each chunk, buildUploadFrame packs the bytes at that offset,
 * parseStorageReply classifies the answer, and UploadPlan::onReply turns it into another send,
 * success or failure.
 */
#include "openplatform/DravoStorageFrame.h"

#include <algorithm>

namespace openplatform::dravo {
namespace {

void put32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// Does no bounds check: the caller must know that at + 4 bytes are there.
uint32_t get32(std::span<const uint8_t> in, std::size_t at) {
  return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
}
constexpr uint64_t kMax32 = 0xFFFFFFFFull;

}  // namespace

std::optional<Bytes> Vkp_NSDataFromHex16String(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    digits.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  // Counted after the spaces are gone, so "A B" is one byte, 0xAB, while "AB C" is refused. Empty
  // text gives an empty result, not nullopt.
  if (digits.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<Bytes> buildUploadFrame(std::span<const uint8_t> checkKey, std::span<const uint8_t> digest,
                                      uint64_t fileSize, uint64_t offset, std::span<const uint8_t> chunk) {
  // The chunk limit keeps the body length field, chunk plus 340, from wrapping in 32 bits. It is
  // tested before the sum, so offset + chunk.size() cannot overflow either.
  if (digest.size() != kDigestSize || fileSize > kMax32 || offset > kMax32 || chunk.size() > kMax32 - 340 ||
      offset + chunk.size() > fileSize)
    return std::nullopt;
  Bytes out;
  out.reserve(kFrameOverhead + chunk.size());
  put32(out, kMagic);
  put32(out, 1000);
  put32(out, 0);
  // The body length counts all that follows the 16-byte head: 2 + 304 for the key, 2 + 20 for the
  // digest and three 4-byte fields make 340. A full chunk gives 524288 + 340 = 524628.
  put32(out, static_cast<uint32_t>(chunk.size() + 340));
  put16(out, static_cast<uint16_t>(kCheckKeySize));
  // The key field has a fixed width, so the digest's length field sits at byte 322 whatever the
  // key's real length.
  const std::size_t keyLen = std::min(checkKey.size(), kCheckKeySize);
  out.insert(out.end(), checkKey.begin(), checkKey.begin() + static_cast<std::ptrdiff_t>(keyLen));
  out.insert(out.end(), kCheckKeySize - keyLen, 0);
  put16(out, static_cast<uint16_t>(kDigestSize));
  out.insert(out.end(), digest.begin(), digest.end());
  put32(out, static_cast<uint32_t>(fileSize));
  put32(out, static_cast<uint32_t>(offset));
  put32(out, static_cast<uint32_t>(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

StorageReply parseStorageReply(std::span<const uint8_t> reply) {
  StorageReply r;
  if (reply.size() < kHeadSize || get32(reply, 0) != kMagic) return r;
  // A non-zero code is reported before the body is looked at, so an error reply may be a bare
  // head.
  const uint32_t code = get32(reply, 4);
  if (code != 0) {
    r.kind = StorageReply::Kind::ServerError;
    r.returnCode = code;
    return r;
  }
  const uint64_t declared = get32(reply, 12);
  if (declared > reply.size() - kHeadSize) return r;  // the body runs past what arrived
  const auto body = reply.subspan(kHeadSize, static_cast<std::size_t>(declared));
  if (body.empty()) return r;
  switch (body[0]) {
    case 0:
      // The state byte is followed by a four-byte offset; a shorter body stays Unreadable.
      if (body.size() < 5) return r;
      r.kind = StorageReply::Kind::SendOffset;
      r.nextOffset = get32(body, 1);
      return r;
    case 1: r.kind = StorageReply::Kind::Complete; return r;
    case 2: r.kind = StorageReply::Kind::Resend; return r;
    default: r.kind = StorageReply::Kind::UnknownState; return r;
  }
}

std::optional<uint32_t> downloadErrorCode(std::span<const uint8_t> reply) {
  if (reply.size() != kHeadSize) return std::nullopt;
  return get32(reply, 4);
}

std::optional<UploadPlan> UploadPlan::forFile(uint64_t fileSize) {
  if (fileSize == 0 || fileSize > kMax32) return std::nullopt;
  UploadPlan p;
  p.fileSize_ = fileSize;
  p.setChunk(0);
  // Rounds up: 1,200,000 bytes make 3 chunks, hence a cap of 2 * 3 + 8 = 14 round trips.
  const std::size_t chunks = static_cast<std::size_t>((fileSize + kChunkSize - 1) / kChunkSize);
  p.maxRoundTrips_ = 2 * chunks + 8;
  return p;
}

void UploadPlan::setChunk(uint32_t offset) {
  offset_ = offset;
  // The offset must be below the file size or the subtraction wraps. For 1,200,000 bytes, offset
  // 1,048,576 leaves a last chunk of 151,424.
  length_ = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, fileSize_ - offset));
}

UploadPlan::Step UploadPlan::onReply(const StorageReply& reply) {
  Step s;
  switch (reply.kind) {
    case StorageReply::Kind::Complete: s.next = Next::Succeeded; return s;
    case StorageReply::Kind::ServerError:
      s.errorCode = 1;
      s.serverCode = reply.returnCode;
      return s;
    case StorageReply::Kind::SendOffset:
      // An offset at or past the end leaves the step as Failed, which becomes code 7 below. The
      // server may otherwise move backwards or to an offset that is not a multiple of the chunk
      // size.
      if (reply.nextOffset >= fileSize_) break;
      setChunk(reply.nextOffset);
      s.next = Next::SendChunk;
      break;
    case StorageReply::Kind::Resend:
      setChunk(offset_);
      s.next = Next::SendChunk;
      break;
    default: break;
  }
  // The counter starts at 1 for the first chunk and rises only when another send is due. With a
  // cap of 14, thirteen further sends pass and the next one fails.
  if (s.next != Next::SendChunk || ++roundTrips_ > maxRoundTrips_) {
    s.next = Next::Failed;
    s.errorCode = 7;
  }
  return s;
}

}  // namespace openplatform::dravo
