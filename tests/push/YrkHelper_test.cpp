/*
 * Checks the helper's hashing, time and JSON functions, and the device facts it reads from the
 * platform. The first three tests use fixed inputs and no fixture. The last runs on PushTest,
 * whose overrides supply the network interface and languages it expects.
 */
#include <gtest/gtest.h>

#include "push/YrkHelper.h"
#include "tests/push/PushFixture.h"

namespace kuile::test {
namespace {

using yrk::YrkHelper;

TEST(YrkHelperTest, Md5GivesLowerCaseHexUpToTheFirstZeroByte) {
  EXPECT_EQ(YrkHelper::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(YrkHelper::md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The length 7 keeps the zero byte and the text after it in the string, yet the hash equals that
  // of "abc".
  EXPECT_EQ(YrkHelper::md5(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(YrkHelperTest, SecondsBetweenTimesCutsTowardZero) {
  const auto start = std::chrono::system_clock::from_time_t(1700000000);
  // 90.9 seconds cut toward zero give -90 backwards, where rounding down would give -91.
  const auto end = start + std::chrono::milliseconds(90900);
  EXPECT_EQ(YrkHelper::secondsBetweenTimes(start, end), 90);
  EXPECT_EQ(YrkHelper::secondsBetweenTimes(end, start), -90);
}

TEST(YrkHelperTest, TimeTextsRoundTripInLocalTime) {
  const auto t = std::chrono::system_clock::from_time_t(1700000000);
  const std::string text = YrkHelper::timeToStr(t);
  EXPECT_EQ(text.size(), 19u);
  EXPECT_EQ(YrkHelper::strToTime(text), t);
  EXPECT_EQ(YrkHelper::strToTime("2024-01-02"), std::nullopt);
  EXPECT_EQ(YrkHelper::strToTime("2024-01-02 03:04:05x"), std::nullopt);
}

TEST_F(PushTest, DeviceFactsComeFromThePlatform) {
  EXPECT_FALSE(YrkHelper::IsSimulatorDevice());
  for (const char* machine : {"x86_64", "i386", "i586"}) {
    // Starts from the current overrides so that only the machine name changes; the last one, i586,
    // stays in force for the simulator token below.
    platform::DeviceOverrides o = platform::Device::overridesForTesting();
    o.machine = machine;
    platform::Device::setOverridesForTesting(o);
    EXPECT_TRUE(YrkHelper::IsSimulatorDevice()) << machine;
  }
  EXPECT_EQ(yrk::YrkStore::getInstance().getLocalToken(), yrk::YrkStore::kSimulatorToken);
  EXPECT_EQ(YrkHelper::getMacAddress(), "02:AB:CD:00:11:22");
  EXPECT_TRUE(YrkHelper::isWiFiAvailable());
  EXPECT_EQ(YrkHelper::fetchSSIDInfo().at("SSID"), "Not Found");
  EXPECT_EQ(YrkHelper::getLanguage(), "zh-Hans");
  EXPECT_EQ(YrkHelper::getJson(platform::Json("text")), "");
  EXPECT_EQ(YrkHelper::json2Obj("[1]")->dump(), "[1]");
  EXPECT_FALSE(YrkHelper::json2Obj("12"));
}

}  // namespace
}  // namespace kuile::test
