#include "login/core/SorvDayFile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<uint8_t> fileOf(std::initializer_list<std::string_view> lines) {
  std::vector<uint8_t> out;
  for (auto line : lines) {
    auto r = sorvel::SorvDayFileRecord(bytes(line));
    EXPECT_TRUE(r);
    out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

TEST(SorvDayFile, LinesComeBackInOrder) {
  const std::string longLine(100000, 'x');
  auto file = fileOf({"[a] first\n", longLine, "third"});
  // The length prefix is big-endian and counts the compressed bytes.
  const size_t n = size_t{file[0]} << 24 | size_t{file[1]} << 16 | size_t{file[2]} << 8 | file[3];
  EXPECT_EQ(file[4], 0x78);  // a zlib stream
  EXPECT_LT(n, file.size());
  const auto read = sorvel::SorvReadDayFile(file);
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(read.lines, (std::vector<std::string>{"[a] first\n", longLine, "third"}));
  EXPECT_FALSE(sorvel::SorvDayFileRecord({}));
}

TEST(SorvDayFile, ATornOrDamagedTailKeepsTheLinesBeforeIt) {
  const auto whole = fileOf({"one", "two"});
  const size_t firstRecord = 4 + size_t{whole[3]};  // the first line compresses to under 256 bytes
  for (size_t cut = firstRecord + 1; cut < whole.size(); ++cut) {
    const auto read = sorvel::SorvReadDayFile(std::span(whole).first(cut));
    EXPECT_FALSE(read.complete) << cut;
    EXPECT_EQ(read.lines, std::vector<std::string>{"one"}) << cut;
  }
  auto damaged = whole;
  damaged.back() ^= 0xFF;  // the second stream's checksum
  EXPECT_EQ(sorvel::SorvReadDayFile(damaged).lines, std::vector<std::string>{"one"});
  auto huge = whole;
  huge[0] = 0xFF;  // a length past the end
  EXPECT_TRUE(sorvel::SorvReadDayFile(huge).lines.empty());
  // A line past the reader's limit counts as damaged.
  EXPECT_FALSE(sorvel::SorvReadDayFile(fileOf({std::string(5000, 'y')}), 4096).complete);
}

TEST(SorvDayFile, NamesAreTheBase64OfTheDay) {
  EXPECT_EQ(sorvel::SorvDayFileName("20240131"), "MjAyNDAxMzE=");
  EXPECT_FALSE(sorvel::SorvDayFileName(std::string(48, '1')));
}

}  // namespace
