/*
 * Checks the exact bytes the output stream produces against hex worked out by hand. Tagged writes
 * put a head of tag and wire type before the value and pick the shortest form that holds it. The
 * last two tests look at the stream itself: absent values leave the cursor where it was, and the
 * buffer grows by doubling.
 */
#include "push/kzo/YrkKzoOutputStream.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/log/SystemLog.h"
#include "tests/push/kzo/KzoTestBytes.h"

namespace yrk {
namespace {

using test::hexBytes;
using test::hexOf;

struct IntCase {
  int64_t value;
  const char* hex;
};

TEST(YrkKzoOutputStream, IntegersTakeTheSmallestForm) {
  // The rows sit on both sides of the signed range limits: 127 fits one byte, 128 needs two.
  // 4294967295 takes eight, as four signed bytes would read back as -1. Zero has a form without
  // value bytes.
  const IntCase cases[] = {
      {0, "0C"},
      {1, "0001"},
      {127, "007F"},
      {-128, "0080"},
      {128, "010080"},
      {-129, "01FF7F"},
      {32767, "017FFF"},
      {32768, "0200008000"},
      {-32769, "02FFFF7FFF"},
      {2147483647, "027FFFFFFF"},
      {2147483648LL, "030000000080000000"},
      {4294967295LL, "0300000000FFFFFFFF"},
      {std::numeric_limits<int64_t>::min(), "038000000000000000"},
  };
  for (const IntCase& c : cases) {
    YrkKzoOutputStream out;
    out.writeInt(c.value, 0);
    EXPECT_EQ(hexOf(out.data()), c.hex) << c.value;
  }
}

TEST(YrkKzoOutputStream, HeadsBelowFifteenTakeOneByteOthersTwo) {
  YrkKzoOutputStream out;
  out.writeTag(14, kKzoZero);
  out.writeTag(15, kKzoZero);
  out.writeTag(255, kKzoInt1);
  out.writeTag(256 + 7, kKzoInt1);  // only the low eight bits of a tag travel
  // The heads are EC, FC0F, F0FF and F007. F in the high half says that the tag is in the next
  // byte; 263 keeps only 263 - 256 = 7.
  EXPECT_EQ(hexOf(out.data()), "ECFC0FF0FFF007");
}

TEST(YrkKzoOutputStream, StringsUseTheShortFormUpTo255Bytes) {
  YrkKzoOutputStream out;
  out.writeString(std::string_view(""), 1);
  EXPECT_EQ(hexOf(out.data()), "1600");

  YrkKzoOutputStream s255;
  s255.writeString(std::string(255, 'a'), 0);
  const auto d255 = s255.data();
  ASSERT_EQ(d255.size(), 2u + 255);
  EXPECT_EQ(hexOf(std::vector<uint8_t>(d255.begin(), d255.begin() + 3)), "06FF61");

  // One more than a single length byte can count, so the type changes from 6 to 7 and the length
  // takes four bytes, 00000100.
  YrkKzoOutputStream s256;
  s256.writeString(std::string(256, 'a'), 0);
  const auto d256 = s256.data();
  ASSERT_EQ(d256.size(), 5u + 256);
  EXPECT_EQ(hexOf(std::vector<uint8_t>(d256.begin(), d256.begin() + 6)), "070000010061");
}

TEST(YrkKzoOutputStream, ByteBlockFloatDoubleAndStructure) {
  YrkKzoOutputStream out;
  const uint8_t three[] = {0xAA, 0xBB, 0xCC};
  out.writeData(std::span<const uint8_t>(three), 1);
  out.writeFloat(1.0f, 2);
  out.writeDouble(-2.0, 3);
  EXPECT_EQ(hexOf(out.data()),
            "1D000003AABBCC"
            "243F800000"
            "35C000000000000000");
}

TEST(YrkKzoOutputStream, ListsAndMapsOfAnything) {
  // Keys and values are parallel vectors, paired by index. On the wire a key has tag 0 and its
  // value tag 1, hence 06016B and then 1005.
  KzoMap map;
  map.keys.push_back(KzoValue("k"));
  map.values.push_back(KzoValue(KzoNumber::ofInteger(5)));
  KzoList list{KzoValue(KzoNumber::ofInteger(0)), KzoValue("x"), KzoValue(std::move(map)), KzoValue(KzoBytes{1, 2})};
  KzoValue value(std::move(list));
  YrkKzoOutputStream out;
  out.writeAnything(&value, 2, true);
  EXPECT_EQ(hexOf(out.data()),
            "29"      // list, tag 2
            "0004"    // four elements
            "0C"      // 0
            "060178"  // "x"
            "08"
            "0001"
            "06016B"
            "1005"  // map of one entry, "k" -> 5
            "0D"
            "00"
            "0002"
            "0102");  // byte block
}

TEST(YrkKzoOutputStream, AbsentValuesWriteNothingAndRequiredOnesAreLogged) {
  platform::SystemLogCapture log;
  YrkKzoOutputStream out;
  out.writeString(std::optional<std::string>(), 1, false);
  out.writeObject(nullptr, 2, false);
  EXPECT_TRUE(log.text().empty());
  out.writeString(std::optional<std::string>(), 1, true);
  out.writeAnything(nullptr, 3, false);
  // A cursor still at 0 shows that not even a head was written.
  EXPECT_EQ(out.cursor(), 0u);
  EXPECT_NE(log.text().find("exception.name= PeluSerializableException"), std::string::npos);
  EXPECT_NE(log.text().find("assert(0) fail!"), std::string::npos);
}

TEST(YrkKzoOutputStream, BufferDoublesFromItsCapacity) {
  auto out = YrkKzoOutputStream::streamWithCapability(0);
  EXPECT_EQ(out.streamSize(), 64u);
  out.fillWithZero(65);
  EXPECT_EQ(out.streamSize(), 128u);
  out.writeBytes("abcdefgh", 8);
  EXPECT_EQ(out.cursor(), 73u);

  YrkKzoOutputStream tiny(-5);
  EXPECT_EQ(tiny.streamSize(), 1u);
  // The 8 in writeInt8 counts bytes, not bits. From one byte the buffer doubles three times: 2, 4,
  // 8.
  tiny.writeInt8(0x0102030405060708ULL);
  EXPECT_EQ(tiny.streamSize(), 8u);
  EXPECT_EQ(tiny.data(), hexBytes("0102030405060708"));
  EXPECT_EQ(YrkKzoOutputStream().streamSize(), 4096u);
}

}  // namespace
}  // namespace yrk
