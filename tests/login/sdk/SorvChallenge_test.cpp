// The challenge search: the exponent found, the number of tries, and the refusals.

#include <gtest/gtest.h>

#include "login/sdk/SorvSdk.h"

namespace sorvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct ChallengeCase {
  const char* name;
  Bytes g, n, y, s;
  bool solves;
  Bytes x;
  uint32_t tries;
};

class ChallengeTable : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(ChallengeTable, Search) {
  const auto& c = GetParam();
  const auto answer = SorvSdk::solveChallenge(c.g, c.n, c.y, c.s);
  ASSERT_EQ(answer.has_value(), c.solves);
  if (!answer) return;
  EXPECT_EQ(answer->x, c.x);
  EXPECT_EQ(answer->tries, c.tries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChallengeTable,
    ::testing::Values(ChallengeCase{"FourTries", {2}, {11}, {8}, {}, true, {0x03}, 4},
                      ChallengeCase{"StartIsASolution", {2}, {11}, {8}, {3}, true, {0x03}, 1},
                      ChallengeCase{"ZeroExponentIsEmpty", {5}, {7}, {1}, {0}, true, {}, 1},
                      // 2^x mod 11 never reaches 11: X = S + 10,000 after 10,001 tries.
                      ChallengeCase{"NoSolution", {2}, {11}, {11}, {0x01}, true, {0x27, 0x11}, 10001},
                      ChallengeCase{"ZeroModulusNonZeroExponent", {2}, {}, {1}, {5}, false, {}, 0},
                      ChallengeCase{"ZeroModulusZeroExponent", {2}, {}, {1}, {}, true, {}, 1},
                      // x^0 is 1 for modulus 1 too.
                      ChallengeCase{"ModulusOne", {2}, {1}, {1}, {}, true, {}, 1},
                      // A missing record reads as all zero: 1 != 0, then the zero modulus fails.
                      ChallengeCase{"AllZero", {}, {}, {}, {}, false, {}, 0},
                      ChallengeCase{"LeadingZeros", {0, 0, 2}, {0, 11}, {0, 0, 8}, {0, 0}, true, {0x03}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Challenge, ModulusOverTheLimitFailsAtOnce) {
  const uint32_t saved = SorvSdk::challengeModulusLimitBits();
  EXPECT_EQ(saved, 4096u);
  Bytes big(4096 / 8 + 1, 0xFF);  // 4,104 bits
  EXPECT_FALSE(SorvSdk::solveChallenge({2}, big, {1}, {0}).has_value());
  Bytes limit(4096 / 8, 0xFF);  // exactly at the limit: taken on (S is a solution at once)
  EXPECT_TRUE(SorvSdk::solveChallenge({2}, limit, {1}, {}).has_value());
  SorvSdk::setChallengeModulusLimitBits(8);
  EXPECT_FALSE(SorvSdk::solveChallenge({2}, {0x01, 0x01}, {1}, {}).has_value());
  SorvSdk::setChallengeModulusLimitBits(saved);
}

}  // namespace
}  // namespace sorvel::test
