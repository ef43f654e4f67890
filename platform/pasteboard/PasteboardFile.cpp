#include "platform/pasteboard/PasteboardFile.h"

#include <openssl/evp.h>

#include <cstring>

namespace platform {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'P', 'B', '1'};
constexpr size_t kMaxEncodedName = 200;  // well inside NAME_MAX with prefix and suffix

void putBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A view that knows its end: every take advances only on success.
struct Reader {
  std::span<const uint8_t> rest;
  bool take(size_t n, std::span<const uint8_t>* out) {
    if (n > rest.size()) return false;
    *out = rest.first(n);
    rest = rest.subspan(n);
    return true;
  }
  bool uint(int bytes, uint64_t* v) {
    std::span<const uint8_t> s;
    if (!take(static_cast<size_t>(bytes), &s)) return false;
    *v = 0;
    for (uint8_t b : s) *v = (*v << 8) | b;
    return true;
  }
  bool text(int lenBytes, size_t max, std::string* out) {
    uint64_t n = 0;
    std::span<const uint8_t> s;
    if (!uint(lenBytes, &n) || n > max || !take(static_cast<size_t>(n), &s)) return false;
    out->assign(s.begin(), s.end());
    return true;
  }
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::vector<uint8_t> encodePasteboardFile(const PasteboardContent& c) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(c.persistent ? 1 : 0);
  putBE(out, c.ownerPid, 4);
  putBE(out, c.ownerStartTime, 8);
  putBE(out, c.name.size(), 2);
  out.insert(out.end(), c.name.begin(), c.name.end());
  putBE(out, c.items.size(), 2);
  for (const auto& [type, data] : c.items) {
    putBE(out, type.size(), 2);
    out.insert(out.end(), type.begin(), type.end());
    putBE(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

size_t encodedPasteboardFileSize(const PasteboardContent& c) {
  size_t n = 4 + 1 + 4 + 8 + 2 + c.name.size() + 2;
  for (const auto& [type, data] : c.items) n += 2 + type.size() + 4 + data.size();
  return n;
}

std::optional<PasteboardContent> decodePasteboardFile(std::span<const uint8_t> bytes) {
  using L = PasteboardFileLimits;
  if (bytes.size() > L::kMaxFileBytes) return std::nullopt;
  Reader r{bytes};
  std::span<const uint8_t> magic;
  if (!r.take(4, &magic) || std::memcmp(magic.data(), kMagic, 4) != 0) return std::nullopt;
  PasteboardContent c;
  uint64_t flags = 0, pid = 0, count = 0;
  if (!r.uint(1, &flags) || flags > 1) return std::nullopt;
  c.persistent = flags & 1;
  if (!r.uint(4, &pid) || !r.uint(8, &c.ownerStartTime)) return std::nullopt;
  c.ownerPid = static_cast<uint32_t>(pid);
  if (!r.text(2, L::kMaxNameBytes, &c.name) || c.name.empty()) return std::nullopt;
  if (!r.uint(2, &count) || count > L::kMaxTypes) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    std::string type;
    uint64_t len = 0;
    std::span<const uint8_t> data;
    if (!r.text(2, L::kMaxTypeBytes, &type) || type.empty()) return std::nullopt;
    if (!r.uint(4, &len) || !r.take(static_cast<size_t>(len), &data)) return std::nullopt;
    for (const auto& item : c.items) {
      if (item.first == type) return std::nullopt;  // a type twice: not a file we wrote
    }
    c.items.emplace_back(std::move(type), std::vector<uint8_t>(data.begin(), data.end()));
  }
  if (!r.rest.empty()) return std::nullopt;
  return c;
}

std::string pasteboardFileName(std::string_view name) {
  std::string enc = "n-";
  for (unsigned char ch : name) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                       ch == '_' || ch == '.' || ch == '-';
    if (plain) {
      enc.push_back(static_cast<char>(ch));
    } else {
      enc.push_back('%');
      enc.push_back(kHex[ch >> 4]);
      enc.push_back(kHex[ch & 15]);
    }
    if (enc.size() > kMaxEncodedName) break;
  }
  if (enc.size() <= kMaxEncodedName) return enc + ".pb";

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hashed = "h-";
  for (unsigned int i = 0; i < len; ++i) {
    hashed.push_back(kHex[digest[i] >> 4]);
    hashed.push_back(kHex[digest[i] & 15]);
  }
  return hashed + ".pb";
}

}  // namespace platform
