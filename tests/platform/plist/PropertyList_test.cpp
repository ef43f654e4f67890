#include "platform/plist/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {
using platform::PlistDate;
using platform::PlistFormat;
using platform::PlistUid;
using platform::PlistValue;
using platform::readPropertyList;
using platform::writePropertyList;

PlistDate at(int64_t unixMicros) { return PlistDate(std::chrono::microseconds(unixMicros)); }

PlistValue sample() {
  return PlistValue::Dictionary{
      {"bool", true},
      {"zero", 0},
      {"negative", int64_t{-5}},
      {"int64 min", INT64_MIN},
      {"int64 max", INT64_MAX},
      {"just above int64", static_cast<uint64_t>(INT64_MAX) + 1},
      {"uint64 max", UINT64_MAX},
      {"real", 2.5},
      {"text", "h\xc3\xa9llo \xf0\x9f\x98\x80 <&>"},
      {"empty text", ""},
      {"data", PlistValue::Data{0, 1, 2, 0xff}},
      {"empty data", PlistValue::Data{}},
      {"date", at(int64_t{1700000000} * 1000000)},
      {"before 2001", at(int64_t{900000000} * 1000000)},
      {"array", PlistValue::Array{1, "two", PlistValue::Array{}, PlistValue::Dictionary{}}},
      {"uid", PlistUid{7}},
  };
}

TEST(PropertyList, BothFormsRoundTripEveryType) {
  for (auto format : {PlistFormat::Binary, PlistFormat::Xml}) {
    SCOPED_TRACE(format == PlistFormat::Binary ? "binary" : "xml");
    auto bytes = writePropertyList(sample(), format);
    ASSERT_TRUE(bytes) << bytes.error;
    auto back = readPropertyList(*bytes);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back, sample());
  }
}

TEST(PropertyList, IntegersKeepTheirSignAcrossTheWholeRange) {
  auto bytes = writePropertyList(PlistValue(PlistValue::Array{-1, UINT64_MAX}), PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  auto back = readPropertyList(*bytes);
  ASSERT_TRUE(back);
  const auto& a = *back->array();
  EXPECT_EQ(a[0].int64Value(), -1);
  EXPECT_EQ(a[0].uint64Value(), std::nullopt);
  EXPECT_EQ(a[1].uint64Value(), UINT64_MAX);
  EXPECT_EQ(a[1].int64Value(), std::nullopt);
  // A uint64 that fits int64 is the same value as the int64.
  EXPECT_EQ(PlistValue(uint64_t{42}), PlistValue(42));
}

TEST(PropertyList, BinaryDatesKeepMicrosecondsXmlWholeSeconds) {
  const PlistValue d(at(int64_t{1234567890} * 1000000 + 250000));
  auto bin = readPropertyList(*writePropertyList(d, PlistFormat::Binary));
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin, d);
  auto xml = readPropertyList(*writePropertyList(d, PlistFormat::Xml));
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->dateValue(), at(int64_t{1234567890} * 1000000));
}

PlistDate civil(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t us = 0) {
  using namespace std::chrono;
  const auto day = sys_days(year_month_day{year(y), month(mo), std::chrono::day(d)});
  return PlistDate(duration_cast<microseconds>((day + hours(h) + minutes(mi) + seconds(s)).time_since_epoch()) +
                   microseconds(us));
}

// Dates come back as written over the whole range: to the microsecond in binary (a double of seconds
// since 2001 holds that within about 140 years of 2001), to the second in XML, never rounded up
// into the next second and never swapped for another date.
TEST(PropertyList, DatesComeBackExactlyOverTheWholeRange) {
  struct Case {
    PlistDate date;
    PlistDate xml;  // the second it falls in
  } cases[] = {
      {civil(1999, 1, 1, 0, 0, 0, 250000), civil(1999, 1, 1, 0, 0, 0)},
      {civil(2000, 12, 31, 23, 59, 59, 999999), civil(2000, 12, 31, 23, 59, 59)},
      {civil(1900, 6, 1, 12, 0, 0, 500000), civil(1900, 6, 1, 12, 0, 0)},
      {civil(1931, 1, 1, 0, 0, 1), civil(1931, 1, 1, 0, 0, 1)},
      {civil(2070, 3, 4, 5, 6, 7, 800000), civil(2070, 3, 4, 5, 6, 7)},
      {civil(2100, 1, 1, 0, 0, 0, 1), civil(2100, 1, 1, 0, 0, 0)},
      {civil(1, 1, 1, 0, 0, 0), civil(1, 1, 1, 0, 0, 0)},
      {civil(9999, 12, 31, 23, 59, 59), civil(9999, 12, 31, 23, 59, 59)},
      {civil(1969, 12, 31, 23, 59, 59, 1), civil(1969, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date.time_since_epoch().count());
    // Two dates in one file, one shared by two keys, so each is put back in its own place.
    const PlistValue v(PlistValue::Dictionary{{"a", c.date}, {"b", c.xml}, {"c", c.date}});
    auto bin = writePropertyList(v, PlistFormat::Binary);
    ASSERT_TRUE(bin) << bin.error;
    auto binBack = readPropertyList(*bin);
    ASSERT_TRUE(binBack) << binBack.error;
    EXPECT_EQ(*binBack, v);
    auto xml = writePropertyList(v, PlistFormat::Xml);
    ASSERT_TRUE(xml) << xml.error;
    auto xmlBack = readPropertyList(*xml);
    ASSERT_TRUE(xmlBack) << xmlBack.error;
    EXPECT_EQ(*xmlBack, PlistValue(PlistValue::Dictionary{{"a", c.xml}, {"b", c.xml}, {"c", c.xml}}));
  }
  const auto text = writePropertyList(PlistValue(civil(2000, 12, 31, 23, 59, 59, 999999)), PlistFormat::Xml);
  EXPECT_NE(std::string(text->begin(), text->end()).find("<date>2000-12-31T23:59:59Z</date>"), std::string::npos);
  // Beyond what the XML form can spell: refused, not written as another date.
  EXPECT_FALSE(writePropertyList(PlistValue(civil(10000, 1, 1, 0, 0, 0)), PlistFormat::Xml));
  EXPECT_TRUE(writePropertyList(PlistValue(civil(10000, 1, 1, 0, 0, 0)), PlistFormat::Binary));
}

TEST(PropertyList, DatesThatCannotBeHeldAreRefused) {
  auto xmlWith = [](const std::string& date) {
    return "<plist version=\"1.0\"><array><date>" + date + "</date></array></plist>";
  };
  for (const char* bad : {"2001-02-30T00:00:00Z", "2001-01-01T24:00:00Z", "2001-01-01 00:00:00Z", "soon", ""}) {
    EXPECT_FALSE(readPropertyList(xmlWith(bad))) << bad;
  }
  EXPECT_FALSE(readPropertyList(std::string("<plist version=\"1.0\"><date/></plist>")));
  auto v = readPropertyList(xmlWith(" 2200-01-01T00:00:00Z "));
  ASSERT_TRUE(v) << v.error;
  EXPECT_EQ(v->array()->at(0).dateValue(), civil(2200, 1, 1, 0, 0, 0));
  // A date in a comment or character data is no element.
  v =
      readPropertyList(std::string("<plist version=\"1.0\"><array><!-- <date>x</date> "
                                   "--><string><![CDATA[<date>y</date>]]></string></array></plist>"));
  ASSERT_TRUE(v) << v.error;
  EXPECT_EQ(v->array()->at(0), PlistValue("<date>y</date>"));
}

TEST(PropertyList, ReadsHandWrittenXmlWithUidDictionaries) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>ref</key><dict><key>CF$UID</key><integer>3</integer></dict>
  <key>big</key><integer>18446744073709551615</integer>
  <key>list</key><array><true/><real>1.5</real><string>x</string></array>
</dict></plist>)";
  auto v = readPropertyList(xml);
  ASSERT_TRUE(v) << v.error;
  EXPECT_EQ(v->find("ref")->uidValue(), PlistUid{3});
  EXPECT_EQ(v->find("big")->uint64Value(), UINT64_MAX);
  EXPECT_EQ(*v->find("list"), PlistValue(PlistValue::Array{true, 1.5, "x"}));
}

// A binary plist with the given objects (each already encoded) and 1-byte offsets and refs.
std::vector<uint8_t> binaryOf(const std::vector<std::vector<uint8_t>>& objects, uint8_t top = 0) {
  std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint8_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(static_cast<uint8_t>(out.size()));
    out.insert(out.end(), o.begin(), o.end());
  }
  const auto tableAt = static_cast<uint8_t>(out.size());
  out.insert(out.end(), offsets.begin(), offsets.end());
  std::vector<uint8_t> trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<uint8_t>(objects.size());
  trailer[23] = top;
  trailer[31] = tableAt;
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(PropertyList, HandBuiltBinaryIsRead) {
  // [ "ab", 5 ]
  auto v = readPropertyList(binaryOf({{0xA2, 1, 2}, {0x52, 'a', 'b'}, {0x10, 5}}));
  ASSERT_TRUE(v) << v.error;
  EXPECT_EQ(*v, PlistValue(PlistValue::Array{"ab", 5}));
}

TEST(PropertyList, DamagedInputGivesAnError) {
  const auto good = *writePropertyList(sample(), PlistFormat::Binary);
  std::vector<uint8_t> badTrailer = good;
  badTrailer[badTrailer.size() - 1] = 0xff;  // offset table past the end
  std::vector<uint8_t> badRef = binaryOf({{0xA1, 9}, {0x10, 1}});

  // Each object of this chain holds the next one twice; fully expanded it would be 2^60 values.
  std::vector<std::vector<uint8_t>> doubling;
  for (uint8_t i = 0; i < 60; ++i) doubling.push_back({0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  doubling.push_back({0x10, 1});

  std::vector<std::vector<uint8_t>> deep;
  for (uint8_t i = 0; i < 100; ++i) deep.push_back({0xA1, static_cast<uint8_t>(i + 1)});
  deep.push_back({0x10, 1});
  auto deepBytes = binaryOf(deep);  // within the limit; 1-byte offsets cannot go past it

  std::string deepXml = "<plist version=\"1.0\">";
  for (int i = 0; i < 100000; ++i) deepXml += "<array>";
  deepXml += "</plist>";

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", {'n', 'o', 'p', 'e'}},
      {"header only", {'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
      {"bad trailer", badTrailer},
      {"reference out of range", badRef},
      {"array holds itself", binaryOf({{0xA1, 0}})},
      {"dictionary holds itself", binaryOf({{0xD1, 1, 0}, {0x51, 'k'}})},
      {"exponential expansion", binaryOf(doubling)},
      {"string runs past the end", binaryOf({{0x5F, 0x10, 200, 'a'}})},
      {"bad integer width", binaryOf({{0x17, 1}})},
      {"invalid UTF-8", binaryOf({{0x52, 0xC3, 0x28}})},
      {"key is not text", binaryOf({{0xD1, 1, 2}, {0x10, 5}, {0x10, 1}})},
      {"key holds a NUL", binaryOf({{0xD1, 1, 2}, {0x62, 0, 'a', 0, 0}, {0x10, 1}})},
      // A value the writer could not write back would make its store unsavable.
      {"UTF-16 string holds a NUL", binaryOf({{0x62, 0, 'a', 0, 0}})},
      {"deep XML", std::vector<uint8_t>(deepXml.begin(), deepXml.end())},
      {"unclosed XML", {'<', 'p', 'l', 'i', 's', 't', '>', '<', 'd', 'i', 'c', 't', '>'}},
  };
  for (const auto& c : cases) {
    auto v = readPropertyList(c.bytes);
    EXPECT_FALSE(v) << c.name;
    EXPECT_NE(v.error, "") << c.name;
  }
  // Deep but within the limit is fine.
  EXPECT_TRUE(readPropertyList(deepBytes));
}

TEST(PropertyList, EveryTruncationAndByteFlipOfARealFileIsSafe) {
  for (auto format : {PlistFormat::Binary, PlistFormat::Xml}) {
    const auto good = *writePropertyList(sample(), format);
    for (size_t n = 0; n < good.size(); ++n) {
      (void)readPropertyList(std::span(good.data(), n));
    }
    for (size_t i = 0; i < good.size(); ++i) {
      auto bad = good;
      bad[i] ^= 0x5A;
      (void)readPropertyList(bad);
    }
  }
}

TEST(PropertyList, WritingRefusesWhatTheFormCannotHold) {
  const PlistValue cases[] = {
      PlistValue("bad \xff utf8"),
      PlistValue(std::string("nul\0inside", 10)),
      PlistValue(PlistValue::Dictionary{{"key\xc0\x80", 1}}),
  };
  for (const auto& v : cases) {
    for (auto format : {PlistFormat::Binary, PlistFormat::Xml}) {
      auto out = writePropertyList(v, format);
      EXPECT_FALSE(out);
      EXPECT_FALSE(out.error.empty());
    }
  }
  PlistValue deep = PlistValue::Array{};
  for (size_t i = 0; i < platform::kPlistMaxDepth + 1; ++i) deep = PlistValue::Array{deep};
  EXPECT_FALSE(writePropertyList(deep, PlistFormat::Binary));
}

}  // namespace

namespace {

TEST(PropertyList, HandMadeBinaryDatesAndEmptyUtf16Strings) {
  auto dateObject = [](double seconds) {
    uint64_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    std::vector<uint8_t> o{0x33};
    for (int i = 7; i >= 0; --i) o.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return o;
  };
  // 1999-01-01 00:00:00.25 is 63158399.75 seconds before 2001.
  auto v = readPropertyList(binaryOf({{0xA3, 1, 2, 3}, dateObject(-63158399.75), {0x60}, {0x6F, 0x10, 0x00}}));
  ASSERT_TRUE(v) << v.error;
  EXPECT_EQ(v->array()->at(0).dateValue(), civil(1999, 1, 1, 0, 0, 0, 250000));
  EXPECT_EQ(v->array()->at(1), PlistValue(""));
  EXPECT_EQ(v->array()->at(2), PlistValue(""));
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300}) {
    EXPECT_FALSE(readPropertyList(binaryOf({{0xA1, 1}, dateObject(bad)}))) << bad;
  }
}

}  // namespace
