/*
 * Checks which record object a tag number yields and what that object holds when it is handed out.
 * One fixture clears the global platform information, so the result depends on the tag alone; the
 * other starts it, so that device records come out filled from it. In the reply walk and the
 * lifetime test a record from the factory is then fed bytes: the caller takes the two tag bytes
 * off, and decode() goes on from the length.
 */
#include "login/core/SorvTlvFactory.h"

#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvServerTlvs.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/login/core/SorvelPlatformInfoFixture.h"
#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Without platform information: the factory's table alone.
class SorvTlvFactoryTest : public QuietLogTest {
 protected:
  // The platform information is a global, so one left by an earlier test would fill the records
  // that this fixture expects empty.
  void SetUp() override {
    ResetSorvelPlatformInfoForTesting();
    QuietLogTest::SetUp();
  }
};

TEST_F(SorvTlvFactoryTest, EachTagGetsTheClassOfTheTable) {
  struct Row {
    // One row can hold many tags, because plain buffer records share a class and differ only in
    // wTlvT.
    std::vector<uint16_t> tags;
    // type_index wraps a type_info so that it can be stored by value and compared.
    std::type_index type;
  };
  const Row rows[] = {
      {{0x2}, typeid(SorvTlv_0x2)},
      {{0x8}, typeid(SorvTlv_0x8)},
      {{0xa}, typeid(SorvTlv_0xa)},
      {{0x17}, typeid(SorvTlv_0x17)},
      {{0x18}, typeid(SorvTlv_0x18)},
      {{0x100}, typeid(SorvTlv_0x100)},
      {{0x105}, typeid(SorvTlv_0x105)},
      {{0x107}, typeid(SorvTlv_0x107)},
      {{0x113}, typeid(SorvTlv_0x113)},
      {{0x116}, typeid(SorvTlv_0x116)},
      {{0x118}, typeid(SorvTlv_0x118)},
      {{0x11a}, typeid(SorvTlv_0x11a)},
      {{0x11d}, typeid(SorvTlv_0x11d)},
      {{0x11f}, typeid(SorvTlv_0x11f)},
      {{0x122}, typeid(SorvTlv_0x122)},
      {{0x123}, typeid(SorvTlv_0x123)},
      {{0x125}, typeid(SorvTlv_0x125)},
      {{0x126}, typeid(SorvTlv_0x126)},
      {{0x127}, typeid(SorvTlv_0x127)},
      {{0x129}, typeid(SorvTlv_0x129)},
      {{0x130}, typeid(SorvTlv_0x130)},
      {{0x132}, typeid(SorvTlv_0x132)},
      {{0x138}, typeid(SorvTlv_0x138)},
      {{0x140}, typeid(SorvTlv_0x140)},
      {{0x141}, typeid(SorvTlv_0x141)},
      {{0x142}, typeid(SorvTlv_0x142)},
      {{0x146}, typeid(SorvTlv_0x146)},
      {{0x147}, typeid(SorvTlv_0x147)},
      {{0x148}, typeid(SorvTlv_0x148)},
      {{0x149}, typeid(SorvTlv_0x149)},
      {{0x150}, typeid(SorvTlv_0x150)},
      {{0x153}, typeid(SorvTlv_0x153)},
      {{0x165}, typeid(SorvTlv_0x165)},
      {{0x166}, typeid(SorvTlv_0x166)},
      {{0x167}, typeid(SorvTlv_0x167)},
      {{0x168}, typeid(SorvTlv_0x168)},
      {{0x16b}, typeid(SorvTlv_0x16b)},
      {{0x16c}, typeid(SorvTlv_0x16c)},
      {{0x173}, typeid(SorvTlv_0x173)},
      {{0x177}, typeid(SorvTlv_0x177)},
      {{0x178}, typeid(SorvTlv_0x178)},
      {{0x179}, typeid(SorvTlv_0x179)},
      {{0x17a}, typeid(SorvTlv_0x17a)},
      {{0x17b}, typeid(SorvTlv_0x17b)},
      {{0x17c}, typeid(SorvTlv_0x17c)},
      {{0x17d}, typeid(SorvTlv_0x17d)},
      {{0x180}, typeid(SorvTlv_0x180)},
      {{0x182}, typeid(SorvTlv_0x182)},
      {{0x184}, typeid(SorvTlv_0x184)},
      {{0x185}, typeid(SorvTlv_0x185)},
      {{0x186}, typeid(SorvTlv_0x186)},
      {{0x124}, typeid(SorvTlv_0x124)},
      {{0x128}, typeid(SorvTlv_0x128)},
      {{0x191}, typeid(SorvTlv_0x191)},
      {{0x112}, typeid(SorvTlv_String)},
      {{0x101, 0x102, 0x103, 0x104, 0x106, 0x108, 0x10a, 0x10b, 0x10c, 0x10d, 0x10e, 0x10f, 0x110,
        0x111, 0x114, 0x115, 0x117, 0x119, 0x11c, 0x120, 0x121, 0x133, 0x134, 0x135, 0x136, 0x143,
        0x144, 0x161, 0x164, 0x169, 0x16a, 0x16d, 0x171, 0x172, 0x174, 0x175, 0x176, 0x17e, 0x181,
        0x183, 0x192, 0x193, 0x305, 0x400, 0x401, 0x402, 0x403, 0x145, 0x16e, 0x187, 0x190},
       typeid(SorvTlv_Buff)},
      {{0x0, 0x1, 0x109, 0x11b, 0x137, 0x16f, 0x177 + 0x100, 0x404, 0xFFFF}, typeid(SorvTlv)},
  };
  // The last row holds tags without a class of their own, such as 0x177 + 0x100 = 0x277. They must
  // still give a usable base record, not null.
  for (const Row& row : rows) {
    for (uint16_t tag : row.tags) {
      auto r = SorvTlvFactory::initTlvWithTag(tag);
      ASSERT_NE(r, nullptr);
      // typeid reports the dynamic class only for a reference to the object; applied to the
      // pointer it would name the pointer's type.
      const auto& record = *r;
      EXPECT_EQ(std::type_index(typeid(record)), row.type) << std::hex << tag;
      EXPECT_EQ(r->wTlvT, tag);
      // copy keeps the class for every tag the factory makes
      const auto copy = r->copy();
      const auto& copied = *copy;
      EXPECT_EQ(std::type_index(typeid(copied)), row.type) << std::hex << tag;
    }
  }
}

TEST_F(SorvTlvFactoryTest, AnUnknownTagWritesItsTagAlone) {
  Bytes out;
  // The base record writes no length, so 0x109 becomes just 01 09, high byte first.
  EXPECT_EQ(SorvTlvFactory::initTlvWithTag(0x109)->encode(out), 0);
  EXPECT_EQ(out, (Bytes{0x01, 0x09}));
}

TEST_F(SorvTlvFactoryTest, WithoutPlatformInformationFilledRecordsAreEmptyAndNoKsid) {
  EXPECT_EQ(sorvelPlatformInfo, nullptr);
  auto guid = SorvTlvFactory::initTlvWithTag(0x145);
  // The reference form of dynamic_cast throws on a wrong class, so this line checks the class as
  // well as the empty value.
  EXPECT_TRUE(dynamic_cast<SorvTlv_Buff&>(*guid).acSigBuff.empty());
  EXPECT_EQ(dynamic_cast<SorvTlv_0x124&>(*SorvTlvFactory::initTlvWithTag(0x124)).sOs, std::nullopt);
  // The account argument makes the difference: the table test gets an empty buffer record for
  // 0x108 without one, while naming an account whose ksid can't be found gives null.
  EXPECT_EQ(SorvTlvFactory::initTlvWithTag(0x108, "alice"), nullptr);
}

TEST_F(SorvTlvFactoryTest, AReplyListOfKnownAndUnknownTagsIsWalkedToItsEnd) {
  kuile::test::RecordWriter w;
  // Each record is a tag, a length and a value, so the four take 6, 7, 5 and 6 bytes and end at
  // offsets 6, 13, 18 and 24.
  w.u16(0x186).u16(2).u8(1).u8(1);        // own class
  w.u16(0x10a).u16(3).u8(7).u8(8).u8(9);  // buffer
  w.u16(0x9999).u16(1).u8(0);             // unknown
  w.u16(0x112).u16(2).u8('h').u8('i');    // text
  const Bytes list = w.data();

  auto walk = [](std::span<const uint8_t> in, std::vector<uint16_t>& tags) {
    // decode() moves `in` past the length and value, and at least the tag goes each round, so the
    // loop ends.
    while (!in.empty()) {
      kuile::test::RecordReader head(in);
      auto tag = head.u16();
      if (!tag) return -1;
      in = in.subspan(2);
      auto r = SorvTlvFactory::initTlvWithTag(*tag);
      if (r->decode(in) != 0) return -1;
      tags.push_back(*tag);
    }
    return 0;
  };
  std::vector<uint16_t> tags;
  EXPECT_EQ(walk(list, tags), 0);
  EXPECT_EQ(tags, (std::vector<uint16_t>{0x186, 0x10a, 0x9999, 0x112}));
  // Any cut inside a record must fail. Cut 7 leaves half a tag, cut 8 a tag without a length, and
  // cut 10 a length of 3 with no value behind it. A cut at a boundary leaves a shorter but
  // complete list.
  for (size_t cut = 1; cut < list.size(); ++cut) {
    if (cut == 6 || cut == 13 || cut == 18) continue;  // record boundaries
    tags.clear();
    EXPECT_EQ(walk(std::span(list).first(cut), tags), -1) << cut;
  }
}

// With a started platform information on a fresh device.
class SorvTlvFactoryFilledTest : public PlatformInfoTest {
 protected:
  void SetUp() override {
    // The level is global too and outlives the test, which is why TearDown sets it again.
    sorvel_login_level = 0;
    InitSorvelPlatformInfo();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the pointer
    // without checking it.
    ASSERT_NE(sorvelPlatformInfo, nullptr);
  }
  void TearDown() override { sorvel_login_level = 2; }
};

TEST_F(SorvTlvFactoryFilledTest, DeviceRecordsComeFilledFromThePlatformInformation) {
  SorvelPlatformInfo& info = *sorvelPlatformInfo;
  // These values are set before any record is requested, since a record is expected to be filled
  // when the factory makes it. The two digests come from different texts, so mixing up 0x187 and
  // 0x190 would show.
  info.setCCanWebVerify(1);
  info.setSMacInfo(md5Bytes(kMacText));
  info.setSVendorID(md5Bytes(kVendorB));

  auto os = SorvTlvFactory::initTlvWithTag(0x124);
  const auto& r124 = dynamic_cast<SorvTlv_0x124&>(*os);
  EXPECT_EQ(r124.sOs, info.osName());
  // Without this check the comparison above could pass with two empty names.
  EXPECT_FALSE(info.osName().empty());
  EXPECT_EQ(r124.sOsVer, info.iosVer());
  EXPECT_EQ(r124.wNetInfo, info.netState());
  EXPECT_EQ(r124.sNetDetail, info.crtCarrierName());
  EXPECT_EQ(r124.sAddr, std::string());

  auto dev = SorvTlvFactory::initTlvWithTag(0x128);
  const auto& r128 = dynamic_cast<SorvTlv_0x128&>(*dev);
  EXPECT_EQ(r128.cNewInstall, info.cIsNew());
  EXPECT_EQ(r128.cReadGuid, info.cIsGetGuid());
  EXPECT_EQ(r128.cGuidChg, info.cIsDiff());
  EXPECT_EQ(r128.cGUIDSrc, info.cGUIDSrc());
  EXPECT_NE(r128.cGUIDSrc, 0);
  EXPECT_EQ(r128.cReadFailFlag, info.cReadFailFlag());
  EXPECT_EQ(r128.cDevChgFlag, info.cDevChgFlag());
  EXPECT_EQ(r128.deviceType, info.devType());
  EXPECT_EQ(r128.guid, info.guid());
  EXPECT_EQ(r128.guid.size(), 16u);

  EXPECT_EQ(dynamic_cast<SorvTlv_0x191&>(*SorvTlvFactory::initTlvWithTag(0x191)).cCanWebVerify, 1);

  // Returns a copy of the bytes, because the record is a temporary that is gone once the call
  // ends.
  auto bytesOf = [](uint16_t tag) {
    return dynamic_cast<SorvTlv_Buff&>(*SorvTlvFactory::initTlvWithTag(tag)).acSigBuff;
  };
  EXPECT_EQ(bytesOf(0x145), info.guid());
  const std::string name = info.devName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(bytesOf(0x16e), Bytes(name.begin(), name.end()));
  EXPECT_EQ(bytesOf(0x187), md5Bytes(kMacText));
  EXPECT_EQ(bytesOf(0x190), md5Bytes(kVendorB));

  // Filled records still write a length that matches their bytes.
  Bytes out;
  ASSERT_EQ(os->encode(out), 0);
  // encode() appends, so the second record lands behind the first. A wrong length in the first
  // would shift where the second begins.
  ASSERT_EQ(dev->encode(out), 0);
  auto list = kuile::test::readTlvList(out);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(SorvTlvFactoryFilledTest, KsidRecordIsMadeOnlyForAnAccountWithAKsid) {
  const Bytes ksid{0x4B, 0x53, 0x49, 0x44, 0x01};
  ASSERT_TRUE(sorvelPlatformInfo->setKsidToConfig(ksid, "alice"));

  auto r = SorvTlvFactory::initTlvWithTag(0x108, "alice");
  ASSERT_NE(r, nullptr);
  const auto& record = *r;
  EXPECT_EQ(typeid(record), typeid(SorvTlv_Buff));
  EXPECT_EQ(r->wTlvT, 0x108);
  EXPECT_EQ(dynamic_cast<SorvTlv_Buff&>(*r).acSigBuff, ksid);

  EXPECT_EQ(SorvTlvFactory::initTlvWithTag(0x108, "nobody"), nullptr);
  // Storing an empty ksid succeeds, yet the factory treats it like no ksid at all. A caller that
  // passes an account for 0x108 has to expect null.
  ASSERT_TRUE(sorvelPlatformInfo->setKsidToConfig(Bytes{}, "empty"));
  EXPECT_EQ(SorvTlvFactory::initTlvWithTag(0x108, "empty"), nullptr);

  // For a tag other than 0x108, here an unknown one, the account changes nothing.
  auto bare = SorvTlvFactory::initTlvWithTag(0x109, "alice");
  ASSERT_NE(bare, nullptr);
  const auto& bareRecord = *bare;
  EXPECT_EQ(typeid(bareRecord), typeid(SorvTlv));
}

// The one server record that stores something: by default into the platform information's config.
TEST_F(SorvTlvFactoryFilledTest, TicketLifetimesGoToTheStoredConfiguration) {
  kuile::test::RecordWriter w;
  // The length is 4 bytes of count plus two entries of 10 bytes each: a 16-bit type and two 32-bit
  // numbers. The first number is the one read back below.
  w.u16(0x138).u16(4 + 20).u32(2).u16(0x10a).u32(3600).u32(0).u16(0x40).u32(86400).u32(0);
  const Bytes record = w.data();
  std::span<const uint8_t> in = std::span(record).subspan(2);
  auto r = SorvTlvFactory::initTlvWithTag(0x138);
  // Decoding alone stores the lifetimes; no further call comes between this and the lookups.
  ASSERT_EQ(r->decode(in), 0);
  EXPECT_EQ(sorvelPlatformInfo->sigVailidateBySigType(0x10a), 3600u);
  EXPECT_EQ(sorvelPlatformInfo->sigVailidateBySigType(0x40), 86400u);
}

}  // namespace
}  // namespace sorvel::test
