/*
 * Checks an upload protocol at the level of single bytes and single decisions, with no network
 * involved. Frames made by the builder are read back with big-endian helpers, while server replies
 * are assembled by hand, so the parser is not tested against the builder's own output. The upload
 * plan is fed ready-made reply values, which keeps its decisions independent of the parsing.
 */
#include "openplatform/DravoStorageFrame.h"

#include <gtest/gtest.h>

namespace openplatform::dravo {
namespace {

uint32_t be32(const Bytes& b, std::size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// Builds a 16-byte head (four fixed bytes, the code, a zero word, the body length) and then the
// body. Passing declared replaces the true length, which lets a test promise more bytes than
// follow.
Bytes reply(uint32_t code, Bytes body, std::optional<uint32_t> declared = std::nullopt) {
  Bytes out = {0xAB, 0xCD, 0x98, 0x76};
  auto put = [&](uint32_t v) {
    // The shift must be signed: it runs 24, 16, 8, 0 and the loop ends when it drops below zero.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  put(code);
  put(0);
  put(declared.value_or(static_cast<uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(DravoHex, DecodesPairsAndRefusesTheRest) {
  EXPECT_EQ(Vkp_NSDataFromHex16String("0a ff"), (Bytes{0x0A, 0xFF}));
  EXPECT_EQ(Vkp_NSDataFromHex16String(""), Bytes{});
  EXPECT_EQ(Vkp_NSDataFromHex16String("0g"), std::nullopt);
  EXPECT_EQ(Vkp_NSDataFromHex16String("abc"), std::nullopt);
}

TEST(DravoFrame, LaysOutHeadKeyDigestAndChunk) {
  const Bytes digest(20, 0x5A);
  const Bytes chunk = {1, 2, 3};
  // One key shorter than the 304-byte slot, one that fills it and one that is too long. The frame
  // size is the same for all three, so the fields after the key never move.
  for (std::size_t keyLen : {10u, 304u, 400u}) {
    SCOPED_TRACE(keyLen);
    const Bytes key(keyLen, 0xC5);
    // The chunk ends exactly at the file size, 999997 + 3 = 1000000, which is the last position
    // still accepted.
    auto f = buildUploadFrame(key, digest, 1000000, 999997, chunk);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 356u + 3);
    EXPECT_EQ(be32(*f, 0), 0xABCD9876u);
    EXPECT_EQ(be32(*f, 4), 1000u);
    EXPECT_EQ(be32(*f, 8), 0u);
    // The length leaves out the 16-byte head: 2 + 304 + 2 + 20 + 4 + 4 + 4 + 3 = 343.
    EXPECT_EQ(be32(*f, 12), 343u);
    EXPECT_EQ(be16(*f, 16), 304);
    // A 10-byte key is kept whole and followed by 294 zeros; a 400-byte key is cut to its first
    // 304 bytes.
    const std::size_t kept = std::min<std::size_t>(keyLen, 304);
    EXPECT_EQ(std::count(f->begin() + 18, f->begin() + 18 + kept, 0xC5), static_cast<long>(kept));
    EXPECT_EQ(std::count(f->begin() + 18 + kept, f->begin() + 322, 0), static_cast<long>(304 - kept));
    EXPECT_EQ(be16(*f, 322), 20);
    EXPECT_EQ(Bytes(f->begin() + 324, f->begin() + 344), digest);
    EXPECT_EQ(be32(*f, 344), 1000000u);
    EXPECT_EQ(be32(*f, 348), 999997u);
    EXPECT_EQ(be32(*f, 352), 3u);
    EXPECT_EQ(Bytes(f->begin() + 356, f->end()), chunk);
  }
  EXPECT_FALSE(buildUploadFrame({}, Bytes(19, 0), 10, 0, chunk));    // digest not 20 bytes
  EXPECT_FALSE(buildUploadFrame({}, digest, 1ull << 32, 0, chunk));  // past 32 bits
  EXPECT_FALSE(buildUploadFrame({}, digest, 2, 0, chunk));           // chunk past the file
}

TEST(DravoReply, ReadsStatesAndNeverPastTheBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    StorageReply::Kind kind;
  };
  // Apart from its first byte this equals the "complete" reply below, so only the damaged head can
  // make it unreadable.
  Bytes noMagic = reply(0, {1});
  noMagic[0] = 0;
  // The first body byte is the state, and state 0 needs four offset bytes after it. An empty body
  // is unreadable with code 0 but still a server error with code 77, so the code is judged before
  // the body.
  const Case cases[] = {
      {"short", Bytes(15, 0), StorageReply::Kind::Unreadable},
      {"no magic", noMagic, StorageReply::Kind::Unreadable},
      {"server error", reply(77, {}), StorageReply::Kind::ServerError},
      {"next offset", reply(0, {0, 0, 8, 0, 0}), StorageReply::Kind::SendOffset},
      {"offset cut short", reply(0, {0, 0, 8}), StorageReply::Kind::Unreadable},
      {"complete", reply(0, {1}), StorageReply::Kind::Complete},
      {"resend", reply(0, {2}), StorageReply::Kind::Resend},
      {"other state", reply(0, {9}), StorageReply::Kind::UnknownState},
      {"empty body", reply(0, {}), StorageReply::Kind::Unreadable},
      {"declared past the bytes", reply(0, {1}, 100), StorageReply::Kind::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseStorageReply(c.bytes).kind, c.kind);
  }
  // The offset bytes 0, 8, 0, 0 read big-endian give 8 * 65536 = 524288.
  EXPECT_EQ(parseStorageReply(reply(0, {0, 0, 8, 0, 0})).nextOffset, 524288u);
  EXPECT_EQ(parseStorageReply(reply(77, {})).returnCode, 77u);
  EXPECT_EQ(downloadErrorCode(reply(5, {})), 5u);
  EXPECT_EQ(downloadErrorCode(reply(0, {1})), std::nullopt);
}

TEST(DravoPlan, FollowsTheServerAndIsCapped) {
  EXPECT_FALSE(UploadPlan::forFile(0));
  EXPECT_FALSE(UploadPlan::forFile(1ull << 32));
  auto plan = *UploadPlan::forFile(1000000);
  EXPECT_EQ(plan.offset(), 0u);
  EXPECT_EQ(plan.length(), 524288u);
  auto step = plan.onReply({StorageReply::Kind::SendOffset, 0, 524288});
  EXPECT_EQ(step.next, UploadPlan::Next::SendChunk);
  EXPECT_EQ(plan.offset(), 524288u);
  // What is left after the first chunk: 1000000 - 524288 = 475712.
  EXPECT_EQ(plan.length(), 475712u);
  step = plan.onReply({StorageReply::Kind::Resend});
  EXPECT_EQ(step.next, UploadPlan::Next::SendChunk);
  EXPECT_EQ(plan.offset(), 524288u);
  EXPECT_EQ(plan.length(), 475712u);
  EXPECT_EQ(plan.onReply({StorageReply::Kind::Complete}).next, UploadPlan::Next::Succeeded);

  auto err = plan.onReply({StorageReply::Kind::ServerError, 42});
  EXPECT_EQ(err.errorCode, 1);
  EXPECT_EQ(err.serverCode, 42u);
  // An offset equal to the file size leaves nothing to send, so it ends in the same error as an
  // unknown state.
  EXPECT_EQ(plan.onReply({StorageReply::Kind::SendOffset, 0, 1000000}).errorCode, 7);
  EXPECT_EQ(plan.onReply({StorageReply::Kind::UnknownState}).errorCode, 7);

  // A server that keeps asking for the same chunk is stopped.
  auto endless = *UploadPlan::forFile(10);
  std::size_t sent = 0;
  while (endless.onReply({StorageReply::Kind::Resend}).next == UploadPlan::Next::SendChunk) ++sent;
  // The first chunk goes out before any reply, so it adds one to the sends counted in the loop.
  EXPECT_EQ(sent + 1, endless.maxRoundTrips());
}

}  // namespace
}  // namespace openplatform::dravo
