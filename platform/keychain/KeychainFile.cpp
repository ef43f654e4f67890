/*
 * Turns a list of items into one byte string and back. Both directions walk the same nested order
 * of counts, names and values, so a change to one must be matched in the other. The encoder
 * applies no limits, while the decoder gives up at the first mismatch and returns no partial list.
 */
#include "platform/keychain/KeychainFile.h"

#include "platform/fs/ByteReader.h"

namespace platform {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'K', 'C', '1'};

}  // namespace

std::vector<uint8_t> encodeKeychainFile(const std::vector<KeychainItem>& items) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  putBigEndian(out, items.size(), 4);
  for (const auto& item : items) {
    // An item holding only "service" = "ab" takes 16 bytes: 2 for this count, 1 + 7 for the name,
    // 4 + 2 for the value.
    putBigEndian(out, item.size(), 2);
    for (const auto& [name, value] : item) {
      putBigEndian(out, name.size(), 1);
      out.insert(out.end(), name.begin(), name.end());
      putBigEndian(out, value.size(), 4);
      out.insert(out.end(), value.begin(), value.end());
    }
  }
  return out;
}

std::optional<std::vector<KeychainItem>> decodeKeychainFile(std::span<const uint8_t> bytes) {
  using L = KeychainFileLimits;
  if (bytes.size() > L::kMaxFileBytes) return std::nullopt;
  ByteReader r(bytes);
  uint64_t count = 0;
  if (!r.expect(kMagic)) return std::nullopt;
  if (!r.bigEndian(4, &count) || count > L::kMaxItems) return std::nullopt;
  std::vector<KeychainItem> items;
  // The count is at most 4096 here, so a damaged one cannot force a huge reservation.
  items.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t attrs = 0;
    if (!r.bigEndian(2, &attrs) || attrs > L::kMaxAttributes) return std::nullopt;
    KeychainItem item;
    for (uint64_t a = 0; a < attrs; ++a) {
      std::string name;
      std::span<const uint8_t> value;
      if (!r.lengthPrefixed(1, L::kMaxNameBytes, &name) || name.empty()) return std::nullopt;
      if (!r.lengthPrefixed(4, L::kMaxValueBytes, &value)) return std::nullopt;
      if (!item.emplace(std::move(name), std::vector<uint8_t>(value.begin(), value.end())).second) {
        return std::nullopt;  // an attribute twice: not a file we wrote
      }
    }
    items.push_back(std::move(item));
  }
  if (!r.atEnd()) return std::nullopt;
  return items;
}

}  // namespace platform
