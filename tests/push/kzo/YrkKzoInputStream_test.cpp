#include "push/kzo/YrkKzoInputStream.h"

#include <gtest/gtest.h>

#include "platform/log/SystemLog.h"
#include "push/kzo/YrkQrwoMessages.h"
#include "tests/push/kzo/KzoTestBytes.h"

namespace yrk {
namespace {

using test::hexBytes;

TEST(YrkKzoInputStream, NumbersOfEveryForm) {
  const auto bytes = hexBytes("0C 1080 22FFFF7FFF 3300000000FFFFFFFF 443F800000 55C000000000000000");
  YrkKzoInputStream in(bytes);
  EXPECT_EQ(in.headType(), 14);
  EXPECT_EQ(in.readNumber(0, true), KzoNumber::ofInteger(0));
  EXPECT_EQ(in.readNumber(1, true), KzoNumber::ofInteger(-128));
  EXPECT_EQ(in.readNumber(2, true), KzoNumber::ofInteger(-32769));
  EXPECT_EQ(in.readNumber(3, true), KzoNumber::ofInteger(4294967295LL));
  EXPECT_EQ(in.readNumber(4, true), KzoNumber::ofFloat(1.0f));
  EXPECT_EQ(in.readNumber(5, true), KzoNumber::ofDouble(-2.0));
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(YrkKzoInputStream, AFieldThatIsNotNextIsAbsentAndTheCursorStays) {
  platform::SystemLogCapture log;
  const auto bytes = hexBytes("2001 3601 61");
  YrkKzoInputStream in(bytes);
  EXPECT_FALSE(in.readNumber(0, false));
  EXPECT_FALSE(in.readString(1, false));
  EXPECT_TRUE(log.text().empty());
  EXPECT_FALSE(in.readNumber(1, true));  // required: logged
  EXPECT_NE(log.text().find("PeluSerializableException"), std::string::npos);
  EXPECT_EQ(in.cursor(), 0u);
  EXPECT_EQ(in.readNumber(2, true), KzoNumber::ofInteger(1));
  EXPECT_EQ(in.readString(3, true), "a");
}

TEST(YrkKzoInputStream, StringsShortLongEmptyAndInvalid) {
  const auto bytes = hexBytes("0600 17 00000003 616263 2602 C328 3602 C3A9");
  YrkKzoInputStream in(bytes);
  EXPECT_EQ(in.readString(0, true), "");
  EXPECT_EQ(in.readString(1, true), "abc");
  EXPECT_EQ(in.readString(2, true), "");  // not UTF-8: an empty text
  EXPECT_EQ(in.readString(3, true), "\xC3\xA9");
}

TEST(YrkKzoInputStream, ByteBlocks) {
  const auto bytes = hexBytes("1D 00 0003 AABBCC 2D 00 0C");
  YrkKzoInputStream in(bytes);
  EXPECT_EQ(in.readData(1, true), hexBytes("AABBCC"));
  EXPECT_EQ(in.readData(2, true), KzoBytes{});
}

TEST(YrkKzoInputStream, ReadIntTakesTheNextHeadWhateverItsTag) {
  platform::SystemLogCapture log;
  const auto bytes = hexBytes("1005 0C");
  YrkKzoInputStream in(bytes);
  EXPECT_EQ(in.readInt(0), 5);
  EXPECT_NE(log.text().find("assert(_headTag == tag) fail!"), std::string::npos);
  EXPECT_EQ(in.readInt(0), 0);
  EXPECT_EQ(in.readInt(0), 0);  // end of input
}

TEST(YrkKzoInputStream, EndOfInputNeverReusesTheLastHead) {
  // The last head read had tag 1; at the end, a read of tag 1 must not decode it again.
  const auto bytes = hexBytes("1601 61");
  YrkKzoInputStream in(bytes);
  EXPECT_EQ(in.readString(1, true), "a");
  EXPECT_EQ(in.headTag(), 1);
  EXPECT_FALSE(in.peakHead());
  EXPECT_EQ(in.headTag(), 1);
  EXPECT_FALSE(in.readString(1, false));
  EXPECT_FALSE(in.readNumber(1, false));
  EXPECT_EQ(in.cursor(), bytes.size());
}

TEST(YrkKzoInputStream, NestedStructureLeftoversAreSkippedToItsEnd) {
  // An unlock-all record: field 0 of the app info, then fields the reader does not know (a map of lists,
  // a byte block, a long string, a nested structure, floats) before the end; then the outer field 1.
  const auto bytes = hexBytes(
      "0A"    // tag 0 begin (YrkAppInfo)
      "0001"  // accessId 1
      "F800"
      "0001"
      "0C"
      "19"
      "0001"
      "1601 61"                          // tag 0x80 map {0: [ "a" ]}  (unknown tag 128)
      "9D 00 0002 FFFF"                  // tag 9 byte block
      "A7 00000002 6263"                 // tag 10 long string
      "BA 0C 0A 0B 0B"                   // tag 11 structure holding a structure
      "C4 00000000 D5 0000000000000000"  // float, double
      "0B"                               // end of YrkAppInfo
      "1001");                           // isUninstall 1
  YrkUnregInfo info;
  YrkKzoInputStream in(bytes);
  info.unpack(in);
  EXPECT_EQ(info.kzo_appInfo.kzo_accessId, 1u);
  EXPECT_EQ(info.kzo_isUninstall, 1);
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_FALSE(in.failed());
}

TEST(YrkKzoInputStream, EmptyStructureReadsAsTheDefault) {
  const auto bytes = hexBytes("0A 0B 1000");
  YrkUnregInfo info;
  info.kzo_appInfo.kzo_accessKey = std::nullopt;  // a default instance replaces it
  YrkKzoInputStream in(bytes);
  info.unpack(in);
  EXPECT_EQ(info.kzo_appInfo.kzo_accessKey, "");
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(YrkKzoInputStream, GenericListsAndMapsByDescription) {
  registerQrwoMessageClasses();
  const auto bytes = hexBytes("08 0002 06016B 1005 060178 29 0001 0A 0001 0B");
  YrkKzoInputStream in(bytes);
  auto map = YrkKzoPair::analyzeExtStr("M07OStringONumber");
  ASSERT_TRUE(map);
  auto m = in.readAnything(0, true, &*map);
  ASSERT_TRUE(m && m->get<KzoMap>());
  ASSERT_EQ(m->get<KzoMap>()->size(), 1u);  // the entry whose value is no number is left out
  EXPECT_EQ(*m->get<KzoMap>()->keys[0].get<std::string>(), "k");
  EXPECT_EQ(*m->get<KzoMap>()->values[0].get<KzoNumber>(), KzoNumber::ofInteger(5));
  auto list = YrkKzoPair::analyzeExtStr("VOYrkAppInfo");
  auto l = in.readAnything(2, true, &*list);
  ASSERT_TRUE(l && l->get<KzoList>());
  ASSERT_EQ(l->get<KzoList>()->size(), 1u);
  auto* app = dynamic_cast<YrkAppInfo*>(l->get<KzoList>()->at(0).get<std::shared_ptr<YrkKzoObject>>()->get());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->kzo_accessId, 1u);
}

TEST(YrkKzoInputStream, ListElementThatCannotBeReadFailsTheReader) {
  const auto bytes = hexBytes("09 0002 0601 61 1601 62");  // second element carries tag 1
  YrkKzoInputStream in(bytes);
  auto list = YrkKzoPair::analyzeExtStr("VOString");
  EXPECT_FALSE(in.readAnything(0, true, &*list));
  EXPECT_TRUE(in.failed());
  EXPECT_FALSE(in.peakHead());
}

TEST(YrkKzoInputStream, BareReadsAndSkipStayInsideTheInput) {
  platform::SystemLogCapture log;
  const auto bytes = hexBytes("0102 03");
  YrkKzoInputStream in(bytes);
  EXPECT_EQ(in.readInt2(), 0x0102);
  EXPECT_EQ(in.readInt2(), 0);  // one byte left
  EXPECT_NE(log.text().find("assert(_cursor + length <= _streamSize) fail!"), std::string::npos);
  EXPECT_EQ(in.cursor(), bytes.size());
  YrkKzoInputStream again(bytes);
  EXPECT_FALSE(again.readBytes(4));
  YrkKzoInputStream third(bytes);
  EXPECT_FALSE(third.readBytes(-1));
  third.skip(-5);
  third.skip(100);
  EXPECT_EQ(third.cursor(), 3u);
  EXPECT_EQ(third.description(), "010203 ^3 ");
}

TEST(YrkKzoInputStream, StreamWithDataKeepsTheBytesAlive) {
  EXPECT_FALSE(YrkKzoInputStream::streamWithData(nullptr));
  auto in = YrkKzoInputStream::streamWithData(std::make_shared<std::vector<uint8_t>>(hexBytes("0601 7A")));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->readString(0, true), "z");
  EXPECT_EQ(in->data(), hexBytes("06017A"));
}

// Damaged inputs: each must end cleanly (no object, or an object with the damaged fields left at their
// defaults), never read outside the input, and never allocate from a count alone.
struct Damaged {
  const char* name;
  const char* hex;
  bool objectLost;
};

TEST(YrkKzoInputStream, DamagedReconnectRepliesFailCleanly) {
  const Damaged cases[] = {
      {"truncated integer", "02 0000", false},
      {"truncated two-byte head", "F0", false},
      {"negative list count", "0C 19 00FF", true},
      {"huge list count", "0C 19 037FFFFFFFFFFFFFFF", true},
      {"list count without elements", "0C 19 0005", true},
      {"list count missing", "0C 19", true},
      {"element is not a structure", "0C 19 0001 0601 61", false},
      {"element carries another tag", "0C 19 0001 1A 0B", true},
      {"structure never ends", "0C 19 0001 0A 0001 1602 6162", false},
      {"long string length beyond input", "0C 19 0001 0A 37 FFFFFFFF 0B", false},
      {"byte block with negative length", "0C 19 0001 0A CD 00 00FF 0B", true},
      {"byte block longer than input", "0C 19 0001 0A CD 00 007F 0B", false},
      {"bad type codes", "0E 1F 2F", false},
      {"stray structure end", "0B 0B 0B", false},
  };
  platform::SystemLogCapture log;
  for (const Damaged& c : cases) {
    const auto bytes = hexBytes(c.hex);
    auto rsp = YrkQrwoReconnectRsp::fromData(bytes);
    EXPECT_EQ(!rsp, c.objectLost) << c.name;
    // Every prefix too.
    for (size_t n = 0; n < bytes.size(); ++n) {
      (void)YrkQrwoReconnectRsp::fromData(std::span<const uint8_t>(bytes.data(), n));
    }
  }
}

}  // namespace
}  // namespace yrk
