// The scanning device's commands: the 0x13 and 0x14 requests byte for byte, the verify reply's
// records applied only after the reply is read whole, and the confirm reply's enciphered ticket
// block saved under the file key, or refused whole.

#include <gtest/gtest.h>

#include "login/core/SorvCrypt.h"
#include "login/qrcode/QRCodeCmd_0x13.h"
#include "login/qrcode/QRCodeCmd_0x14.h"
#include "platform/plist/PlistValue.h"
#include "tests/login/qrcode/QrFixture.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using kuile::test::qrConfirmReply;
using kuile::test::qrTicketBlock;
using kuile::test::qrVerifyReply;
using kuile::test::tlvBytes;

constexpr uint32_t kAppId = 0x2001;
// In the request bytes below this number appears as 0x4E22.
constexpr uint64_t kUin = 20002;
const Bytes kName = {'W', 'e', 'b'};

Bytes package(uint16_t command, uint64_t uin, const Bytes& body) {
  kuile::test::QrHeads heads;
  heads.command = command;
  heads.account = uin;
  return kuile::test::buildQrPackage(heads, body);
}

template <typename Cmd>
int read(Cmd& cmd, const Bytes& bytes) {
  // Decoding moves only this local span, so callers see the result code and what the command kept,
  // not how many bytes were used.
  std::span<const uint8_t> in(bytes);
  return cmd.decode(in);
}

// ----- 0x13

TEST(QRCodeCmd0x13, RequestBody) {
  QRCodeCmd_0x13 cmd;
  cmd.SetPkgCmd(cmd.wCmd);
  cmd.SetPkgUin(kUin);
  cmd.dwAppid = kAppId;
  cmd.ddwUin = kUin;
  cmd.qrCodeSig = Bytes{0xA1, 0xA2, 0xA3};
  cmd.clientSt = Bytes{0xB1, 0xB2, 0xB3, 0xB4};
  cmd.guid = Bytes(16, 0x47);
  // These tags only ask for records in the reply. They are written as a count and bare tags, while
  // the setTlv records follow with tag, length and value.
  for (uint16_t t : {3, 5, 20}) cmd.addReqTlv(t);
  cmd.setTlv(9, Bytes{'c', 'o', 'm', '.', 'k'});
  cmd.setTlv(12, Bytes{0xD1, 0xD2, 0xD3, 0xD4});
  // A missing value must not become an empty record: the request below counts two records, 9 and
  // 12.
  cmd.setTlv(13, std::nullopt);  // ignored
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);
  auto parsed = kuile::test::parseQrPackage(out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->heads.account, kUin);
  // The fixed fields take 26 bytes, including the two lengths and both counts. Added to them are
  // the guid (16), three tags (6), the signature (3), the ticket (4), the two values (5 and 4) and
  // a four-byte head for each of the two records.
  EXPECT_EQ(parsed->body.size(), 26u + 16 + 6 + 3 + 4 + 5 + 4 + 8);
  EXPECT_EQ(parsed->body, hexBytes("0000 00002001 0000000000004E22 0003 A1A2A3 0004 B1B2B3B4"
                                   "47474747474747474747474747474747 02 0000 08 0003 0003 0005 0014"
                                   "0002 0009 0005 636F6D2E6B 000C 0004 D1D2D3D4"));
  // A guid of 15 bytes makes encode fail, and nothing may be left in the output by then.
  cmd.guid.pop_back();
  out.clear();
  EXPECT_EQ(cmd.encode(out), -1);
  EXPECT_TRUE(out.empty());
}

class QRCodeCmd0x13Reply : public QrTest {
 protected:
  static Bytes verified(uint64_t uin, std::vector<Bytes> records) {
    return package(0x13, uin, qrVerifyReply(uin, 0, 1700000001, kName, records));
  }
  // Reading and applying are two steps. decode only fills the command; applyReply, called after a
  // successful read, is what changes the process-wide flag and the stored seed. The account is set
  // first because a reply for another account is refused.
  static int verify(QRCodeCmd_0x13& cmd, const Bytes& reply) {
    cmd.ddwUin = kUin;
    const int rc = read(cmd, reply);
    if (rc == 0) cmd.applyReply();
    return rc;
  }
  // Gives nothing when there is no dictionary, no entry under the account's number, or an entry
  // that is not data, so a test can tell "never stored" from a wrong value.
  static std::optional<Bytes> storedSeed() {
    auto dic = sorvelPlatformInfo->configObjectForKey("SorvelSecGUIDRandSeed");
    const platform::PlistValue* seed = dic ? dic->find(std::to_string(kUin)) : nullptr;
    if (!seed || !seed->data()) return std::nullopt;
    return *seed->data();
  }
};

TEST_F(QRCodeCmd0x13Reply, NeedTicketFlagFollowsEachReplyAndRecordsAreKept) {
  QRCodeCmd_0x13 first;
  // Each record has its own destination: 26 sets the need-ticket flag and is not kept in the
  // dictionary, 5 is kept there, and 13 is stored as the account's seed.
  ASSERT_EQ(verify(first, verified(kUin, {tlvBytes(26, Bytes{1}), tlvBytes(5, Bytes{1, 2, 3, 4}),
                                          tlvBytes(13, Bytes(16, 0x5E))})),
            0);
  EXPECT_EQ(first.cResult, 0);
  EXPECT_EQ(first.dwStTime, 1700000001u);
  EXPECT_EQ(first.appName, "Web");
  EXPECT_EQ(first.rspTlvDataDic().at(5), (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(first.rspTlvDataDic().count(26));
  EXPECT_EQ(sorvelPlatformInfo->needWta1(), 1);
  EXPECT_EQ(storedSeed(), Bytes(16, 0x5E));

  QRCodeCmd_0x13 second;
  ASSERT_EQ(verify(second, verified(kUin, {tlvBytes(26, Bytes{0})})), 0);
  EXPECT_EQ(sorvelPlatformInfo->needWta1(), 0);
  // The flag is raised by hand so that the third reply, which has no record 26, can be seen to
  // clear it. An old request for the ticket must not last into the next verification.
  sorvelPlatformInfo->setNeedWta1(1);
  QRCodeCmd_0x13 third;
  ASSERT_EQ(verify(third, verified(kUin, {})), 0);
  EXPECT_EQ(sorvelPlatformInfo->needWta1(), 0);
}

TEST_F(QRCodeCmd0x13Reply, FlagRecordIsReadWholeAndChangesNothingWhenTheReplyFails) {
  struct Case {
    const char* name;
    Bytes reply;
    int expected;
    uint8_t flag;
  };
  // Both records are complete and readable; only the end byte is gone, and the length is corrected
  // to match. The read therefore fails at the very end, after the flag and the seed were seen, and
  // neither may have been applied.
  Bytes late = verified(kUin, {tlvBytes(26, Bytes{1}), tlvBytes(13, Bytes(16, 0x5E))});
  late.pop_back();  // no end byte
  late[1] = static_cast<uint8_t>(late.size() >> 8);
  late[2] = static_cast<uint8_t>(late.size());
  // In the first case the flag record has three value bytes. Only the first is the flag, and the
  // other two must be skipped, or record 5 would be read from the wrong place. The failing cases
  // all carry expected flag 0, the value set before each round.
  const Case cases[] = {
      {"flag then more value bytes", verified(kUin, {tlvBytes(26, Bytes{1, 0xFF, 0xFF}), tlvBytes(5, Bytes{7})}), 0, 1},
      {"flag record without a byte", verified(kUin, {tlvBytes(26, Bytes{}), tlvBytes(5, Bytes{1})}), -1, 0},
      {"another account", verified(kUin + 1, {tlvBytes(26, Bytes{1})}), -1, 0},
      {"a failure for another account", package(0x13, kUin + 1, qrVerifyReply(kUin + 1, 0x11, 0, {}, {})), -1, 0},
      {"flag and seed, then no end byte", late, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sorvelPlatformInfo->setNeedWta1(0);
    QRCodeCmd_0x13 cmd;
    ASSERT_EQ(verify(cmd, c.reply), c.expected);
    EXPECT_EQ(sorvelPlatformInfo->needWta1(), c.flag);
    if (c.expected == 0) {
      EXPECT_EQ(cmd.rspTlvDataDic().at(5), Bytes{7});
    }
    EXPECT_FALSE(storedSeed());
  }
}

TEST_F(QRCodeCmd0x13Reply, FailureMessages) {
  QRCodeCmd_0x13 text;
  // A refusal by the server is still a readable reply: decode returns 0, the reason is in cResult,
  // and the text takes the place the app name has on success.
  ASSERT_EQ(verify(text, package(0x13, kUin, qrVerifyReply(kUin, 0x30, 0, Bytes{'n', 'o'}, {}))), 0);
  EXPECT_EQ(text.cResult, 0x30);
  EXPECT_EQ(text.errMsg, "no");
  QRCodeCmd_0x13 binary;
  // C0 80 is not valid UTF-8, so there is no message at all rather than a damaged one.
  ASSERT_EQ(verify(binary, package(0x13, kUin, qrVerifyReply(kUin, 0x30, 0, Bytes{0xC0, 0x80}, {}))), 0);
  EXPECT_FALSE(binary.errMsg);
}

// ----- 0x14

TEST(QRCodeCmd0x14, RequestBody) {
  QRCodeCmd_0x14 cmd;
  cmd.SetPkgCmd(cmd.wCmd);
  cmd.dwAppid = kAppId;
  cmd.ddwUin = kUin;
  cmd.qrCodeSig = Bytes{0xA1};
  cmd.clientSt = Bytes{0xB1, 0xB2};
  cmd.setTlv(7, Bytes{0x77});
  // Setting the whole dictionary replaces what was there, so record 7 is missing from the bytes
  // below. Record 24 is empty but present, and goes out as 0018 0000.
  cmd.setTlvDic(std::map<uint16_t, Bytes>{{24, Bytes{}}, {25, Bytes{0x25}}});
  cmd.setTlvDic(std::nullopt);  // ignored
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);
  auto parsed = kuile::test::parseQrPackage(out);
  ASSERT_TRUE(parsed);
  // The fixed part is 21 bytes, the signature 1 and the ticket 2. The empty record costs only its
  // four-byte head, the other one five bytes.
  EXPECT_EQ(parsed->body.size(), 21u + 1 + 2 + 4 + 5);
  EXPECT_EQ(parsed->body, hexBytes("0000 00002001 0000000000004E22 0001 A1 0002 B1B2 08 0002 0018 0000 0019 0001 25"));
}

class QRCodeCmd0x14Reply : public QrTest {
 protected:
  void SetUp() override {
    QrTest::SetUp();
    // The command carries no key of its own in most of these tests, so it deciphers the block with
    // this shared one.
    sorvelPlatformInfo->setScan_A1Key(scanKey);
  }
  Bytes confirmed(const Bytes& block) const {
    return package(0x14, kUin, qrConfirmReply(kUin, 0, 1700000002, kName, block));
  }
  // Builds the record list and enciphers it under the given key, which lets a test use the wrong
  // key on purpose.
  Bytes blockOf(std::vector<Bytes> records, const Bytes& key) const { return qrTicketBlock(records, teaKeyOf(key)); }
  int confirm(QRCodeCmd_0x14& cmd, const Bytes& reply) const {
    cmd.ddwUin = kUin;
    cmd.dwAppid = kAppId;
    return read(cmd, reply);
  }
  // The scan key opens the block, while key is a value inside it, record 30. They differ so that
  // storing the one in place of the other would be noticed.
  const Bytes scanKey = Bytes(16, 0x5C);
  const Bytes key = Bytes(16, 0x3C);
  const Bytes ticket = Bytes(104, 0x7A);
};

TEST_F(QRCodeCmd0x14Reply, BlockUnderTheScanKeyRenewsTheStoredTicket) {
  QRCodeCmd_0x14 cmd;
  const Bytes block =
      blockOf({tlvBytes(30, key), tlvBytes(24, ticket), tlvBytes(25, Bytes{0x25}), tlvBytes(40, Bytes{1})}, scanKey);
  ASSERT_EQ(confirm(cmd, confirmed(block)), 0);
  EXPECT_EQ(cmd.dwStTime, 1700000002u);
  EXPECT_EQ(cmd.appName, "Web");
  // Decoding only keeps the block in the command; the ticket, the record 25 signature and the last
  // account are stored by this call.
  ASSERT_TRUE(cmd.saveTicketBlock());
  const auto stored = storedTicket(kUin);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key, key);
  EXPECT_EQ(stored->ticket, ticket);
  // The app id comes from the command, where confirm() put it, as no record of the block built
  // here holds one.
  EXPECT_EQ(stored->appId, kAppId);
  EXPECT_EQ(sorvelPlatformInfo->noPicSigUser(kUin), Bytes{0x25});
  EXPECT_EQ(sorvelPlatformInfo->lastLoginUserAccount(), std::to_string(kUin));
}

TEST_F(QRCodeCmd0x14Reply, RepliesWhoseBlockIsNotWholeStoreNothing) {
  struct Case {
    const char* name;
    Bytes reply;
    int expected;
  };
  const Bytes good = blockOf({tlvBytes(30, key), tlvBytes(24, ticket)}, scanKey);
  Bytes longBlock = confirmed(good);
  // The block's length one more than what is left before the end byte.
  const size_t at = longBlock.size() - 1 - good.size() - 2;
  // The two length bytes lie just before the block and are overwritten high byte first. The
  // block's size plus 2 reaches past the block and the end byte behind it.
  longBlock[at] = static_cast<uint8_t>((good.size() + 2) >> 8);
  longBlock[at + 1] = static_cast<uint8_t>(good.size() + 2);
  // The first two replies are readable and give 0, but have no block to save. The others fail as a
  // whole. Two are malformed inside the cipher: record 0x18 announces 0x40 = 64 bytes and has one,
  // and a list counting two records holds only one.
  const Case cases[] = {
      {"no block", confirmed({}), 0},
      {"a failure", package(0x14, kUin, qrConfirmReply(kUin, 0x11, 0, Bytes{'x'}, {})), 0},
      {"block longer than the rest", longBlock, -1},
      {"block under another key", confirmed(blockOf({tlvBytes(30, key), tlvBytes(24, ticket)}, key)), -1},
      {"block of more than 1024 plain bytes",
       confirmed(blockOf({tlvBytes(30, key), tlvBytes(24, Bytes(1100, 1))}, scanKey)), -1},
      {"a record of the block past its end", confirmed(blockOf({tlvBytes(30, key), hexBytes("0018 0040 01")}, scanKey)),
       -1},
      {"fewer records than counted",
       confirmed(kuile::test::teaEncryptRandom(hexBytes("0002 001E 0001 01"), teaKeyOf(scanKey))), -1},
      {"another account", package(0x14, kUin + 1, qrConfirmReply(kUin + 1, 0, 0, kName, good)), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QRCodeCmd_0x14 cmd;
    EXPECT_EQ(confirm(cmd, c.reply), c.expected);
    // Whatever the return code, a reply without a whole block leaves nothing to save, and
    // saveTicketBlock has to say so instead of storing a part.
    EXPECT_FALSE(cmd.ticketBlock);
    EXPECT_FALSE(cmd.saveTicketBlock());
    EXPECT_FALSE(sorvelPlatformInfo->pwdSigUser(kUin));
    EXPECT_FALSE(sorvelPlatformInfo->lastLoginUserAccount());
  }
  QRCodeCmd_0x14 failed;
  // Index 1 is the case "a failure", so this depends on the order of the table.
  ASSERT_EQ(confirm(failed, cases[1].reply), 0);
  EXPECT_EQ(failed.cResult, 0x11);
  EXPECT_EQ(failed.errMsg, "x");
}

TEST_F(QRCodeCmd0x14Reply, BlockWithoutAScanKeyIsNotReadable) {
  // Takes back the key SetUp had set. The reply itself is well formed, but a block that can't be
  // opened fails the whole read.
  sorvelPlatformInfo->setScan_A1Key(std::nullopt);
  QRCodeCmd_0x14 cmd;
  EXPECT_EQ(confirm(cmd, confirmed(blockOf({tlvBytes(30, key), tlvBytes(24, ticket)}, scanKey))), -1);
  // A key given to the command itself serves.
  QRCodeCmd_0x14 keyed;
  keyed.scanKey = scanKey;
  EXPECT_EQ(confirm(keyed, confirmed(blockOf({tlvBytes(30, key), tlvBytes(24, ticket)}, scanKey))), 0);
  EXPECT_TRUE(keyed.ticketBlock);
}

}  // namespace
}  // namespace sorvel::test
