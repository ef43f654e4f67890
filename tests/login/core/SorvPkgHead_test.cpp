/*
 * Checks the byte layout of the two packet heads. The client head is filled through setters and
 * appended to a buffer by encode; the server head is read by decode from a span that moves forward
 * only on success. Numbers are big-endian in both, and the tests compare either literal bytes or
 * fields read back one at a time.
 */
#include "login/core/SorvPkgHead.h"

#include <gtest/gtest.h>

#include <vector>

#include "login/core/SorvLog.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/RecordCodec.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;

class SorvPkgHeadTest : public test::QuietLogTest {};

TEST_F(SorvPkgHeadTest, EcdhClientHeadIsTheKnownTwentyFiveBytes) {
  SorvPkgHead head = SorvPkgHead::initWithVerWithEcdh(kSorvPkgVersion, 0, 1);
  head.setPkgCmd(kSorvCmdLogin);
  head.setPkgUin(10001);
  Bytes out;
  ASSERT_EQ(head.encode(out), 0);
  // In order: version 1F41, command 0810, a zero word, the number 10001 as 00002711, the bytes 03,
  // 07 and 00, then three four-byte values of which the first is 1. That makes 2+2+2+4+3+12 = 25
  // bytes.
  const Bytes expected{0x1F, 0x41, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x27, 0x11, 0x03, 0x07, 0x00,
                       0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(out, expected);

  head.setCmdVer(0);
  out.clear();
  head.encode(out);
  // The command version sits at offset 11, after 2+2+2+4+1 bytes. It is 7 for a head made with
  // Ecdh and 0 for one made without.
  EXPECT_EQ(out[11], 0x00);
  EXPECT_EQ(SorvPkgHead::initWithVer(kSorvPkgVersion, 0, 1).cmdVer(), 0);
}

TEST_F(SorvPkgHeadTest, ClientHeadReadsBackFieldByField) {
  SorvPkgHead head = SorvPkgHead::initWithVer(0xA1B2, 0xC3D4E5F6, 0x01020304);
  head.setPkgCmd(kSorvCmdTransfer);
  head.setPkgUin(0xFEDCBA98);
  head.setCmdVer(6);
  Bytes out{0x02};  // the frame's start byte stays in front
  ASSERT_EQ(head.encode(out), 0);
  ASSERT_EQ(out.size(), 1 + SorvPkgHead::kClientHeadSize);

  kuile::test::RecordReader in(std::span<const uint8_t>(out).subspan(1));
  EXPECT_EQ(in.u16(), 0xA1B2);
  EXPECT_EQ(in.u16(), kSorvCmdTransfer);
  EXPECT_EQ(in.u16(), 0);
  EXPECT_EQ(in.u32(), 0xFEDCBA98u);
  EXPECT_EQ(in.u8(), 3);
  EXPECT_EQ(in.u8(), 6);
  EXPECT_EQ(in.u8(), 0);
  // The third argument of initWithVer goes out before the second, so swapping them would show
  // here.
  EXPECT_EQ(in.u32(), 0x01020304u);
  EXPECT_EQ(in.u32(), 0xC3D4E5F6u);
  EXPECT_EQ(in.u32(), 0u);
  EXPECT_EQ(in.left(), 0u);
}

TEST_F(SorvPkgHeadTest, ResetClearsOnlyRetryAndInstance) {
  SorvPkgHead head = SorvPkgHead::initWithVerWithEcdh(kSorvPkgVersion, 7, 1);
  head.setPkgCmd(kSorvCmdLogin);
  head.setPkgUin(42);
  EXPECT_TRUE(head.resetHead());
  EXPECT_EQ(head.pkgCmd(), kSorvCmdLogin);
  EXPECT_EQ(head.pkgUin(), 42u);
  EXPECT_EQ(head.cmdVer(), 7);
  EXPECT_EQ(head.clientHead().dwPubNo, 7u);
  EXPECT_EQ(head.clientHead().cRetryTimes, 0);
  EXPECT_EQ(head.clientHead().dwInstanceID, 0u);
}

TEST_F(SorvPkgHeadTest, ServerHeadRoundTripsAndAShortOneIsRefused) {
  kuile::test::RecordWriter w;
  w.u16(kSorvPkgVersion).u16(kSorvCmdLogin).u16(0x0102).u32(10001).u16(0xBEEF).u8(9);
  const Bytes full = w.data();
  ASSERT_EQ(full.size(), SorvPkgHead::kServerHeadSize);

  SorvPkgHead head = SorvPkgHead::initWithVerWithEcdh(kSorvPkgVersion, 0, 1);
  // Each length from 0 to 12 is one of the 2+2+2+4+2+1 = 13 bytes short or more. A refused head
  // must leave both the span and the stored fields as they were, so the same object can be used
  // for each try.
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    std::span<const uint8_t> in(cut);
    EXPECT_EQ(head.decode(in), -1) << n;
    EXPECT_EQ(in.size(), n);
    EXPECT_EQ(head.serverHead().wCommand, 0);
  }

  Bytes withBody = full;
  withBody.push_back(0x55);
  std::span<const uint8_t> in(withBody);
  ASSERT_EQ(head.decode(in), 0);
  // Only the head is taken; the body byte stays in the span for the next reader.
  EXPECT_EQ(in.size(), 1u);
  const stServerPkgHead& s = head.serverHead();
  EXPECT_EQ(s.wVersion, kSorvPkgVersion);
  EXPECT_EQ(s.wCommand, kSorvCmdLogin);
  EXPECT_EQ(s.wSeq_num, 0x0102);
  EXPECT_EQ(s.dwUin, 10001u);
  EXPECT_EQ(s.wFlag, 0xBEEF);
  EXPECT_EQ(s.cRetryTimes, 9);

  std::span<const uint8_t> exact(full);
  EXPECT_EQ(head.decode(exact), 0);
  EXPECT_TRUE(exact.empty());
}

}  // namespace
}  // namespace sorvel
