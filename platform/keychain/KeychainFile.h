#pragma once
// The keychain's item file: every item of the machine, in one file that a whole-file rewrite
// replaces. Layout (all integers big-endian):
//   "KKC1" | u32 item count | items
//   item:  u16 attribute count | attributes
//   attribute: u8 name length | name | u32 value length | value
// Decoding checks every length against the bytes left and the limits below, so a damaged or
// hostile file gives nullopt, never a read past its end.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// One item: attribute name to value, the value data under kSecValueData.
using KeychainItem = std::map<std::string, std::vector<uint8_t>, std::less<>>;

struct KeychainFileLimits {
  static constexpr size_t kMaxFileBytes = 16u * 1024 * 1024;
  static constexpr size_t kMaxItems = 4096;
  static constexpr size_t kMaxAttributes = 16;
  static constexpr size_t kMaxNameBytes = 64;
  static constexpr size_t kMaxValueBytes = 1024 * 1024;
};

std::vector<uint8_t> encodeKeychainFile(const std::vector<KeychainItem>& items);
std::optional<std::vector<KeychainItem>> decodeKeychainFile(std::span<const uint8_t> bytes);

}  // namespace platform
