#include "platform/keychain/KeychainFile.h"

#include <gtest/gtest.h>

namespace {
using platform::decodeKeychainFile;
using platform::encodeKeychainFile;
using platform::KeychainItem;

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<KeychainItem> sampleItems() {
  return {
      {{"service", b("svc")}, {"account", {0x00, 0xff, 0x10}}, {"valueData", {}}},
      {},
      {{"generic", b("Ksid")}, {"valueData", std::vector<uint8_t>(300, 0xab)}},
  };
}

TEST(KeychainFile, RoundTripsItemsWithBinaryAndEmptyValues) {
  const auto items = sampleItems();
  auto decoded = decodeKeychainFile(encodeKeychainFile(items));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, items);
}

TEST(KeychainFile, EveryTruncationAndTrailingByteIsRefused) {
  const auto bytes = encodeKeychainFile(sampleItems());
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decodeKeychainFile(std::span(bytes).first(n))) << "prefix of " << n;
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decodeKeychainFile(longer));
}

TEST(KeychainFile, HostileHeadersAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"bad magic", {'K', 'K', 'C', '2', 0, 0, 0, 0}},
      {"item count over the limit", {'K', 'K', 'C', '1', 0xff, 0xff, 0xff, 0xff}},
      {"attribute count over the limit", {'K', 'K', 'C', '1', 0, 0, 0, 1, 0xff, 0xff}},
      {"empty attribute name", {'K', 'K', 'C', '1', 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0}},
      {"value length past the end", {'K', 'K', 'C', '1', 0, 0, 0, 1, 0, 1, 1, 'a', 0x7f, 0xff, 0xff, 0xff}},
      {"same attribute twice", {'K', 'K', 'C', '1', 0, 0, 0, 1, 0, 2, 1, 'a', 0, 0, 0, 0, 1, 'a', 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeKeychainFile(c.bytes)) << c.what;
}

}  // namespace
