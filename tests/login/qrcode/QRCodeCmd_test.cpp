// The QR commands' frame: the bytes of a request's heads, and the checks every reply goes through
// before its command's part. Replies are built with the test side's own codec.

#include "login/qrcode/QRCodeCmd.h"

#include <gtest/gtest.h>

#include "tests/login/qrcode/QrFixture.h"

namespace sorvel::test {
namespace {

using kuile::test::buildQrPackage;
using kuile::test::QrHeads;

// A command whose body is given: the frame alone under test.
class FramedCmd : public QRCodeCmd {
 public:
  FramedCmd() : QRCodeCmd(kCmdQuery) {}
  Bytes body;
  int encode(std::vector<uint8_t>& out) const override {
    QRCodeBodyWriter w;
    w.raw(body);
    return encodeFrame(w, out);
  }
  int decode(std::span<const uint8_t>& in) override {
    // Reading goes through a copy of the span, and the caller's span moves on only when both the
    // prologue and the end were accepted. On failure the caller still has all its bytes.
    auto at = in;
    if (decodePrologue(at) != 0 || decodeEnd(at) != 0) return -1;
    in = at;
    return 0;
  }
};

TEST(QRCodeFrame, EmptyBodyIsTheFortyFourBytesOfTheFrame) {
  FramedCmd cmd;
  cmd.SetPkgCmd(cmd.wCmd);
  cmd.SetPkgClientIP(0x0A000001);
  cmd.SetPkgUin(0x0102030405060708);
  cmd.SetPkgDbID(QRCodeCmd::kDbId);
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);
  // Numbers are written high byte first. Between the start byte 02 and the end byte 03 come the
  // length 0x002C = 44, which counts both of them, the command 0x0012 and the address, later the
  // account in eight bytes. An empty body adds nothing, so the end byte follows at offset 43.
  EXPECT_EQ(out, hexBytes("02"
                          "002C 0012 0000 0A000001 0000 00000000 0000 00000000 0000 00 03 0000"
                          "0032 00000000 0102030405060708"
                          "03"));
  auto parsed = kuile::test::parseQrPackage(out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->heads.length, 44);
  EXPECT_TRUE(parsed->body.empty());
}

TEST(QRCodeFrame, APackageLongerThanItsLengthFieldIsRefused) {
  FramedCmd cmd;
  // The body is sized so that the package is exactly as long as a 16-bit length can say, 0xFFFF.
  cmd.body.assign(QRCodeCmd::kMaxPackage - QRCodeCmd::kFrameBytes, 0x5A);
  // The byte already in the buffer shows that encode appends. The package therefore starts at
  // index 1, and its length field is at indices 2 and 3.
  Bytes out{0xEE};
  ASSERT_EQ(cmd.encode(out), 0);
  EXPECT_EQ(out.size(), 1 + QRCodeCmd::kMaxPackage);
  EXPECT_EQ(out[1 + 1], 0xFF);
  EXPECT_EQ(out[1 + 2], 0xFF);
  cmd.body.push_back(0x5A);
  out = {0xEE};
  // One more body byte would need a length of 65536, which would wrap to 0 in two bytes. The frame
  // is refused and the caller's buffer must be left with only its old byte.
  EXPECT_EQ(cmd.encode(out), -1);
  EXPECT_EQ(out, Bytes{0xEE});
}

// A reply for command 0x12 with `reserved` after the heads, then a change to its bytes.
struct ReplyCase {
  const char* name;
  Bytes (*change)(Bytes);
  int expected;
};

// The reserved part is a two-byte length, high byte first, then the text itself. Empty text still
// leaves the two zero bytes.
Bytes reply(Bytes reserved) {
  QrHeads heads;
  heads.command = QRCodeCmd::kCmdQuery;
  Bytes body{static_cast<uint8_t>(reserved.size() >> 8), static_cast<uint8_t>(reserved.size())};
  body.insert(body.end(), reserved.begin(), reserved.end());
  return buildQrPackage(heads, body);
}

// Offsets 1 and 2 hold the length, straight after the start byte. Cases that cut bytes off use
// this to keep the length true, so that a different check has to refuse them.
void setLength(Bytes& b, size_t n) {
  b[1] = static_cast<uint8_t>(n >> 8);
  b[2] = static_cast<uint8_t>(n);
}

TEST(QRCodeFrame, ReplyPrologueChecks) {
  const ReplyCase cases[] = {
      {"as sent", [](Bytes b) { return b; }, 0},
      {"any start byte",
       [](Bytes b) {
         b[0] = 0x7F;
         return b;
       },
       0},
      {"any end byte",
       [](Bytes b) {
         b.back() = 0x00;
         return b;
       },
       0},
      {"length one more",
       [](Bytes b) {
         setLength(b, b.size() + 1);
         return b;
       },
       -1},
      {"length one less",
       [](Bytes b) {
         setLength(b, b.size() - 1);
         return b;
       },
       -1},
      {"another command",
       [](Bytes b) {
         // The command is at offsets 3 and 4; changing the low byte turns 0x12 into 0x31.
         b[4] = 0x31;
         return b;
       },
       -1},
      {"reserved past the end",
       [](Bytes b) {
         // The heads end at offset 42, so offset 44 is the low byte of the reserved length. It now
         // announces five bytes where only the end byte is left.
         b[44] = 0x05;
         return b;
       },
       -1},
      {"no end byte",
       [](Bytes b) {
         b.pop_back();
         // The length is corrected to the shortened size; otherwise the length check would refuse
         // the reply before the missing end byte mattered.
         setLength(b, b.size());
         return b;
       },
       -1},
      {"shorter than the heads",
       [](Bytes b) {
         b.resize(30);
         setLength(b, 30);
         return b;
       },
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.change(reply({}));
    FramedCmd cmd;
    std::span<const uint8_t> in(bytes);
    EXPECT_EQ(cmd.decode(in), c.expected);
    // An accepted reply is used up to its last byte, a refused one leaves the span at its full
    // size.
    EXPECT_EQ(in.size(), c.expected == 0 ? 0u : bytes.size());
  }
}

TEST(QRCodeFrame, ReservedTextOfAnyLengthThatFitsIsSkippedAndTheHeadsKept) {
  QrHeads heads;
  heads.command = QRCodeCmd::kCmdQuery;
  heads.clientIp = 0xC0A80001;
  heads.account = 77;
  // Three reserved bytes after their length 0003: the reader has to step over them to find the end
  // byte, and the heads stay readable afterwards.
  Bytes body = hexBytes("0003 616263");
  Bytes bytes = buildQrPackage(heads, body);
  FramedCmd cmd;
  std::span<const uint8_t> in(bytes);
  ASSERT_EQ(cmd.decode(in), 0);
  EXPECT_EQ(cmd.PkgCmd(), QRCodeCmd::kCmdQuery);
  EXPECT_EQ(cmd.PkgLen(), bytes.size());
  EXPECT_EQ(cmd.PkgClientIP(), 0xC0A80001u);
  EXPECT_EQ(cmd.PkgUin(), 77u);
  EXPECT_EQ(cmd.PkgDbID(), 3);
  EXPECT_EQ(cmd.stCldPkgHead.wVersion, 50);
}

}  // namespace
}  // namespace sorvel::test
