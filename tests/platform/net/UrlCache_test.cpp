/*
 * Exercises the response cache's memory store, its disk store and the freshness rule. Tests that
 * build a cache declare the temporary home first, so it outlives the cache that works inside it.
 * The constructor takes the memory capacity, the disk capacity and a folder name, and several
 * tests pass zero for memory so that a lookup has to go to the file on disk. They then change or
 * remove files in the folder and ask the same cache again.
 */
#include "platform/net/UrlCache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/AppFolders.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;

// The URL must parse, since the result is dereferenced unchecked. The stamp is the current time,
// so with max-age=60 the entry counts as fresh for the next minute.
CachedUrlResponse entry(const std::string& url, std::size_t size) {
  CachedUrlResponse c{UrlResponse(*Url::parse(url)), std::vector<uint8_t>(size, 'x'), std::chrono::system_clock::now()};
  c.response.statusCode = 200;
  c.response.mimeType = "text/html";
  c.response.headers = {{"Cache-Control", "max-age=60"}};
  return c;
}

TEST(UrlCache, KeepsEntriesOnDiskUnderTheCachesFolder) {
  kuile::test::TempHome home;
  const UrlRequest req(*Url::parse("http://h.test/a#frag"));
  {
    // The inner scope destroys this cache before the second one opens the folder, so the later hit
    // can only come from disk.
    UrlCache cache(1 << 20, 1 << 20, "nsurlcache");
    EXPECT_EQ(cache.diskFolder(), AppFolders::caches() / "nsurlcache");
    cache.storeCachedResponse(entry("http://h.test/a", 100), req);
    EXPECT_GT(cache.currentMemoryUsage(), 0u);
  }
  // Entries hold what the user browsed: owner-only.
  EXPECT_EQ(kuile::test::modeOf(AppFolders::caches() / "nsurlcache"), 0700u);
  for (const auto& e : std::filesystem::directory_iterator(AppFolders::caches() / "nsurlcache")) {
    EXPECT_EQ(kuile::test::modeOf(e.path()), 0600u) << e.path();
  }
  // A new cache on the same folder finds it (the fragment is not part of the key).
  UrlCache again(1 << 20, 1 << 20, "nsurlcache");
  auto got = again.cachedResponse(UrlRequest(*Url::parse("http://h.test/a")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), 100u);
  EXPECT_EQ(got->response.statusCode, 200);
  // The header went in as "Cache-Control" and is asked for in lower case, so names must match
  // without regard to case.
  EXPECT_EQ(findHeader(got->response.headers, "cache-control"), "max-age=60");
  EXPECT_TRUE(isFresh(*got, std::chrono::system_clock::now()));

  again.removeAllCachedResponses();
  EXPECT_FALSE(again.cachedResponse(req));
  EXPECT_EQ(again.currentMemoryUsage(), 0u);
  EXPECT_EQ(again.currentDiskUsage(), 0u);
}

// Emptying the cache (at a memory warning) and trimming it remove its own entries alone: a file of
// someone else's in its folder stays, and so does whatever a link there points at.
TEST(UrlCache, RemovesOnlyItsOwnEntriesAndNothingThroughALink) {
  kuile::test::TempHome home;
  // With no memory capacity the entry lives on disk alone, and the miss after emptying shows that
  // its file is gone.
  UrlCache cache(0, 1 << 20, "nsurlcache");
  const UrlRequest req(*Url::parse("http://h.test/a"));
  cache.storeCachedResponse(entry("http://h.test/a", 100), req);
  const auto folder = *cache.diskFolder();
  const auto elsewhere = home.root() / "elsewhere";
  ASSERT_TRUE(std::filesystem::create_directories(elsewhere / "inside"));
  std::ofstream(elsewhere / "inside" / "file") << "someone's";
  std::ofstream(folder / "notes") << "someone's";
  // A removal that followed this link would reach elsewhere/inside/file, which the last check
  // looks for.
  std::filesystem::create_directory_symlink(elsewhere, folder / "0123456789abcdef0123456789abcdef");
  cache.removeAllCachedResponses();
  EXPECT_FALSE(cache.cachedResponse(req));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "inside" / "file"));
  // The standard remove_all deletes a symlink itself and does not follow it, so the folder behind
  // it is untouched here too.
  std::filesystem::remove_all(folder);
}

TEST(UrlCache, StaysWithinItsCapacities) {
  kuile::test::TempHome home;
  UrlCache cache(20000, 0, std::nullopt);
  // A twentieth of 20000 is 1000 bytes, which the body alone already reaches.
  cache.storeCachedResponse(entry("http://h.test/big", 1000), UrlRequest(*Url::parse("http://h.test/big")));
  EXPECT_FALSE(cache.cachedResponse(UrlRequest(*Url::parse("http://h.test/big"))));  // over a twentieth
  // The bodies add up to only 1000 bytes, so entry 0 can be pushed out for space only if an entry
  // is charged for more than its body: over 200 bytes on average across the hundred.
  for (int i = 0; i < 100; ++i) {
    const std::string u = "http://h.test/" + std::to_string(i);
    cache.storeCachedResponse(entry(u, 10), UrlRequest(*Url::parse(u)));
  }
  EXPECT_LE(cache.currentMemoryUsage(), 20000u);
  EXPECT_TRUE(cache.cachedResponse(UrlRequest(*Url::parse("http://h.test/99"))));
  EXPECT_FALSE(cache.cachedResponse(UrlRequest(*Url::parse("http://h.test/0"))));
}

// Ages and stamps past the clock's range: held to it, never wrapped into a wrong answer.
TEST(UrlCache, FreshnessHoldsFiguresPastTheClocksRange) {
  // One reading of the clock serves both the stamps and the check, so the 59 and 61 second cases
  // sit exactly one second either side of max-age=60.
  const auto now = std::chrono::system_clock::now();
  // Where the clock counts 64-bit nanoseconds it reaches about 292 years either side of 1970,
  // while this max-age is some 31,700 years. In the second row the true age is under 350 years, so
  // "false" is the answer for a lifetime cut to the clock's range. In the fourth, a plain
  // subtraction would wrap to a negative age and look fresh.
  struct Case {
    const char* cacheControl;
    std::chrono::system_clock::time_point storedAt;
    bool fresh;
  } cases[] = {
      {"max-age=999999999999", now - std::chrono::hours(24), true},
      {"max-age=999999999999", std::chrono::system_clock::time_point::min(), false},
      {"max-age=999999999999", std::chrono::system_clock::time_point::max(), true},
      {"max-age=60", std::chrono::system_clock::time_point::min(), false},
      {"max-age=60", now - std::chrono::seconds(61), false},
      {"max-age=60", now - std::chrono::seconds(59), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheControl);
    CachedUrlResponse e = entry("http://h.test/f", 1);
    e.response.headers = {{"Cache-Control", c.cacheControl}};
    e.storedAt = c.storedAt;
    EXPECT_EQ(isFresh(e, now), c.fresh);
  }
}

TEST(UrlCache, StoredStampsOfAnySizeReadBack) {
  kuile::test::TempHome home;
  UrlCache cache(0, 1 << 20, "c");
  const UrlRequest req(*Url::parse("http://h.test/d"));
  cache.storeCachedResponse(entry("http://h.test/d", 10), req);
  // The single store above must have written a file, as dereferencing an end iterator is
  // undefined.
  const auto file = std::filesystem::directory_iterator(*cache.diskFolder())->path();
  // Read as seconds, 9300000000 is just past the 9223372036 that 64-bit nanoseconds can hold, and
  // 1e300 fits no integer type. The freshness answer is discarded: what matters is that the entry
  // is found and the sum can be done for each stamp.
  for (const char* stamp : {"1e300", "-1e300", "9300000000", "-9300000000", "1700000000.5"}) {
    SCOPED_TRACE(stamp);
    // An entry file is one line of JSON, a newline, then the raw body. The URL has to stay the one
    // asked for, or the lookup could miss for another reason.
    std::string head = R"({"url":"http://h.test/d","status":200,"mime":"text/html",)"
                       R"("headers":[["Cache-Control","max-age=999999999999"]],"stored":)";
    head.append(stamp).append("}\nbody");
    ASSERT_TRUE(writeFileAtomically(file, std::string_view(head)));
    auto got = cache.cachedResponse(req);
    ASSERT_TRUE(got);
    (void)isFresh(*got, std::chrono::system_clock::now());
  }
}

TEST(UrlCache, DamagedDiskEntriesReadAsMissing) {
  kuile::test::TempHome home;
  UrlCache cache(0, 1 << 20, "c");
  const UrlRequest req(*Url::parse("http://h.test/d"));
  cache.storeCachedResponse(entry("http://h.test/d", 10), req);
  for (const auto& e : std::filesystem::directory_iterator(*cache.diskFolder())) {
    // The head is still valid JSON with a newline and a body after it. What is wrong is a number
    // where the URL string belongs, and the absent fields.
    ASSERT_TRUE(writeFileAtomically(e.path(), std::string_view("{\"url\":5}\nbody")));
  }
  EXPECT_FALSE(cache.cachedResponse(req));
}

}  // namespace
