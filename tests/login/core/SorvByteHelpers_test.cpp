/*
 * Exercises byte readers and writers that move a cursor and a remaining-bytes counter, plus a hex
 * reader, a byte swap and two dump formatters. A table of closures drives the pointer forms
 * through one set of counter values; later tests add calls without a counter, null arguments,
 * length-prefixed strings and the span forms. Library output is read by a separate test-side codec
 * and the reverse, so a byte-order mistake made on both sides cannot cancel out.
 */
#include "login/core/SorvByteHelpers.h"

#include "tests/support/login/RecordCodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using sorvel::AddBuffer;
using sorvel::AddChar;
using sorvel::AddDDWord;
using sorvel::AddDWord;
using sorvel::AddWord;
using sorvel::GetChar;
using sorvel::GetDDWord;
using sorvel::GetString;
using sorvel::Swq_GetDWord;
using sorvel::Swq_GetWord;

// One reader or writer, called on a buffer of 16 bytes through a mutable cursor.
struct Helper {
  const char* name;
  int32_t need;   // bytes it moves
  int shortCode;  // its result when the counter is one short
  std::function<int(uint8_t**, int32_t*)> call;
};

const uint8_t kBytes[5] = {1, 2, 3, 4, 5};

std::vector<Helper> helpers() {
  // Static storage lets the lambdas name these without a capture, and keeps the targets alive
  // after this function has returned.
  static uint8_t u8;
  static uint16_t u16;
  static uint32_t u32;
  static uint64_t u64;
  return {
      {"GetChar", 1, -1, [](uint8_t** c, int32_t* r) { return GetChar(c, r, &u8); }},
      {"Swq_GetWord", 2, -1, [](uint8_t** c, int32_t* r) { return Swq_GetWord(c, r, &u16); }},
      {"Swq_GetDWord", 4, -1, [](uint8_t** c, int32_t* r) { return Swq_GetDWord(c, r, &u32); }},
      {"GetDDWord", 8, -2, [](uint8_t** c, int32_t* r) { return GetDDWord(c, r, &u64); }},
      {"AddChar", 1, -1, [](uint8_t** c, int32_t* r) { return AddChar(c, r, 0x7F); }},
      {"AddWord", 2, -1, [](uint8_t** c, int32_t* r) { return AddWord(c, r, 0x7F7F); }},
      {"AddDWord", 4, -1, [](uint8_t** c, int32_t* r) { return AddDWord(c, r, 0x7F7F7F7F); }},
      {"AddDDWord", 8, -2, [](uint8_t** c, int32_t* r) { return AddDDWord(c, r, 0x7F7F7F7F7F7F7F7Full); }},
      {"AddBuffer", 5, -2, [](uint8_t** c, int32_t* r) { return AddBuffer(c, r, kBytes, 5); }},
  };
}

TEST(CursorHelpers, EveryHelperAtItsRoomBoundary) {
  for (const auto& h : helpers()) {
    SCOPED_TRACE(h.name);
    // For a need of 4 the counters are 3, 0, -1 and INT32_MIN, which must be refused, then 4 and
    // 7, which must pass. A check that first subtracted the need would overflow on INT32_MIN.
    struct Row {
      int32_t counter;
      int expected;
    } rows[] = {{h.need - 1, h.shortCode}, {0, h.shortCode}, {-1, h.shortCode},
                {INT32_MIN, h.shortCode},  {h.need, 0},      {h.need + 3, 0}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.counter);
      // Sixteen bytes exceed the largest counter tried, 8 + 3 = 11. The writers never store 0xEE,
      // so a write made before a refusal shows up against the copy.
      std::vector<uint8_t> buf(16, 0xEE);
      uint8_t* cursor = buf.data();
      int32_t counter = row.counter;
      const auto before = buf;
      EXPECT_EQ(h.call(&cursor, &counter), row.expected);
      if (row.expected == 0) {
        EXPECT_EQ(cursor, buf.data() + h.need);
        EXPECT_EQ(counter, row.counter - h.need);
      } else {
        EXPECT_EQ(cursor, buf.data());
        EXPECT_EQ(counter, row.counter);
        EXPECT_EQ(buf, before);
      }
    }
  }
}

TEST(CursorHelpers, AllowancesWithoutCounter) {
  std::vector<uint8_t> big(5001, 0xAB), dest(5001);
  uint8_t* cursor = dest.data();
  // With no counter AddBuffer applies its own ceiling of 5000 bytes. The destination holds 5001,
  // so the larger call would stay inside memory even if it were accepted.
  EXPECT_EQ(AddBuffer(&cursor, nullptr, big.data(), 5001), -2);
  EXPECT_EQ(cursor, dest.data());
  EXPECT_EQ(AddBuffer(&cursor, nullptr, big.data(), 5000), 0);
  EXPECT_EQ(cursor, dest.data() + 5000);

  uint8_t buf[8] = {0x42};
  cursor = buf;
  EXPECT_EQ(AddWord(&cursor, nullptr, 0x1234), 0);
  EXPECT_EQ(cursor, buf + 2);
  // AddWord replaced the 0x42 with 0x12 and 0x34, high byte first, so 0x12 is read back.
  const uint8_t* in = buf;
  uint8_t ch = 0;
  EXPECT_EQ(GetChar(&in, nullptr, &ch), 0);
  EXPECT_EQ(ch, 0x12);
}

TEST(CursorHelpers, MissingCursorOrDestinationFails) {
  uint8_t buf[8] = {};
  uint8_t* cursor = buf;
  int32_t counter = 8;
  // GetDDWord gives -1 for a missing destination but -2 for lack of room. AddBuffer makes no such
  // difference: a null source, a negative length and a short counter all give -2.
  EXPECT_EQ(GetDDWord(&cursor, &counter, nullptr), -1);
  EXPECT_EQ(GetDDWord(static_cast<uint8_t**>(nullptr), &counter, nullptr), -1);
  EXPECT_EQ(AddDDWord(nullptr, &counter, 1), -1);
  EXPECT_EQ(GetChar(&cursor, &counter, nullptr), -1);
  EXPECT_EQ(AddBuffer(&cursor, &counter, nullptr, 1), -2);
  EXPECT_EQ(AddBuffer(&cursor, &counter, buf, -1), -2);
  EXPECT_EQ(cursor, buf);
  EXPECT_EQ(counter, 8);
}

// The text is a two-byte big-endian length and that many bytes. At most destSize - 1 bytes are
// copied before the zero, yet the cursor passes the whole text: length 10 into 4 bytes gives "abc"
// and an advance of 2 + 10 = 12.
TEST(CursorHelpers, GetStringCutsLongTextAndSkipsItWhole) {
  struct Case {
    const char* name;
    int lengthFieldBytes;  // 2, or 1 for a cut-off length field
    uint16_t length;       // the length field
    size_t bodyBytes;      // bytes present after it
    // Without a counter the destination size limits the text length, so a text of 10 is refused
    // for a destination of 4 instead of being cut.
    bool withCounter;
    int32_t destSize;
    int expected;
    std::string text;   // in the destination on success
    // When the body is short the length field is already consumed, so the cursor stays 2 bytes on.
    // An unreadable length or a zero-sized destination moves nothing.
    ptrdiff_t advance;  // cursor movement (and counter decrease)
  } cases[] = {
      {"cut to destination", 2, 10, 10, true, 4, 0, "abc", 12},
      {"fits", 2, 10, 10, true, 11, 0, "abcdefghij", 12},
      {"exact size loses last byte to the zero", 2, 10, 10, true, 10, 0, "abcdefghi", 12},
      {"empty string", 2, 0, 0, true, 4, 0, "", 2},
      {"body one short keeps length consumed", 2, 10, 9, true, 32, -2, "", 2},
      {"length unreadable", 1, 0, 0, true, 4, -1, "", 0},
      {"zero-sized destination", 2, 10, 10, true, 0, -1, "", 0},
      {"no counter, destination is the room", 2, 10, 10, false, 11, 0, "abcdefghij", 12},
      {"no counter, destination too small", 2, 10, 10, false, 4, -2, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf = {static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length)};
    buf.resize(static_cast<size_t>(c.lengthFieldBytes));
    for (size_t i = 0; i < c.bodyBytes; ++i) buf.push_back(static_cast<uint8_t>('a' + i));
    // At least one byte is allocated so that a size of 0 still comes with a real pointer, and its
    // X proves that not even a terminating zero was stored.
    std::vector<char> dest(static_cast<size_t>(std::max(c.destSize, 1)), 'X');
    const uint8_t* cursor = buf.data();
    int32_t counter = static_cast<int32_t>(buf.size());
    const int rc = GetString(&cursor, c.withCounter ? &counter : nullptr, dest.data(), c.destSize);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(cursor - buf.data(), c.advance);
    if (c.withCounter) {
      EXPECT_EQ(counter, static_cast<int32_t>(buf.size()) - c.advance);
    }
    if (rc == 0) {
      EXPECT_EQ(std::string(dest.data()), c.text);
    }
    if (c.destSize == 0) {
      EXPECT_EQ(dest[0], 'X');
    }
  }
}

TEST(CursorHelpers, BigEndianValuesAgreeWithTestSideCodec) {
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> out(buf);
  const uint8_t raw[3] = {0xDE, 0xAD, 0x01};
  ASSERT_EQ(sorvel::AddChar(out, 0x1A5), 0);  // low 8 bits only
  ASSERT_EQ(sorvel::AddWord(out, 0x1BEEF), 0);
  ASSERT_EQ(sorvel::AddDWord(out, 0xCAFEF00D), 0);
  ASSERT_EQ(sorvel::AddDDWord(out, 0x0102030405060708ull), 0);
  ASSERT_EQ(sorvel::AddBuffer(out, raw), 0);
  // Writing trims the span from the front, so the loss in size is the byte count: 1 + 2 + 4 + 8 +
  // 3 = 18. The eight-byte value starts at offset 1 + 2 + 4 = 7.
  const size_t written = buf.size() - out.size();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 7, buf.begin() + 15), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  kuile::test::RecordReader reader(std::span<const uint8_t>(buf.data(), written));
  EXPECT_EQ(reader.u8(), 0xA5);
  EXPECT_EQ(reader.u16(), 0xBEEF);
  EXPECT_EQ(reader.u32(), 0xCAFEF00Du);
  EXPECT_EQ(reader.u64(), 0x0102030405060708ull);
  EXPECT_EQ(reader.bytes(3), (std::vector<uint8_t>{0xDE, 0xAD, 0x01}));
  EXPECT_EQ(reader.left(), 0u);

  kuile::test::RecordWriter writer;
  writer.u8(0x9C).u16(0x8001).u32(0x80000001).u64(0xF00000000000000Full).string16("hello");
  std::span<const uint8_t> in(writer.data());
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  char text[16];
  EXPECT_EQ(sorvel::GetChar(in, u8), 0);
  EXPECT_EQ(sorvel::Swq_GetWord(in, u16), 0);
  EXPECT_EQ(sorvel::Swq_GetDWord(in, u32), 0);
  EXPECT_EQ(sorvel::GetDDWord(in, u64), 0);
  EXPECT_EQ(sorvel::GetString(in, text), 0);
  EXPECT_EQ(u8, 0x9C);
  EXPECT_EQ(u16, 0x8001);
  EXPECT_EQ(u32, 0x80000001u);
  EXPECT_EQ(u64, 0xF00000000000000Full);
  EXPECT_STREQ(text, "hello");
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(sorvel::GetChar(in, u8), -1);
}

TEST(CursorHelpers, SpanFormsStopAtTheViewEnd) {
  std::vector<uint8_t> buf(3);
  std::span<uint8_t> out(buf);
  // The view's size takes the place of the counter, and the refusal codes stay those of the
  // pointer forms.
  EXPECT_EQ(sorvel::AddDWord(out, 1), -1);
  EXPECT_EQ(sorvel::AddDDWord(out, 1), -2);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(sorvel::AddWord(out, 0x0102), 0);
  EXPECT_EQ(out.size(), 1u);

  std::span<const uint8_t> in(buf.data(), 1);
  uint16_t w = 0;
  EXPECT_EQ(sorvel::Swq_GetWord(in, w), -1);
  EXPECT_EQ(in.size(), 1u);
}

TEST(CursorHelpers, SorvelSwitchReversesEightBytes) {
  // The first argument is the low half and the second the high half, so the pair stands for
  // 0x0102030405060708 before the reversal.
  EXPECT_EQ(sorvel::SorvelSwitch(0x05060708, 0x01020304), 0x0807060504030201ull);
  EXPECT_EQ(sorvel::SorvelSwitch(0xFF, 0), 0xFF00000000000000ull);
}

TEST(HexRead, Table) {
  struct Case {
    std::string text;
    // Counted in output bytes, not digits: with room for 2, the six digits of "0aFF10" yield two
    // bytes and the rest is dropped without an error.
    int32_t capacity;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0aFF10", 2, {0x0A, 0xFF}},
      {"0aFF10", 8, {0x0A, 0xFF, 0x10}},
      {"abc", 8, {0xAB, 0x0C}},  // the odd last digit stands alone
      {"0g12", 8, {}},           // stops at the first pair that is not hexadecimal
      {"12zz", 8, {0x12}},
      {"", 8, {}},
      {"1234", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An exact-size heap copy, so that reading past the text would be caught.
    std::vector<char> text(c.text.begin(), c.text.end());
    // One byte beyond the stated capacity keeps its 0xEE as a guard against writing too far.
    std::vector<uint8_t> out(static_cast<size_t>(c.capacity) + 1, 0xEE);
    int32_t capacity = c.capacity;
    const int n = sorvel::SorvHexRead(text.data(), static_cast<int32_t>(text.size()), out.data(), &capacity);
    EXPECT_EQ(n, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(capacity, n);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.bytes);
    EXPECT_EQ(out[static_cast<size_t>(c.capacity)], 0xEE);
  }
}

TEST(Dumps, DumpHexIsUpperCasePairsWithinItsSize) {
  const uint8_t data[] = {0x00, 0xAB, 0xFF, 0x1C};
  EXPECT_EQ(sorvel::DumpHex(data, 1, 3), "ABFF1C");
  EXPECT_EQ(sorvel::DumpHex(data, 0, 0), "");

  std::vector<uint8_t> big(3000, 0x5A);
  const std::string dump = sorvel::DumpHex(big.data(), 0, 3000);
  EXPECT_EQ(dump.size(), 4094u);  // 2047 whole bytes: the 4096-byte buffer less its zero
  EXPECT_EQ(dump.substr(0, 4), "5A5A");
}

// The layout written out the long way, without a size limit.
std::string fullPackageDump(const std::vector<uint8_t>& data) {
  std::string text;
  char piece[16];
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(piece, sizeof piece, "%04hX: ", static_cast<unsigned short>(i));
      text += piece;
    }
    std::snprintf(piece, sizeof piece, "%02X", data[i]);
    text += piece;
    const size_t col = i % 16;
    // A dash follows the 4th and 12th byte of a row, a bar the 8th, a line break the 16th and one
    // blank the others. A last row that is cut short therefore ends in a blank, as "0010: 10 "
    // does.
    text += col == 3 || col == 11 ? " - " : col == 7 ? " | " : col == 15 ? "\n" : " ";
  }
  return text;
}

TEST(Dumps, DumpPackageLayout) {
  std::vector<uint8_t> data(17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(sorvel::DumpPackage(data.data(), 17),
            "0000: 00 01 02 03 - 04 05 06 07 | 08 09 0A 0B - 0C 0D 0E 0F\n0010: 10 ");
  EXPECT_EQ(sorvel::DumpPackage(data.data(), 0), "");

  std::vector<uint8_t> big(4000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // A full row takes 60 characters, so 4000 bytes would need 250 * 60 = 15000 and the output has
  // to be cut. What remains must be the exact beginning of the unlimited layout.
  const std::string dump = sorvel::DumpPackage(big.data(), static_cast<int32_t>(big.size()));
  const std::string full = fullPackageDump(big);
  EXPECT_LE(dump.size(), 10239u);
  EXPECT_GT(dump.size(), 10239u - 11);  // 11: the longest piece of one byte
  EXPECT_EQ(full.compare(0, dump.size(), dump), 0);
}

}  // namespace
