/*
 * Checks the 17-byte head that wraps a push message, as written for a request and as read from a
 * reply, and an exchange whose connection cannot start. The framing tests run without a fixture,
 * so a test that sets the random source must put it back itself. The last test uses PushTest,
 * which resets the settings it changes.
 */
#include <gtest/gtest.h>

#include "push/YrkQrwo.h"
#include "tests/push/PushFixture.h"

namespace kuile::test {
namespace {

using yrk::YrkKzo;

TEST(YrkKzoTest, FramesABodyUnderItsCommand) {
  YrkKzo::setRandomSourceForTesting([] { return 2u; });
  const std::vector<uint8_t> body(10, 0xEE);
  const auto frame = YrkKzo::toFullKzoData(body, 15);
  // The random 2 sits low byte first at index 2, the length high byte first at index 6: 17 + 10 =
  // 27, or 0x1B. The command is at index 15.
  std::vector<uint8_t> expected = {0x50, 0x0A, 0x02, 0, 0, 0, 0, 0, 0, 0x1B, 0, 0, 0, 0, 0x01, 0x0F, 0x00};
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(frame, expected);

  // The command keeps its low seven bits; a long frame keeps its length modulo 65536.
  const std::vector<uint8_t> big(65536 - 17 + 5, 1);
  const auto longFrame = YrkKzo::toFullKzoData(big, 0x84);
  // The length field keeps 65541 as 5, and 0x84 loses its top bit and becomes 4.
  EXPECT_EQ(longFrame.size(), 65536u + 5);
  EXPECT_EQ(std::vector<uint8_t>(longFrame.begin() + 6, longFrame.begin() + 10), (std::vector<uint8_t>{0, 0, 0, 5}));
  EXPECT_EQ(longFrame[15], 0x04);
  YrkKzo::setRandomSourceForTesting(nullptr);
}

TEST(YrkKzoTest, TheRandomValueStaysWithinZeroToFour) {
  for (int i = 0; i < 200; ++i) {
    const auto frame = YrkKzo::toFullKzoData({}, 6);
    const uint32_t r = frame[2] | (frame[3] << 8) | (frame[4] << 16) | (uint32_t{frame[5]} << 24);
    ASSERT_LE(r, 4u);
  }
}

TEST(YrkKzoTest, ReadsTheResultCodeAndBodyOfAReply) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    std::optional<std::vector<uint8_t>> body;
  };
  const auto head = [](uint8_t code) {
    return std::vector<uint8_t>{0x50, 0x0A, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 1, 4, code};
  };
  auto withBody = head(0);
  const auto whole = head(0);
  withBody.insert(withBody.end(), {7, 8, 9});
  const Case cases[] = {
      {"exactly the head, result 0: an empty body", head(0), std::vector<uint8_t>{}},
      {"result 0 with a body", withBody, std::vector<uint8_t>{7, 8, 9}},
      {"result 3", head(3), std::nullopt},
      {"shorter than the head", std::vector<uint8_t>(whole.begin(), whole.begin() + 16), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  // An accepted reply without a body gives an empty vector, a refused or short one nullopt; the
  // comparison tells them apart.
  for (const auto& c : cases) EXPECT_EQ(YrkKzo::fromFullKzoData(c.reply), c.body) << c.name;
}

TEST_F(PushTest, AConnectionThatCannotStartCallsTheErrorCallbackAndLetsGo) {
  auto settings = yrk::YrkPushSettings::current();
  settings.host = "";  // refused at once by the socket
  yrk::YrkPushSettings::set(settings);
  int errors = 0;
  {
    // The inner block drops the exchange before the checks, so liveCount shows whether anything
    // else still holds it.
    auto exchange = yrk::YrkQrwoRegister::create();
    exchange->registerErrorCallback = [&] { ++errors; };
    EXPECT_FALSE(exchange->connect());
    exchange->send("00", 1, "k", std::nullopt);  // does nothing without a socket
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(yrk::YrkQrwoConnection::liveCount(), 0u);
}

}  // namespace
}  // namespace kuile::test
