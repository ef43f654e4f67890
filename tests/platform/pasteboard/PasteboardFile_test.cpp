/*
 * Pins down how one pasteboard is stored: the bytes its content becomes and the file name its name
 * becomes. The content tests start from sample(), send it through encodePasteboardFile and then
 * either compare what decodePasteboardFile gives back or spoil something and expect no value. The
 * file name test works on names alone.
 */
#include "platform/pasteboard/PasteboardFile.h"

#include <gtest/gtest.h>

#include <set>

namespace {
using platform::decodePasteboardFile;
using platform::encodePasteboardFile;
using platform::PasteboardContent;
using platform::pasteboardFileName;

PasteboardContent sample() {
  PasteboardContent c;
  c.name = "com.vornex.sorvel.guidlist";
  c.persistent = true;
  c.ownerPid = 4242;
  c.ownerStartTime = 0x0102030405060708ull;
  // One type with 32 bytes and one with none, so a type that holds empty data has to survive the
  // round trip too.
  c.items = {{"com.vornex.sorvel.guidlist.data", std::vector<uint8_t>(32, 0x5a)}, {"content", {}}};
  return c;
}

TEST(PasteboardFile, RoundTrips) {
  const auto bytes = encodePasteboardFile(sample());
  EXPECT_EQ(platform::encodedPasteboardFileSize(sample()), bytes.size());
  auto decoded = decodePasteboardFile(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->name, sample().name);
  EXPECT_TRUE(decoded->persistent);
  EXPECT_EQ(decoded->ownerPid, 4242u);
  EXPECT_EQ(decoded->ownerStartTime, sample().ownerStartTime);
  EXPECT_EQ(decoded->items, sample().items);
}

TEST(PasteboardFile, DamagedFilesAreRefused) {
  const auto bytes = encodePasteboardFile(sample());
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decodePasteboardFile(std::span(bytes).first(n))) << "prefix of " << n;
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decodePasteboardFile(longer));

  auto twice = sample();
  // The same type listed twice: even though the content went through the encoder, decoding has to
  // refuse it.
  twice.items.push_back(twice.items.front());
  EXPECT_FALSE(decodePasteboardFile(encodePasteboardFile(twice)));
  auto unnamed = sample();
  unnamed.name.clear();
  EXPECT_FALSE(decodePasteboardFile(encodePasteboardFile(unnamed)));
  auto badFlags = bytes;
  badFlags[4] = 0x80;
  EXPECT_FALSE(decodePasteboardFile(badFlags));
}

TEST(PasteboardFile, FileNamesStayInTheFolderAndDoNotCollide) {
  // "a/b" and "a%2fb" are a pair: the first is written with %2f, so the percent sign of the second
  // must be changed as well or both would share a file. The names of 300 and 301 letters would
  // collide if a long name were merely cut off.
  const std::string names[] = {
      "lumo_register",
      "a/b",
      "a%2fb",
      "..",
      ".",
      "../../etc/passwd",
      std::string("nul\0byte", 8),
      "\xff\xfe",
      "with space",
      std::string(300, 'x'),
      std::string(301, 'x'),
      std::string(80, '/'),
  };
  std::set<std::string> seen;
  for (const auto& name : names) {
    const std::string file = pasteboardFileName(name);
    EXPECT_LE(file.size(), 255u) << name;
    EXPECT_EQ(file.find('/'), std::string::npos) << name;
    EXPECT_EQ(file.find('\0'), std::string::npos) << name;
    EXPECT_NE(file[0], '.') << name;
    EXPECT_TRUE(seen.insert(file).second) << "collision for " << name;
  }
  EXPECT_EQ(pasteboardFileName("lumo_register"), "n-lumo_register.pb");
  EXPECT_EQ(pasteboardFileName("a/b"), "n-a%2fb.pb");
  EXPECT_EQ(pasteboardFileName(std::string(300, 'x')).substr(0, 2), "h-");
}

}  // namespace
