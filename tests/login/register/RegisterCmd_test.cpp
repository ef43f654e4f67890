// The registration frame: the request head, and the reply head and shared pieces as the commands
// read them. Replies are built with the test side's own codec.

#include "login/register/RegisterCmd.h"

#include <gtest/gtest.h>

#include "login/register/RegisterCmds.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/RegisterCodec.h"

namespace sorvel::test {
namespace {

using kuile::test::buildRegisterReply;
using kuile::test::regBytes8;
using kuile::test::regNotice;
using Bytes = std::vector<uint8_t>;

// A command with nothing in its body, to see the frame alone.
struct EmptyBodyCmd : RegisterCmd {
  using RegisterCmd::RegisterCmd;
  int encode(Bytes& out) const override { return frame(out, RegisterWriter{}); }
};

class RegisterFrameTest : public QuietLogTest {};

TEST_F(RegisterFrameTest, EmptyBodyIsThirteenBytes) {
  EmptyBodyCmd cmd(0x0102);
  cmd.wVer = 0x0304;
  Bytes out{0xAA};
  ASSERT_EQ(cmd.encode(out), 0);
  EXPECT_EQ(out, Bytes({0xAA, 0x02, 0x00, 0x0D, 0x03, 0x04, 0x01, 0x02, 0x04, 0, 0, 0, 0, 0x03}));
}

TEST_F(RegisterFrameTest, LengthFieldMustBeTheWholeReply) {
  const Bytes good = buildRegisterReply(0, 7, 0, regNotice("ok"));
  for (int delta : {-1, 0, 1}) {
    SCOPED_TRACE(delta);
    Bytes reply = good;
    const unsigned length = static_cast<unsigned>(static_cast<int>(reply.size()) + delta);
    reply[1] = static_cast<uint8_t>(length >> 8);
    reply[2] = static_cast<uint8_t>(length);
    RegisterCmd_0x7 cmd;
    std::span<const uint8_t> in(reply);
    EXPECT_EQ(cmd.decode(in), delta == 0 ? 0 : -1);
    // A failed read leaves the view where it was; a good one stops before the end byte.
    EXPECT_EQ(in.size(), delta == 0 ? 1u : reply.size());
  }
}

TEST_F(RegisterFrameTest, ReservedBytesAreSkippedAndTheVersionTaken) {
  for (const Bytes& reserved : {Bytes{}, Bytes{9, 9, 9, 9, 9}}) {
    SCOPED_TRACE(reserved.size());
    const Bytes reply = buildRegisterReply(1, 7, 5, regNotice("taken"), reserved);
    RegisterCmd_0x7 cmd;
    std::span<const uint8_t> in(reply);
    ASSERT_EQ(cmd.decode(in), 0);
    EXPECT_EQ(cmd.wVer, 1);
    EXPECT_EQ(cmd.cReplayCode, 5);
    EXPECT_EQ(cmd.noticeInfo, "taken");
  }
  // More reserved bytes announced than there are.
  Bytes reply = buildRegisterReply(1, 7, 5, Bytes{});
  reply[7] = 200;
  RegisterCmd_0x7 cmd;
  std::span<const uint8_t> in(reply);
  EXPECT_EQ(cmd.decode(in), -1);
}

// The flows act on the reply's command number; another command's reply is not this one's to read.
TEST_F(RegisterFrameTest, ReplyToAnotherCommandIsRefused) {
  const Bytes reply = buildRegisterReply(0, 6, 0, regNotice(""));
  RegisterCmd_0x7 cmd;
  std::span<const uint8_t> in(reply);
  EXPECT_EQ(cmd.decode(in), -1);
  EXPECT_EQ(cmd.wCmd, 7);
}

TEST_F(RegisterFrameTest, TokenLengthIsUnsigned) {
  const Bytes token(200, 0x7E);
  Bytes rest = regBytes8(token);
  const Bytes notice = regNotice("");
  rest.insert(rest.end(), notice.begin(), notice.end());
  const Bytes reply = buildRegisterReply(0, 5, 0, rest);
  RegisterCmd_0x5 cmd;
  std::span<const uint8_t> in(reply);
  ASSERT_EQ(cmd.decode(in), 0);
  EXPECT_EQ(cmd.tokenData, token);
  EXPECT_EQ(cmd.noticeInfo, "");
}

TEST_F(RegisterFrameTest, NoticeRunningPastTheEndFailsAndTheTokenStays) {
  Bytes rest = regBytes8(Bytes{1, 2, 3});
  rest.insert(rest.end(), {0x00, 0x09, 'a', 'b'});  // nine announced, two there
  const Bytes reply = buildRegisterReply(0, 5, 0, rest);
  RegisterCmd_0x5 cmd;
  std::span<const uint8_t> in(reply);
  EXPECT_EQ(cmd.decode(in), -1);
  EXPECT_EQ(cmd.tokenData, Bytes({1, 2, 3}));
}

TEST_F(RegisterFrameTest, TextsThatAreNotUtf8ReadAsNone) {
  Bytes rest = regBytes8(Bytes{});
  rest.insert(rest.end(), {0x00, 0x02, 0xC3, 0x28});
  const Bytes reply = buildRegisterReply(0, 5, 0, rest);
  RegisterCmd_0x5 cmd;
  std::span<const uint8_t> in(reply);
  ASSERT_EQ(cmd.decode(in), 0);
  EXPECT_FALSE(cmd.noticeInfo);
  EXPECT_TRUE(cmd.tokenData.empty());
}

TEST_F(RegisterFrameTest, TruncatedRepliesFailAtEveryLength) {
  Bytes rest = kuile::test::regPartRest(kuile::test::regPart2("10690000", "REG 1"), Bytes{5, 6}, "notice");
  const Bytes reply = buildRegisterReply(0, 1, 2, rest);
  for (std::size_t n = 0; n + 1 < reply.size(); ++n) {
    // Each cut is a whole reply of its own length, so only the missing pieces fail it.
    Bytes cut(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
    if (cut.size() >= 3) {
      cut[1] = static_cast<uint8_t>(cut.size() >> 8);
      cut[2] = static_cast<uint8_t>(cut.size());
    }
    RegisterCmd_0x1 cmd;
    std::span<const uint8_t> in(cut);
    EXPECT_EQ(cmd.decode(in), -1) << n;
  }
}

}  // namespace
}  // namespace sorvel::test
