// The dispatcher's framed POST against a loopback HTTP peer: the peer checks the 3-byte head and
// answers with flagged replies; compression on the test side is zlib's own.

#include <gtest/gtest.h>
#include <zlib.h>

#include "push/YrkDispatcher.h"
#include "tests/peers/HttpPeer.h"
#include "tests/push/PushFixture.h"

namespace kuile::test {
namespace {

using yrk::YrkDispatcher;

// windowBits picks the wrapper: 15 gives a zlib stream, 31 (15 + 16) a gzip one. The single
// Z_FINISH call must find room for everything, hence deflateBound plus a margin; total_out then
// cuts the buffer to the bytes written.
std::string deflated(const std::string& text, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// 47 is 15 + 32, which lets zlib detect a zlib or gzip header by itself. Output is limited to
// 65536 bytes, and a damaged, unfinished or longer stream gives an empty string, so a comparison
// with real text fails.
std::string inflated(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 47);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  inflateEnd(&zs);
  return out;
}

// The two bytes after the flags stay zero whatever the payload's length, and the reader is
// expected to accept that.
std::string flagged(uint8_t flags, const std::string& payload) {
  return std::string{static_cast<char>(flags), '\0', '\0'} + payload;
}

TEST(YrkDispatcherTest, FramesTheBodyWithItsHead) {
  const std::string small(10, 'a');
  auto framed = YrkDispatcher::frameBody(small);
  ASSERT_TRUE(framed);
  EXPECT_EQ(std::vector<uint8_t>(framed->begin(), framed->begin() + 3), (std::vector<uint8_t>{4, 0, 10}));
  EXPECT_EQ(std::string(framed->begin() + 3, framed->end()), small);

  std::string big;
  for (int i = 0; i < 300; ++i) big += static_cast<char>('a' + i % 7);
  framed = YrkDispatcher::frameBody(big);
  ASSERT_TRUE(framed);
  EXPECT_EQ((*framed)[0], 6);
  // High byte first, and it counts the compressed bytes after the head, not the 300 of the
  // original.
  const size_t length = ((*framed)[1] << 8) | (*framed)[2];
  EXPECT_EQ(length, framed->size() - 3);
  EXPECT_EQ(inflated(std::string(framed->begin() + 3, framed->end())), big);
}

TEST(YrkDispatcherTest, SplitsTheSpeedTestTargetsIntoUrls) {
  // A comma sets off the port, a semicolon ends an entry, and the empty entry between the two
  // semicolons gives no URL.
  EXPECT_EQ(YrkDispatcher::splitSpeedString("a,81;;b"), (std::vector<std::string>{"http://a:81", "http://b"}));
}

TEST(YrkDispatcherTest, ReadsTheReplyByItsFlags) {
  struct Case {
    const char* name;
    std::string reply;
    YrkDispatcher::ReplyStatus status;
    std::string data;
  };
  // Flag 4 marks plain data, 6 gzip and 2 zlib, while 0 means no data even with bytes behind it.
  // std::string{4, 0} is a list of two characters, a reply shorter than the 3-byte head, and not
  // four zeros.
  const Case cases[] = {
      {"04 + data", flagged(4, R"({"st":0})"), YrkDispatcher::ReplyStatus::Data, R"({"st":0})"},
      {"06 + gzip", flagged(6, deflated("zipped", 31)), YrkDispatcher::ReplyStatus::Data, "zipped"},
      {"02 + zlib", flagged(2, deflated("plain zlib", 15)), YrkDispatcher::ReplyStatus::Data, "plain zlib"},
      {"00", flagged(0, "ignored"), YrkDispatcher::ReplyStatus::NoData, ""},
      {"short", std::string{4, 0}, YrkDispatcher::ReplyStatus::Failed, ""},
      {"damaged stream", flagged(6, "not a stream"), YrkDispatcher::ReplyStatus::Failed, ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so the empty data expected of NoData and Failed cannot come from an
    // earlier case.
    std::vector<uint8_t> out;
    const std::vector<uint8_t> bytes(c.reply.begin(), c.reply.end());
    EXPECT_EQ(YrkDispatcher::readReply(bytes, out), c.status) << c.name;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.data) << c.name;
  }
}

TEST_F(PushTest, DispatcherGunzipIsCapped) {
  auto settings = yrk::YrkPushSettings::current();
  settings.maxGunzipBytes = 1000;
  yrk::YrkPushSettings::set(settings);
  std::vector<uint8_t> out;
  // 5000 equal letters pack into few bytes, so it is the inflated size that passes the limit of
  // 1000, not the reply's own.
  const std::string reply = flagged(6, deflated(std::string(5000, 'x'), 31));
  EXPECT_EQ(YrkDispatcher::readReply(std::vector<uint8_t>(reply.begin(), reply.end()), out),
            YrkDispatcher::ReplyStatus::Failed);
}

class YrkDispatcherE2E : public PushTest {
 protected:
  HttpPeer http_;
};

TEST_F(YrkDispatcherE2E, PostsTheFramedBodyAndReadsFlaggedReplies) {
  http_.script("/r", {HttpReply::ok(flagged(4, "hello"), "application/octet-stream"),
                      HttpReply::ok(flagged(6, deflated("unzipped", 31)), "application/octet-stream"),
                      HttpReply::ok(flagged(0, ""), "application/octet-stream"),
                      HttpReply::ok(std::string{6, 0}, "application/octet-stream"), HttpReply::withStatus(500, "bad")});
  auto& dispatcher = YrkDispatcher::getInstance();
  std::optional<std::string> reply;
  EXPECT_TRUE(dispatcher.yrkRequest(http_.url("/r"), "body text", &reply));
  EXPECT_EQ(reply, "hello");
  EXPECT_TRUE(dispatcher.yrkRequest(http_.url("/r"), "body text", &reply));
  EXPECT_EQ(reply, "unzipped");
  EXPECT_TRUE(dispatcher.yrkRequest(http_.url("/r"), "body text", &reply));
  // A reply without data is a success that clears the string left from the request before.
  EXPECT_EQ(reply, std::nullopt);
  EXPECT_FALSE(dispatcher.yrkRequest(http_.url("/r"), "body text", &reply));
  EXPECT_FALSE(dispatcher.yrkRequest(http_.url("/r"), "body text", &reply));
  const auto seen = http_.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("content-type"), "json");
  // The explicit length 3 keeps the zero byte, where a C string would end; 9 is the length of
  // "body text".
  EXPECT_EQ(seen[0].body, std::string("\x04\x00\x09", 3) + "body text");
}

TEST_F(YrkDispatcherE2E, TokenSendsStopAfterThreeFailuresAndMarkSuccess) {
  auto settings = yrk::YrkPushSettings::current();
  settings.httpScheme = "http";
  settings.httpHost = "127.0.0.1:" + std::to_string(http_.port());
  yrk::YrkPushSettings::set(settings);
  http_.script("/", {HttpReply::ok(flagged(4, R"({"st":1})"), "application/octet-stream")});
  auto& dispatcher = YrkDispatcher::getInstance();
  auto& store = yrk::YrkStore::getInstance();
  // Each send is let through the queue before the next, so the failures count up one by one. A
  // reply with st 1 is a failure, and the fourth and fifth sends no longer reach the server.
  for (int i = 0; i < 5; ++i) {
    dispatcher.yrkSend("{}", "TOKEN");
    dispatcher.queue()->sync([] {});
  }
  EXPECT_EQ(http_.requestCount("/"), 3u);
  EXPECT_EQ(store.getDeviceTokenRetryNum(), 3);

  store.saveDeviceTokenRetryNum(0);
  http_.script("/", {HttpReply::ok(flagged(4, R"({"st":0})"), "application/octet-stream")});
  dispatcher.yrkSend("{}", "TOKEN");
  dispatcher.yrkSend("{}", "TOKEN");  // already registered: nothing goes out
  dispatcher.queue()->sync([] {});
  EXPECT_TRUE(store.ifDeviceTokenRegistered());
  // Three failures plus the one success; the peer's count runs on across both scripts.
  EXPECT_EQ(http_.requestCount("/"), 4u);
}

}  // namespace
}  // namespace kuile::test
