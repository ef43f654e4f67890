/*
 * Turns a PasteboardContent into bytes and back, and derives the file name it is stored under. The
 * decoder gives up on the first bad length, count or flag, so a caller gets a whole content or
 * none. The encoder, the size function and the decoder each spell out the same field order and
 * widths, so a layout change must touch all three.
 */
#include "platform/pasteboard/PasteboardFile.h"

#include <openssl/evp.h>

#include "platform/fs/ByteReader.h"
#include "platform/text/Hex.h"

namespace platform {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'P', 'B', '1'};
constexpr size_t kMaxEncodedName = 200;  // well inside NAME_MAX with prefix and suffix

}  // namespace

std::vector<uint8_t> encodePasteboardFile(const PasteboardContent& c) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(c.persistent ? 1 : 0);
  putBigEndian(out, c.ownerPid, 4);
  putBigEndian(out, c.ownerStartTime, 8);
  // The 2-byte length and count fields have room for the limits of 1024 bytes and 64 types.
  // Nothing is checked here; the decoder rejects content beyond those limits.
  putBigEndian(out, c.name.size(), 2);
  out.insert(out.end(), c.name.begin(), c.name.end());
  putBigEndian(out, c.items.size(), 2);
  for (const auto& [type, data] : c.items) {
    putBigEndian(out, type.size(), 2);
    out.insert(out.end(), type.begin(), type.end());
    putBigEndian(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

size_t encodedPasteboardFileSize(const PasteboardContent& c) {
  // The fixed fields take 21 bytes. A 5-byte name with one 10-byte type holding 100 bytes gives 21
  // + 5 + 2 + 10 + 4 + 100 = 142.
  size_t n = 4 + 1 + 4 + 8 + 2 + c.name.size() + 2;
  for (const auto& [type, data] : c.items) n += 2 + type.size() + 4 + data.size();
  return n;
}

std::optional<PasteboardContent> decodePasteboardFile(std::span<const uint8_t> bytes) {
  using L = PasteboardFileLimits;
  if (bytes.size() > L::kMaxFileBytes) return std::nullopt;
  ByteReader r(bytes);
  if (!r.expect(kMagic)) return std::nullopt;
  PasteboardContent c;
  uint64_t flags = 0, pid = 0, count = 0;
  // Only bit 0 is defined, so a file with any other bit set is refused whole.
  if (!r.bigEndian(1, &flags) || flags > 1) return std::nullopt;
  c.persistent = flags & 1;
  if (!r.bigEndian(4, &pid) || !r.bigEndian(8, &c.ownerStartTime)) return std::nullopt;
  c.ownerPid = static_cast<uint32_t>(pid);
  if (!r.lengthPrefixed(2, L::kMaxNameBytes, &c.name) || c.name.empty()) return std::nullopt;
  if (!r.bigEndian(2, &count) || count > L::kMaxTypes) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    std::string type;
    std::span<const uint8_t> data;
    if (!r.lengthPrefixed(2, L::kMaxTypeBytes, &type) || type.empty()) return std::nullopt;
    if (!r.lengthPrefixed(4, L::kMaxFileBytes, &data)) return std::nullopt;
    for (const auto& item : c.items) {
      if (item.first == type) return std::nullopt;  // a type twice: not a file we wrote
    }
    c.items.emplace_back(std::move(type), std::vector<uint8_t>(data.begin(), data.end()));
  }
  // Bytes left over after the last type also make the file invalid.
  if (!r.atEnd()) return std::nullopt;
  return c;
}

std::string pasteboardFileName(std::string_view name) {
  std::string enc = "n-";
  for (unsigned char ch : name) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                       ch == '.' || ch == '-';
    if (plain) {
      enc.push_back(static_cast<char>(ch));
    } else {
      enc.push_back('%');
      appendHex(enc, ch);
    }
    // Stops once the limit is passed, since the hash is then used anyway. Within it, "a b" becomes
    // "n-a%20b.pb".
    if (enc.size() > kMaxEncodedName) break;
  }
  if (enc.size() <= kMaxEncodedName) return enc + ".pb";

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  return "h-" + hexString(std::span<const uint8_t>(digest, len)) + ".pb";
}

}  // namespace platform
