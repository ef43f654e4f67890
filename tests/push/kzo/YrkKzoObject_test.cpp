/*
 * Checks how objects pack into tagged bytes and are rebuilt from them. Three small classes defined
 * here reach cases the push messages do not: fields out of tag order, a list whose description
 * disagrees with its type, and further field kinds. The tests compare toData() with hex written by
 * hand and feed hand-made bytes to fromData(). Several failures show only in the system log, so a
 * SystemLogCapture must exist before the call it is to observe. The last tests cover description
 * text, archiving and the enum helper.
 */
#include "push/kzo/YrkKzoObject.h"

#include <gtest/gtest.h>

#include "platform/log/SystemLog.h"
#include "push/kzo/YrkKzoEnumHelper.h"
#include "push/kzo/YrkQrwoMessages.h"
#include "tests/push/kzo/KzoTestBytes.h"

namespace yrk {
namespace {

using test::hexBytes;
using test::hexOf;

// Declared out of tag order, with a property that is no field, an optional nested object and a field type
// that cannot be serialised.
class OutOfOrder : public YrkKzoObjectV2<OutOfOrder> {
 public:
  static constexpr const char* kzoClassName = "OutOfOrder";
  static constexpr const char* kzoTypeName = "TEST.OutOfOrder";
  // The initial values matter to the tests: a default-made object packs them, and a field absent
  // from the input keeps them.
  int32_t kzo_five = 0;
  std::optional<std::string> kzo_zero = "";
  uint8_t kzo_two = 0;
  int32_t notAField = 0;
  std::optional<YrkMutableInfo> kzo_nested;
  uint64_t kzo_wide = 7;
  static constexpr auto kzoProperties() {
    return std::array{kzoProperty<&OutOfOrder::kzo_five>("kzov2_p_5_o_five"),
                      kzoProperty<&OutOfOrder::kzo_zero>("kzov2_p_0_r_zero"),
                      kzoProperty<&OutOfOrder::kzo_two>("kzov2_p_2_o_two"),
                      kzoProperty<&OutOfOrder::notAField>("helper_p_1_o_notAField"),
                      kzoProperty<&OutOfOrder::kzo_nested>("kzov2_p_6_o_nested"),
                      kzoProperty<&OutOfOrder::kzo_wide>("kzov2_p_7_o_wide")};
  }
};

// A list field whose element description names another class than the one it holds.
class MismatchedList : public YrkKzoObjectV2<MismatchedList> {
 public:
  static constexpr const char* kzoClassName = "MismatchedList";
  static constexpr const char* kzoTypeName = "TEST.MismatchedList";
  std::optional<std::vector<YrkAppInfo>> kzo_list;
  static constexpr auto kzoProperties() {
    return std::array{kzoProperty<&MismatchedList::kzo_list>("kzov2_p_0_o_list__b0x9i_VOString")};
  }
};

// Fields of the kinds the push messages do not use. Its property list is not constant, so it packs and
// unpacks through the run-time field table.
class OtherKinds : public YrkKzoObjectV2<OtherKinds> {
 public:
  static constexpr const char* kzoClassName = "OtherKinds";
  static constexpr const char* kzoTypeName = "TEST.OtherKinds";
  float kzo_f = 0;
  double kzo_d = 0;
  bool kzo_b = false;
  std::optional<KzoBytes> kzo_blob;
  // Not optional, so an empty list is still written, as a head and a zero count.
  std::vector<YrkAppInfo> kzo_apps;
  static auto kzoProperties() {
    return std::array{
        kzoProperty<&OtherKinds::kzo_f>("kzov2_p_0_r_f"), kzoProperty<&OtherKinds::kzo_d>("kzov2_p_1_r_d"),
        kzoProperty<&OtherKinds::kzo_b>("kzov2_p_2_r_b"), kzoProperty<&OtherKinds::kzo_blob>("kzov2_p_20_o_blob"),
        kzoProperty<&OtherKinds::kzo_apps>("kzov2_p_21_r_apps__b0x9i_VOYrkAppInfo")};
  }
};

// The classes above cover both ways of packing: code made at compile time (constant property lists, sorted
// by tag there) and the run-time field table.
static_assert(kzo_detail::kStaticPlan<OutOfOrder>.ok && kzo_detail::kStaticPlan<MismatchedList>.ok);
// Without this check, a constexpr property list could move OtherKinds to the compile-time path
// while its tests still passed.
static_assert(!kzo_detail::kStaticPlan<OtherKinds>.ok);

TEST(YrkKzoObject, FloatDoubleBooleanDataAndRequiredListFields) {
  OtherKinds o;
  o.kzo_f = 1.0f;
  o.kzo_d = -2.0;
  o.kzo_b = true;
  o.kzo_blob = KzoBytes{0xAB};
  // The low half of a head byte is the wire type and the high half the tag, so 15 is a double at
  // tag 1. From tag 15 up, the high half is F and the tag takes a second byte: FD14 is a byte
  // block at tag 20, followed by the element head 00 and the length 1 as an integer (0001).
  EXPECT_EQ(hexOf(o.toData()),
            "043F800000"
            "15C000000000000000"
            "2001"
            "FD1400"
            "0001AB"
            "F9150C");
  o.kzo_apps.emplace_back().kzo_accessId = 3;
  auto back = OtherKinds::fromData(o.toData());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kzo_f, 1.0f);
  EXPECT_EQ(back->kzo_d, -2.0);
  EXPECT_TRUE(back->kzo_b);
  EXPECT_EQ(back->kzo_blob, KzoBytes{0xAB});
  ASSERT_EQ(back->kzo_apps.size(), 1u);
  EXPECT_EQ(back->kzo_apps[0].kzo_accessId, 3u);
  EXPECT_EQ(OtherKinds::kzoPropertiesWithEncodedTypes().at("kzov2_p_1_r_d"), "d");
}

TEST(YrkKzoObject, PropertyNamesParseIntoFieldDescriptions) {
  // After the prefix come the tag, r or o for required or optional, and the field name, whose own
  // underscores are kept: app_name becomes kzo_app_name.
  auto info = kzoPropertyInfoFromName("kzov2_p_3_o_app_name", "@\"String\"");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->tag, 3);
  EXPECT_FALSE(info->flag);
  EXPECT_EQ(info->name, "kzo_app_name");
  EXPECT_FALSE(info->ext);

  registerQrwoMessageClasses();
  // The part after __b0x9i_ describes the list's elements. A list has no key, so (null) is printed
  // in its place.
  auto list = kzoPropertyInfoFromName("kzov2_p_1_r_msgClickList__b0x9i_VOYrkQrwoClickClientReport", "@\"Array\"");
  ASSERT_TRUE(list && list->ext);
  EXPECT_TRUE(list->flag);
  EXPECT_EQ(list->name, "kzo_msgClickList");
  EXPECT_EQ(list->ext->description(), "<(null), YrkQrwoClickClientReport>");

  // Another prefix gives no result. A name with the right prefix that ends after the tag is
  // malformed and must also be logged.
  EXPECT_FALSE(kzoPropertyInfoFromName("kzov1_p_3_o_name", "i"));
  platform::SystemLogCapture log;
  EXPECT_FALSE(kzoPropertyInfoFromName("kzov2_p_3", "i"));
  EXPECT_NE(log.text().find("PeluSerializableException"), std::string::npos);
}

TEST(YrkKzoObject, ElementDescriptions) {
  registerQrwoMessageClasses();
  // V introduces the value side and O an object class; with no key side, the pair is not a map.
  auto pushList = YrkKzoPair::pairFromExtStr("VOYrkQrwoPushMsg");
  ASSERT_TRUE(pushList);
  EXPECT_FALSE(pushList->isMap());
  const auto& cls = std::get<KzoClass>(*pushList->value);
  EXPECT_EQ(cls.kind, KzoClass::Kind::Object);
  EXPECT_EQ(cls.name, "YrkQrwoPushMsg");

  // M is followed by the two-digit length of the key description: 07 covers OString. What is left,
  // VONumber, is itself a pair, hence YrkKzoPair in the printed text.
  auto map = YrkKzoPair::pairFromExtStr("M07OStringVONumber");
  ASSERT_TRUE(map && map->isMap());
  EXPECT_EQ(map->description(), "<String, YrkKzoPair>");

  platform::SystemLogCapture log;
  // X is no known leading letter, and M99 claims a key of 99 characters where only 7 follow.
  EXPECT_FALSE(YrkKzoPair::analyzeExtStr("XOString"));
  EXPECT_FALSE(YrkKzoPair::pairFromExtStr("OString"));  // a class, not a pair
  EXPECT_FALSE(YrkKzoPair::analyzeExtStr("M99OString"));
  EXPECT_NE(log.text().find("assert(0) fail!"), std::string::npos);
}

TEST(YrkKzoObject, PacksInTagOrderWithTheWriteRules) {
  platform::SystemLogCapture log;
  OutOfOrder o;
  o.kzo_five = 5;
  o.notAField = 99;
  // Tags 0, 2, 5; the optional numeric 0 is written as a zero head, the absent object not at all, the
  // unsupported 64-bit unsigned field is logged and left out.
  EXPECT_EQ(hexOf(o.toData()),
            "0600"
            "2C"
            "5005");
  EXPECT_NE(log.text().find("assert(0) fail!"), std::string::npos);
  // Six properties are listed, but the helper_ one is no field. The 64-bit one still counts, as it
  // is left out only while packing.
  EXPECT_EQ(OutOfOrder::kzoPropsDescription().size(), 5u);
  EXPECT_EQ(OutOfOrder::kzoPropertiesWithEncodedTypes().at("kzov2_p_7_o_wide"), "Q");
  EXPECT_EQ(OutOfOrder::kzoPropertiesWithEncodedTypes().at("kzov2_p_6_o_nested"), "@\"YrkMutableInfo\"");

  // The record at tag 6 opens with 6A and closes with 0B; between them stand its three remaining
  // texts, empty but present.
  o.kzo_nested = YrkMutableInfo();
  o.kzo_nested->kzo_ssid = std::nullopt;
  o.kzo_zero = std::nullopt;  // required and absent: logged, not written
  EXPECT_EQ(hexOf(o.toData()),
            "2C"
            "5005"
            "6A"
            "1600"
            "2600"
            "3600"
            "0B");
}

TEST(YrkKzoObject, RequiredFieldMissingKeepsTheDefaultAndLogs) {
  platform::SystemLogCapture log;
  // Only tags 2 and 5 arrive. The missing required tag 0 does not fail the decode, so the later
  // fields are still filled.
  auto o = OutOfOrder::fromData(hexBytes("2001 5007"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kzo_zero, "");
  EXPECT_EQ(o->kzo_two, 1);
  EXPECT_EQ(o->kzo_five, 7);
  EXPECT_NE(log.text().find("PeluSerializableException"), std::string::npos);
}

TEST(YrkKzoObject, FromDataOfNothingYieldsNothingWithoutLog) {
  platform::SystemLogCapture log;
  EXPECT_FALSE(YrkQrwoReconnectRsp::fromData({}));
  EXPECT_TRUE(log.text().empty());
}

TEST(YrkKzoObject, ValuesAreConvertedToTheFieldsWidth) {
  // A double into a u8 field and a 64-bit integer into an i32 field keep their low bits.
  auto o =
      OutOfOrder::fromData(hexBytes("0600"
                                    "25 4070100000000000"
                                    "53 0000000100000005"));
  ASSERT_TRUE(o);
  // 257 is 0x101, whose low byte is 1.
  EXPECT_EQ(o->kzo_two, 1);  // 257.0
  // The input is 0x100000005, or 4294967301, whose low 32 bits are 5.
  EXPECT_EQ(o->kzo_five, 5);
}

TEST(YrkKzoObject, AValueOfAnotherClassLeavesTheFieldAtItsDefault) {
  platform::SystemLogCapture log;
  // A list of one text, which agrees with the field's description but cannot go into a vector of
  // YrkAppInfo.
  auto o = MismatchedList::fromData(hexBytes("09 0001 0601 61"));
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->kzo_list);
  EXPECT_NE(log.text().find("value is of the field's class"), std::string::npos);
}

TEST(YrkKzoObject, DescriptionShowsEveryPropertyIndented) {
  YrkUnregInfo info;
  info.kzo_timestamp = 42;
  const std::string text = info.description();
  // With position 0, rfind matches only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("\r{\r", 0), 0u);
  EXPECT_NE(text.find("    kzov2_p_2_o_timestamp: 42\r"), std::string::npos);
  EXPECT_NE(text.find("\r    {\r        kzov2_p_0_r_accessId: 0\r"), std::string::npos);
}

TEST(YrkKzoObject, ArchivesItsEncodingAndRestoresIt) {
  auto msg = std::make_shared<YrkQrwoPushMsg>();
  msg->kzo_msgId = 77;
  msg->kzo_title = "hello";
  msg->kzo_date = std::nullopt;
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(msg));
  ASSERT_TRUE(archive);
  auto restored = platform::KeyedUnarchiver::unarchivedObject(
      *archive, platform::ArchiveClassList().add<YrkQrwoPushMsg>("YrkQrwoPushMsg"));
  ASSERT_TRUE(restored);
  auto back = restored->objectAs<YrkQrwoPushMsg>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kzo_msgId, 77u);
  EXPECT_EQ(back->kzo_title, "hello");
  EXPECT_EQ(back->kzo_date, "");  // absent on the wire: a new instance's default
}

TEST(YrkKzoObject, PropertyInfoAndEnumHelper) {
  auto info = YrkQrwoTokenTagReq::kzoPropsDescription().at(1);
  EXPECT_EQ(info.description(),
            "{\n    tag      : 1\n    required : 1\n    name     : kzo_tag\n    type     : @\"String\"\n"
            "    ext      : (null)\n}\n");
  EXPECT_EQ(info.compareWithTag(YrkQrwoTokenTagReq::kzoPropsDescription().at(2)), -1);

  // etos and stoe work on full names such as Colour_Red. eto_s drops the prefix, and _stoe takes
  // the short form although this stoe recognises only the full one.
  struct ColourHelper : YrkKzoEnumHelper {
    std::string className() const override { return "ColourHelper"; }
    std::optional<std::string> etos(int32_t v) const override {
      return v == 1 ? std::optional<std::string>("Colour_Red") : std::nullopt;
    }
    int32_t stoe(std::string_view name) const override { return name == "Colour_Red" ? 1 : kUnknown; }
  } helper;
  EXPECT_EQ(helper.eto_s(1), "Red");
  EXPECT_FALSE(helper.eto_s(2));
  EXPECT_EQ(helper._stoe("Red"), 1);
  // The base class answers an unknown name with the lowest int32, far from ordinary enum values.
  EXPECT_EQ(YrkKzoEnumHelper().stoe("x"), -2147483648);
}

}  // namespace
}  // namespace yrk
