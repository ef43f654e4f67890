/*
 * Checks a reader that walks a span of bytes and moves on only when a read succeeds, and the
 * writer that appends integers in the same byte order. Calls within a test build on each other,
 * since a read starts where the last successful one stopped. After a refusal, the size of rest()
 * shows that nothing was consumed.
 */
#include "platform/fs/ByteReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using platform::ByteReader;

const std::vector<uint8_t> kBytes{0x01, 0x02, 0x03, 0x04, 0x05};

TEST(ByteReader, ReadsBigEndianAndStopsExactlyAtTheEnd) {
  ByteReader r(kBytes);
  uint64_t v = 0;
  ASSERT_TRUE(r.bigEndian(2, &v));
  EXPECT_EQ(v, 0x0102u);
  ASSERT_TRUE(r.bigEndian(3, &v));
  EXPECT_EQ(v, 0x030405u);
  EXPECT_TRUE(r.atEnd());
  std::span<const uint8_t> s;
  EXPECT_TRUE(r.take(0, &s));  // nothing left is still enough for nothing
  EXPECT_FALSE(r.bigEndian(1, &v));
  EXPECT_EQ(v, 0x030405u);  // untouched on failure
}

TEST(ByteReader, AReadPastTheEndFailsWithoutMoving) {
  ByteReader r(kBytes);
  std::span<const uint8_t> s;
  uint64_t v = 0;
  EXPECT_FALSE(r.take(6, &s));
  EXPECT_FALSE(r.bigEndian(8, &v));
  // Zero bytes would fit here, so this refusal is about the width itself, unlike take(0).
  EXPECT_FALSE(r.bigEndian(0, &v));
  EXPECT_FALSE(r.bigEndian(9, &v));
  EXPECT_EQ(r.rest().size(), kBytes.size());
  EXPECT_TRUE(r.take(5, &s));
}

TEST(ByteReader, LengthPrefixedFailsWithoutMovingWhenTooLongOrCutShort) {
  const std::vector<uint8_t> bytes{0x00, 0x03, 'a', 'b', 'c', 0x00, 0x09, 'x'};
  ByteReader r(bytes);
  std::string text;
  EXPECT_FALSE(r.lengthPrefixed(2, 2, &text));  // over the limit
  EXPECT_EQ(r.rest().size(), bytes.size());
  ASSERT_TRUE(r.lengthPrefixed(2, 3, &text));
  EXPECT_EQ(text, "abc");
  std::span<const uint8_t> s;
  // The first record used 2 + 3 of the 8 bytes. The refusal must also give back the two length
  // bytes it read, or 1 would be left instead of 3.
  EXPECT_FALSE(r.lengthPrefixed(2, 100, &s));  // claims 9, has 1
  EXPECT_EQ(r.rest().size(), 3u);
}

TEST(ByteReader, ExpectMatchesWholeOrNothing) {
  const uint8_t magic[] = {0x01, 0x02, 0x09};
  ByteReader r(kBytes);
  EXPECT_FALSE(r.expect(magic));
  EXPECT_EQ(r.rest().size(), kBytes.size());
  EXPECT_TRUE(r.expect(std::span(magic, 2)));
  EXPECT_EQ(r.rest().size(), 3u);
  const std::vector<uint8_t> longer{0x03, 0x04, 0x05, 0x06};
  // The three bytes left match the start of this; only the fourth is lacking.
  EXPECT_FALSE(r.expect(longer));
}

TEST(ByteReader, PutBigEndianWritesTheLowBytesMostSignificantFirst) {
  std::vector<uint8_t> out;
  platform::putBigEndian(out, 0x1122334455667788u, 3);
  platform::putBigEndian(out, 0xAB, 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x66, 0x77, 0x88, 0xAB}));
}

}  // namespace
