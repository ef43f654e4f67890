/*
 * Checks the conversion between decimal app ids and the "Jy" form with eight hex digits. The
 * zero-terminated id table is checked first for shape and duplicates, then its pairs are converted
 * both ways, and then single inputs cover ids outside the table and refused text. The result of
 * InitWithAppId is shared by the wrappers, so the getters are read before the next call replaces
 * it.
 */
#include "openplatform/VnqAppidConvert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace openplatform {
namespace {

std::string ruz(uint32_t m) {
  // Two letters, eight digits and the terminator take 11 of the 16 bytes; 1000 gives "Jy000003E8".
  char buf[16];
  std::snprintf(buf, sizeof buf, "Jy%08X", m);
  return buf;
}

TEST(VnqAppidConvert, TableIsWellFormed) {
  auto* t = CVnqAppidConvert::GetAppIdTable();
  std::set<uint32_t> messenger, open;
  std::size_t n = 0;
  // A pair of zeros ends the table and is not counted in n.
  for (; t[n][0] != 0 || t[n][1] != 0; ++n) {
    EXPECT_NE(t[n][0], 0u);
    EXPECT_GE(t[n][1], 100000u);
    EXPECT_LE(t[n][1], 999999999u);
    messenger.insert(t[n][0]);
    open.insert(t[n][1]);
  }
  EXPECT_EQ(n, 195u);
  // Both columns need as many distinct values as there are rows, since a duplicate would make one
  // direction ambiguous.
  EXPECT_EQ(messenger.size(), 195u);
  EXPECT_EQ(open.size(), 195u);
  EXPECT_EQ(t[0][0], 0x25397024u);
  EXPECT_EQ(t[0][1], 100393032u);
  EXPECT_EQ(t[194][0], 0x4142A106u);
  EXPECT_EQ(t[194][1], 100393105u);
}

TEST(VnqAppidConvert, TablePairsConvertBothWays) {
  auto* t = CVnqAppidConvert::GetAppIdTable();
  VnqAppidConvert c;
  for (std::size_t i = 0; t[i][0] != 0; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.InitWithAppId(std::to_string(t[i][1])));
    EXPECT_EQ(c.GetRUzAppId(), ruz(t[i][0]));
    ASSERT_TRUE(c.InitWithAppId(ruz(t[i][0])));
    EXPECT_EQ(c.GetConnectionAppId(), std::to_string(t[i][1]));
  }
}

TEST(VnqAppidConvert, Forms) {
  struct Case {
    const char* in;
    std::optional<std::string> decimal;
    std::optional<std::string> messenger;
  } cases[] = {
      {"100393032", "100393032", "Jy25397024"},
      {"Jy25397024", "100393032", "Jy25397024"},
      {"Jy8990ac34", "100393033", "Jy8990AC34"},   // lower-case digits are read
      {"jy25397024", std::nullopt, std::nullopt},  // the prefix is compared exactly
      {"1000", "1000", "Jy000003E8"},
      {"Jy000003e8", "1000", "Jy000003E8"},
      {"", "0", "Jy00000000"},
      {"4294967295", "4294967295", "JyFFFFFFFF"},
      {"4294967296", std::nullopt, std::nullopt},  // past 32 bits: refused, not wrapped
      {"9999999999", std::nullopt, std::nullopt},
      {"12345678901", std::nullopt, std::nullopt},
      {"Jy1234567", std::nullopt, std::nullopt},
      {"Jy123456789", std::nullopt, std::nullopt},
      {"Jy1234567G", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
  };
  VnqAppidConvert c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(c.InitWithAppId(std::string(k.in)), k.decimal.has_value());
    // A refused input leaves both getters empty, not holding the previous case's result.
    EXPECT_EQ(c.GetConnectionAppId(), k.decimal);
    EXPECT_EQ(c.GetRUzAppId(), k.messenger);
  }
  EXPECT_FALSE(c.InitWithAppId(std::nullopt));
  EXPECT_FALSE(c.GetConnectionAppId());
  // The literal is split because "\03" would be read as one octal escape; the length 4 keeps the
  // NUL inside the string.
  EXPECT_FALSE(
      c.InitWithAppId(std::string("12\0"
                                  "3",
                                  4)));
}

TEST(VnqAppidConvert, WrappersShareTheResult) {
  VnqAppidConvert a, b;
  ASSERT_TRUE(a.InitWithAppId(std::string("100393034")));
  // b was never given an id; it reads what a stored.
  EXPECT_EQ(b.GetRUzAppId(), "Jy8E307830");
  ASSERT_FALSE(b.InitWithAppId(std::string("nope")));
  // b's refusal has cleared the result for a as well.
  EXPECT_FALSE(a.GetConnectionAppId());
}

}  // namespace
}  // namespace openplatform
