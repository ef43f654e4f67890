#include "login/core/SorvDayFile.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

// Records are zlib's one-call compression of the line, whatever lines came before on the thread:
// the kept compression state must carry nothing from one line into the next.
TEST(SorvDayFile, RecordsAreTheOneCallCompressionOfEachLine) {
  const std::string lines[] = {"x",
                               "[2024-01-31 10:00:00.000][1a][f.cpp][12]func[         0] ok\n",
                               std::string(70000, 'a'),
                               "x",
                               std::string("\0\xff\x01binary", 9),
                               std::string(3000, 'b').append("tail")};
  std::vector<uint8_t> appended = {0xAA};  // what the buffer held stays
  std::vector<uint8_t> expected = {0xAA};
  for (const auto& line : lines) {
    uLongf size = ::compressBound(static_cast<uLong>(line.size()));
    std::vector<uint8_t> z(size);
    ASSERT_EQ(::compress(z.data(), &size, reinterpret_cast<const Bytef*>(line.data()), line.size()), Z_OK);
    expected.insert(expected.end(), {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                     static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    expected.insert(expected.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(size));
    ASSERT_TRUE(sorvel::SorvAppendDayFileRecord(bytes(line), appended));
    EXPECT_EQ(sorvel::SorvDayFileRecord(bytes(line)),
              std::vector<uint8_t>(expected.end() - 4 - static_cast<std::ptrdiff_t>(size), expected.end()));
  }
  EXPECT_EQ(appended, expected);
  EXPECT_FALSE(sorvel::SorvAppendDayFileRecord({}, appended));
  EXPECT_EQ(appended, expected);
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
