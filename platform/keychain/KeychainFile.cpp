#include "platform/keychain/KeychainFile.h"

#include <cstring>

namespace platform {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'K', 'C', '1'};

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
};

}  // namespace

std::vector<uint8_t> encodeKeychainFile(const std::vector<KeychainItem>& items) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  putBE(out, items.size(), 4);
  for (const auto& item : items) {
    putBE(out, item.size(), 2);
    for (const auto& [name, value] : item) {
      putBE(out, name.size(), 1);
      out.insert(out.end(), name.begin(), name.end());
      putBE(out, value.size(), 4);
      out.insert(out.end(), value.begin(), value.end());
    }
  }
  return out;
}

std::optional<std::vector<KeychainItem>> decodeKeychainFile(std::span<const uint8_t> bytes) {
  using L = KeychainFileLimits;
  if (bytes.size() > L::kMaxFileBytes) return std::nullopt;
  Reader r{bytes};
  std::span<const uint8_t> magic;
  uint64_t count = 0;
  if (!r.take(4, &magic) || std::memcmp(magic.data(), kMagic, 4) != 0) return std::nullopt;
  if (!r.uint(4, &count) || count > L::kMaxItems) return std::nullopt;
  std::vector<KeychainItem> items;
  items.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t attrs = 0;
    if (!r.uint(2, &attrs) || attrs > L::kMaxAttributes) return std::nullopt;
    KeychainItem item;
    for (uint64_t a = 0; a < attrs; ++a) {
      uint64_t nameLen = 0, valueLen = 0;
      std::span<const uint8_t> name, value;
      if (!r.uint(1, &nameLen) || nameLen == 0 || nameLen > L::kMaxNameBytes) return std::nullopt;
      if (!r.take(static_cast<size_t>(nameLen), &name)) return std::nullopt;
      if (!r.uint(4, &valueLen) || valueLen > L::kMaxValueBytes) return std::nullopt;
      if (!r.take(static_cast<size_t>(valueLen), &value)) return std::nullopt;
      std::string key(name.begin(), name.end());
      if (!item.emplace(std::move(key), std::vector<uint8_t>(value.begin(), value.end())).second) {
        return std::nullopt;  // an attribute twice: not a file we wrote
      }
    }
    items.push_back(std::move(item));
  }
  if (!r.rest.empty()) return std::nullopt;
  return items;
}

}  // namespace platform
