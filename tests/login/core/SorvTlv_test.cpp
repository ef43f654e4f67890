/*
 * Pins down the byte format of the base, buffer and string records and of the writer and reader
 * helpers. The rules shared by these tests are that encode() appends a whole record or leaves the
 * output as it was, and that decode() starts behind the tag and moves the caller's span only when
 * it succeeds. Most decoding goes through one fixture helper, which reports how many bytes were
 * left over.
 */
#include "login/core/SorvTlv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "login/core/SorvLog.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/TlvList.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;

class SorvTlvTest : public test::QuietLogTest {
 protected:
  // Decodes `value` as what follows a record's tag, from a buffer of exactly that size.
  static int decodeAfterTag(SorvTlv& record, const Bytes& afterTag, size_t* left = nullptr) {
    // decode() takes the span by reference and shrinks it, so its size afterwards shows what was
    // consumed, on failure too.
    std::span<const uint8_t> in(afterTag);
    const int rc = record.decode(in);
    if (left) *left = in.size();
    return rc;
  }
};

TEST_F(SorvTlvTest, BareRecordWritesItsTagAloneAndSkipsItsValue) {
  SorvTlv bare(0x109);
  Bytes out;
  EXPECT_EQ(bare.encode(out), 0);
  EXPECT_EQ(out, (Bytes{0x01, 0x09}));

  // Starts at a value that no case here can produce, so a count that was never written would be
  // noticed.
  size_t left = 99;
  EXPECT_EQ(decodeAfterTag(bare, {0x00, 0x03, 0xAA, 0xBB, 0xCC}, &left), 0);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(decodeAfterTag(bare, {0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x01}, &left), 0);
  EXPECT_EQ(left, 1u);
}

TEST_F(SorvTlvTest, ALengthPastTheEndFailsAndConsumesNothing) {
  // In order: no length, half a length, a length of 5 with 4 bytes behind it, and the largest
  // length with a single byte.
  const Bytes cases[] = {{}, {0x00}, {0x00, 0x05, 1, 2, 3, 4}, {0xFF, 0xFF, 1}};
  for (const Bytes& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    SorvTlv bare(0x109);
    SorvTlv_Buff buff(0x106);
    SorvTlv_String text(0x112);
    size_t left = 0;
    EXPECT_EQ(decodeAfterTag(bare, c, &left), -1);
    EXPECT_EQ(left, c.size());
    EXPECT_EQ(decodeAfterTag(buff, c, &left), -1);
    EXPECT_EQ(left, c.size());
    EXPECT_TRUE(buff.acSigBuff.empty());
    EXPECT_EQ(decodeAfterTag(text, c, &left), -1);
    EXPECT_EQ(left, c.size());
  }
}

TEST_F(SorvTlvTest, OnlyABareRecordLogsALengthPastTheEnd) {
  std::vector<std::string> lines;
  auto delegate = std::make_shared<SorvLogDelegate>();
  // The lambda holds `lines` by reference, so the delegate has to be removed before this test
  // returns.
  delegate->log = [&](const char*, const char*, int, const std::string& msg) { lines.push_back(msg); };
  setSorvelLogDelegate(delegate);
  sorvel_login_level = 4;

  const Bytes past = {0x00, 0x05, 1, 2, 3, 4};
  SorvTlv bare(0x109);
  EXPECT_EQ(decodeAfterTag(bare, past), -1);
  // piLen is what remains after the two length bytes: 6 - 2 = 4.
  EXPECT_EQ(lines, (std::vector<std::string>{"length error,piLen=4,wTlvL=265"}));

  lines.clear();
  SorvTlv_Buff buff(0x106);
  SorvTlv_String text(0x112);
  EXPECT_EQ(decodeAfterTag(buff, past), -1);
  EXPECT_EQ(decodeAfterTag(text, past), -1);
  EXPECT_EQ(decodeAfterTag(bare, {0x00}), -1);  // no length at all: refused without a line
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  setSorvelLogDelegate(nullptr);
}

TEST_F(SorvTlvTest, BufferRecordRoundTripsItsValue) {
  // 300 is 0x012C, so both length bytes matter; with the 4 bytes of tag and length the record
  // takes 304.
  SorvTlv_Buff buff(0x106, Bytes(300, 0x5A));
  Bytes out;
  ASSERT_EQ(buff.encode(out), 0);
  ASSERT_EQ(out.size(), 304u);
  EXPECT_EQ((Bytes{out[0], out[1], out[2], out[3]}), (Bytes{0x01, 0x06, 0x01, 0x2C}));

  SorvTlv_Buff back(0x106);
  size_t left = 9;
  EXPECT_EQ(decodeAfterTag(back, Bytes(out.begin() + 2, out.end()), &left), 0);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(back.acSigBuff, buff.acSigBuff);
}

TEST_F(SorvTlvTest, AValueTooLongForItsLengthIsRefusedAndNothingIsWritten) {
  // The leading 0xEE shows that encode() keeps what is already there, both when it appends and
  // when it refuses.
  Bytes out{0xEE};
  EXPECT_EQ(SorvTlv_Buff(0x106, Bytes(0xFFFF, 1)).encode(out), 0);
  EXPECT_EQ(out.size(), 1u + 4 + 0xFFFF);

  out = {0xEE};
  // 0x10000 is one more than 16 bits can hold; cut down to them it would read as 0. Not even the
  // tag may be written.
  EXPECT_EQ(SorvTlv_Buff(0x106, Bytes(0x10000, 1)).encode(out), -1);
  EXPECT_EQ(out, Bytes{0xEE});

  SorvTlv_String text(0x112);
  text.sString = std::string(0x10000, 'a');
  EXPECT_EQ(text.encode(out), -1);
  EXPECT_EQ(out, Bytes{0xEE});
}

TEST_F(SorvTlvTest, StringRecordWritesUtf8AndReadsInvalidBytesAsNone) {
  SorvTlv_String text(0x112);
  text.sString = "ab";
  Bytes out;
  ASSERT_EQ(text.encode(out), 0);
  EXPECT_EQ(out, (Bytes{0x01, 0x12, 0x00, 0x02, 0x61, 0x62}));

  // A missing text is written like an empty one, with length 0. Reading length 0 gives an empty
  // string, so the difference is lost on the way.
  SorvTlv_String none(0x112);
  out.clear();
  ASSERT_EQ(none.encode(out), 0);
  EXPECT_EQ(out, (Bytes{0x01, 0x12, 0x00, 0x00}));

  SorvTlv_String back(0x112);
  EXPECT_EQ(decodeAfterTag(back, {0x00, 0x03, 0xC3, 0xA9, 0x21}), 0);
  EXPECT_EQ(back.sString, "\xC3\xA9!");
  // 0x28 can't continue the sequence that 0xC3 opens. The record still decodes with 0, but its
  // text becomes none and the earlier value is dropped.
  EXPECT_EQ(decodeAfterTag(back, {0x00, 0x02, 0xC3, 0x28}), 0);
  EXPECT_EQ(back.sString, std::nullopt);
  EXPECT_EQ(decodeAfterTag(back, {0x00, 0x00}), 0);
  EXPECT_EQ(back.sString, std::string());
}

TEST_F(SorvTlvTest, TagTextIsLowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(SorvTlv(0x16e).getTlvTagString(), "0x16e");
  EXPECT_EQ(SorvTlv(0x2).getTlvTagString(), "0x2");
  // Tag zero keeps one digit.
  EXPECT_EQ(SorvTlv(0).getTlvTagString(), "0x0");
}

TEST_F(SorvTlvTest, CopyKeepsClassAndTagButNotTheValue) {
  SorvTlv_Buff buff(0x10a, Bytes{1, 2, 3});
  auto copy = buff.copy();
  ASSERT_NE(copy, nullptr);
  const auto& copied = *copy;
  EXPECT_EQ(typeid(copied), typeid(SorvTlv_Buff));
  EXPECT_EQ(copy->wTlvT, 0x10a);
  EXPECT_TRUE(static_cast<SorvTlv_Buff&>(*copy).acSigBuff.empty());

  // The source is a temporary that is gone after this line, so the copy has to stand on its own.
  auto bare = SorvTlv(0x109).copy();
  const auto& bareCopy = *bare;
  EXPECT_EQ(typeid(bareCopy), typeid(SorvTlv));
  EXPECT_EQ(bare->wTlvT, 0x109);
}

TEST_F(SorvTlvTest, WriterLengthAlwaysMatchesTheBytesThatFollow) {
  Bytes out;
  SorvTlvWriter w(out, 0x1234);
  w.u8(1);
  w.u16(0x0203);
  w.u32(0x04050607);
  w.text16(std::optional<std::string>());
  // The length counts bytes, so this one character is preceded by 00 03.
  w.text16(std::string_view("\xE4\xBD\xA0"));  // one character, three bytes
  w.bytes16(Bytes{9});
  // The output is read only after finish() has reported success.
  ASSERT_EQ(w.finish(), 0);
  auto one = kuile::test::readOneTlv(out);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->tag, 0x1234);
  EXPECT_EQ(one->value, (Bytes{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 3, 0xE4, 0xBD, 0xA0, 0, 1, 9}));
}

TEST_F(SorvTlvTest, ReaderFailsWithoutConsumingWhenACountRunsPastTheValue) {
  const Bytes value{0x00, 0x03, 'a', 'b'};
  SorvTlvReader in(value);
  std::vector<uint8_t> bytes;
  std::optional<std::string> text;
  // The count says 3 but only 2 bytes follow. The two count bytes must be given back as well,
  // which is why 4 are left and u16() can read the 3 again.
  EXPECT_FALSE(in.bytes16(bytes));
  EXPECT_FALSE(in.text16(text));
  EXPECT_EQ(in.left(), 4u);
  uint16_t word = 0;
  EXPECT_TRUE(in.u16(word));
  EXPECT_EQ(word, 3);
  uint32_t dword = 0;
  EXPECT_FALSE(in.u32(dword));
  EXPECT_FALSE(in.skip(3));
  EXPECT_TRUE(in.skip(2));
  EXPECT_EQ(in.left(), 0u);
}

TEST_F(SorvTlvTest, AsciiTextRefusesBytesAboveSeven) {
  // 0x7F is the last byte accepted; a single 0x80 refuses the whole text, not just that byte.
  const Bytes ascii{'a', 0x7F}, high{'a', 0x80};
  EXPECT_EQ(SorvAsciiText(ascii), std::string("a\x7F"));
  EXPECT_EQ(SorvAsciiText(high), std::nullopt);
  // C0 AF is a two-byte spelling of '/', which fits in one byte, and ED A0 80 encodes the
  // surrogate U+D800. UTF-8 forbids both.
  const Bytes overlong{0xC0, 0xAF}, surrogate{0xED, 0xA0, 0x80};
  EXPECT_EQ(SorvUtf8Text(overlong), std::nullopt);
  EXPECT_EQ(SorvUtf8Text(surrogate), std::nullopt);
}

}  // namespace
}  // namespace sorvel
