// The showing device's commands: the 0x31 and 0x12 requests byte for byte, and their replies
// (written with the test side's codec) read into fields, with a confirmed 0x12 reply's tickets
// saved into this test's stores and read back under the file key.

#include <gtest/gtest.h>

#include "login/core/MemUserAppidSig.h"
#include "login/qrcode/QRCodeCmd_0x12.h"
#include "login/qrcode/QRCodeCmd_0x31.h"
#include "tests/login/qrcode/QrFixture.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using kuile::test::qrPictureReply;
using kuile::test::qrQueryReply;
using kuile::test::qrRecord28;
using kuile::test::tlvBytes;

// Shows up in the expected bytes below as 00002001, since numbers go out high byte first.
constexpr uint32_t kAppId = 0x2001;
constexpr uint64_t kUin = 20002;

// Wraps a body in the test codec's package. The command is the one head field set here; the others
// keep the defaults of QrHeads.
Bytes package(uint16_t command, const Bytes& body) {
  kuile::test::QrHeads heads;
  heads.command = command;
  return kuile::test::buildQrPackage(heads, body);
}

// Hands decode a named span, because decode moves the cursor it is given. The moved cursor is
// dropped and the caller sees just the result: 0 for a reply that was read, -1 for one that was
// refused.
template <typename Cmd>
int read(Cmd& cmd, const Bytes& bytes) {
  std::span<const uint8_t> in(bytes);
  return cmd.decode(in);
}

// ----- 0x31

TEST(QRCodeCmd0x31, RequestBodyCarriesItsRecordsByTag) {
  QRCodeCmd_0x31 cmd;
  cmd.SetPkgCmd(cmd.wCmd);
  cmd.SetPkgDbID(3);
  // The fields are overwritten with short fixed values from here on, so that the body can be
  // compared byte for byte whatever machine runs the test.
  cmd.dwAppid = kAppId;
  auto app = std::make_shared<QRCodeTlv_22>();
  app->dwSSOVer = 5;
  app->dwAppID = kAppId;
  app->dwSubAppID = 7;
  app->guid = Bytes(16, 0x11);
  app->sAppName = app->sAppSig = "a";
  app->sAppVer = "1";
  auto picture = std::make_shared<QRCodeTlv_27>();
  // Replaces the third of record 27's seven numbers. It comes back as 00000005 in the expected
  // bytes and as params[2] at the end of the test.
  picture->qrParams->dwQRSize = 5;
  auto device = std::make_shared<QRCodeTlv_31>();
  device->cIsRoot = 0;
  device->sOs = "L";
  device->sOsVer = "9";
  device->wNetInfo = 2;
  device->sNetDetail = "C";
  device->sAddr = "";
  cmd.addReqTlv(22, app);
  cmd.addReqTlv(27, picture);
  cmd.addReqTlv(29, std::make_shared<QRCodeTlv_29>());
  cmd.addReqTlv(31, device);
  cmd.addReqTlv(31, nullptr);  // ignored
  // Five calls but four records: the null one must not raise the count, or the body would announce
  // a record that isn't there.
  EXPECT_EQ(cmd.wTlvNum, 4);
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);

  auto parsed = kuile::test::parseQrPackage(out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->heads.command, 0x31);
  EXPECT_EQ(parsed->heads.account, 0u);
  // The last 0004 of the first row is the record count. Each record is tag, length, value. Record
  // 22 has length 0x25 = 37: three 4-byte numbers, 16 guid bytes and three texts of 2 + 1 bytes.
  // Record 31 has length 0x10 = 16, and its empty address still takes a two-byte length of zero.
  EXPECT_EQ(parsed->body, hexBytes("0000 00002001 0000000000000000 08 0000 0004"
                                   "0016 0025 00000005 00002001 00000007 11111111111111111111111111111111"
                                   "     0001 61 0001 31 0001 61"
                                   "001B 001E 00000000 00000000 00000005 00000004 00000048 00000002 00000002 0000"
                                   "001D 000A 00 00007FFC 00000000 00"
                                   "001F 0010 00 0001 4C 0001 39 0002 0001 43 0000 0000"));
  // The server finds them by tag, whatever their order.
  auto body = kuile::test::parseQrPictureRequest(parsed->body);
  ASSERT_TRUE(body);
  // Must hold before the lookups below, which dereference what record() gives back.
  ASSERT_EQ(body->records.size(), 4u);
  auto r22 = kuile::test::QrRecord22::decode(body->record(22)->value);
  ASSERT_TRUE(r22);
  EXPECT_EQ(r22->subAppId, 7u);
  EXPECT_EQ(kuile::test::QrRecord27::decode(body->record(27)->value)->params[2], 5u);
  EXPECT_EQ(kuile::test::QrRecord31::decode(body->record(31)->value)->network, 2);
}

// Runs a table of 0x31 replies through decode. The third argument of qrPictureReply is the
// signature when the result is 0 and the message otherwise.
TEST(QRCodeCmd0x31, Replies) {
  const Bytes sig = {0x51, 0x52, 0x53};
  const Bytes png = {0x89, 0x50, 0x4E, 0x47};
  struct Case {
    const char* name;
    Bytes body;
    // What decode returns. A server failure such as 0x11 is still a well-formed reply and gives 0;
    // -1 is kept for bytes that can't be read.
    int expected;
    uint8_t result;
    // Empty optional when the reply has no record 23.
    std::optional<Bytes> picture;
    uint32_t expire;
    uint16_t query;
    // Three outcomes are told apart: no value on success or when the text is not UTF-8, an empty
    // string when a failure has no text, and the text itself otherwise.
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"success without records", qrPictureReply(kAppId, 0, sig, {}), 0, 0, std::nullopt, 0, 0, std::nullopt},
      {"picture, times and an unknown record",
       qrPictureReply(kAppId, 0, sig, {tlvBytes(23, png), qrRecord28(120, 3), tlvBytes(40, Bytes{1, 2, 3})}), 0, 0, png,
       120, 3, std::nullopt},
      {"record 28 of 8 bytes, then the picture",
       qrPictureReply(kAppId, 0, sig, {tlvBytes(28, hexBytes("00000078 0003 FFFF")), tlvBytes(23, png)}), 0, 0, png,
       120, 3, std::nullopt},
      {"failure with an empty message", qrPictureReply(kAppId, 0x11, {}, {}), 0, 0x11, std::nullopt, 0, 0, ""},
      {"failure with a message", qrPictureReply(kAppId, 0x11, Bytes{'n', 'o'}, {}), 0, 0x11, std::nullopt, 0, 0, "no"},
      {"failure with a message that is not UTF-8", qrPictureReply(kAppId, 0x11, Bytes{0xFF, 0xFE}, {}), 0, 0x11,
       std::nullopt, 0, 0, std::nullopt},
      {"record 28 of 4 bytes", qrPictureReply(kAppId, 0, sig, {tlvBytes(28, Bytes{0, 0, 0, 1})}), -1, 0, std::nullopt,
       0, 0, std::nullopt},
      {"fewer records than counted",
       [&] {
         Bytes b = qrPictureReply(kAppId, 0, sig, {tlvBytes(23, png)});
         // The index adds up the fields before it: 2 leading bytes, 4 of app id, 1 of result, 2 of
         // signature length, 3 of signature, 1 for the count's high byte, so 13. It depends on sig
         // being three bytes long. The count then claims two records where one follows.
         b[2 + 4 + 1 + 2 + 3 + 1] = 2;  // the count's low byte
         return b;
       }(),
       -1, 0, std::nullopt, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QRCodeCmd_0x31 cmd;
    ASSERT_EQ(read(cmd, package(0x31, c.body)), c.expected);
    // Fields are not compared after a refused reply, so nothing here promises what they hold then.
    if (c.expected != 0) continue;
    EXPECT_EQ(cmd.dwAppid, kAppId);
    EXPECT_EQ(cmd.cResult, c.result);
    EXPECT_EQ(cmd.qrPicData, c.picture);
    EXPECT_EQ(cmd.dwExpireTime, c.expire);
    EXPECT_EQ(cmd.wQueryTime, c.query);
    EXPECT_EQ(cmd.errMsg, c.message);
    // A failure reply has its message where the signature would be, so there is no signature to
    // compare.
    if (c.result == 0) {
      EXPECT_EQ(cmd.qrSig, sig);
    }
    // Holds even for the reply with the unknown record 40: it is passed over, whereas the 0x12
    // command keeps such a record in this list.
    EXPECT_TRUE(cmd.rspTlvList().empty());
  }
}

// ----- 0x12

TEST(QRCodeCmd0x12, RequestBody) {
  QRCodeCmd_0x12 cmd;
  cmd.SetPkgCmd(cmd.wCmd);
  cmd.dwAppid = kAppId;
  cmd.qrSig = Bytes{0xAA, 0xBB, 0xCC};
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);
  auto parsed = kuile::test::parseQrPackage(out);
  ASSERT_TRUE(parsed);
  // The signature goes with its length, 0003, right after the app id, ahead of the eight zero
  // bytes. The closing 0000 is the record count, as no record was added.
  EXPECT_EQ(parsed->body, hexBytes("0000 00002001 0003 AABBCC 0000000000000000 08 0000 0000"));
  EXPECT_TRUE(cmd.addReqTlv(9));
  // Together with the call above this makes 64 accepted records, and the next one is refused.
  // Repeating tag 9 shows that duplicates are accepted and each takes a place.
  for (int i = 1; i < 64; ++i) EXPECT_TRUE(cmd.addReqTlv(9));
  EXPECT_FALSE(cmd.addReqTlv(9));
}

class QRCodeCmd0x12Reply : public QrTest {
 protected:
  // Builds a reply with result 0, the state in which an account, a time and ticket records can
  // follow.
  static Bytes confirmed(uint64_t uin, std::vector<Bytes> records) {
    return package(0x12, qrQueryReply(kAppId, 0, uin, 1700000000, records));
  }
  // The three values differ in both fill byte and length, so storing one in another's place would
  // fail the comparisons.
  const Bytes key = Bytes(16, 0x3C);
  const Bytes ticket = Bytes(104, 0x7A);
  const Bytes noPic = Bytes(24, 0x6E);
};

TEST_F(QRCodeCmd0x12Reply, FailureWithNothingButTheEndByteHasAnEmptyMessage) {
  QRCodeCmd_0x12 cmd;
  ASSERT_EQ(read(cmd, package(0x12, qrQueryReply(kAppId, 0x30, 0, 0, {}))), 0);
  EXPECT_EQ(cmd.cResult, 0x30);
  EXPECT_EQ(cmd.errMsg, "");
  EXPECT_FALSE(cmd.ticketBlock);
  // Without a ticket block, saving reports false.
  EXPECT_FALSE(cmd.saveTicketBlock());
}

TEST_F(QRCodeCmd0x12Reply, ConfirmedTicketsAreStoredForAnUnknownAccount) {
  QRCodeCmd_0x12 cmd;
  // Key first and ticket second here; a later test sends them the other way round, so neither
  // order may be relied on.
  ASSERT_EQ(read(cmd, confirmed(kUin, {tlvBytes(30, key), tlvBytes(24, ticket), tlvBytes(25, noPic),
                                       tlvBytes(40, Bytes{1, 2, 3})})),
            0);
  EXPECT_EQ(cmd.ddwUin, kUin);
  EXPECT_EQ(cmd.dwSigTime, 1700000000u);
  // A record the command has no field for is kept under its tag written as a decimal string.
  EXPECT_EQ(cmd.rspTlvList().at("40"), (Bytes{1, 2, 3}));
  // The checks below read the stores, not cmd, so they depend on this call having succeeded.
  ASSERT_TRUE(cmd.saveTicketBlock());

  const auto stored = storedTicket(kUin);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->account, kUin);
  EXPECT_EQ(stored->appId, kAppId);
  EXPECT_EQ(stored->name, "TGTGT");
  EXPECT_EQ(stored->key, key);
  EXPECT_EQ(stored->ticket, ticket);
  EXPECT_EQ(sorvelPlatformInfo->noPicSigUser(kUin), noPic);
  EXPECT_EQ(sorvelPlatformInfo->lastLoginUserAccount(), std::to_string(kUin));
  // An empty entry for the account: the ticket itself lives only in the stored signature.
  auto entry = sorvelPlatformInfo->sigDictionary().at(std::to_string(kUin));
  EXPECT_EQ(entry->userUin(), kUin);
  EXPECT_FALSE(entry->sigByAppid(kAppId, "TGTGT"));
  // The library's own reader agrees.
  MemSig back;
  // Takes the stored signature as it lies in the configuration and opens it with the key from the
  // key chain, independently of the storedTicket helper used above.
  const auto blob = *sorvelPlatformInfo->pwdSigUser(kUin);
  EXPECT_EQ(entry->decodeUserPwdSigData(blob, kAppId,
                                        std::span<const uint8_t>(sorvelPlatformInfo->tgtgtKeyFromKeyChain()), back),
            0);
  EXPECT_EQ(back.sig, ticket);
}

TEST_F(QRCodeCmd0x12Reply, AbsentNoPictureSignatureRemovesTheStoredOne) {
  // Puts an older no-picture signature in place first; without it the check for its absence would
  // pass even if saving removed nothing.
  ASSERT_EQ(sorvelPlatformInfo->setSavePwdSigToConfig(Bytes{1}, std::span<const uint8_t>(noPic), kUin), 1);
  QRCodeCmd_0x12 cmd;
  // No record 25 in this reply. Saving must treat that as "none now" and not keep the old value
  // beside a new ticket.
  ASSERT_EQ(read(cmd, confirmed(kUin, {tlvBytes(24, ticket), tlvBytes(30, key)})), 0);
  ASSERT_TRUE(cmd.saveTicketBlock());
  EXPECT_FALSE(sorvelPlatformInfo->noPicSigUser(kUin));
  EXPECT_EQ(storedTicket(kUin)->ticket, ticket);
}

// Replies that must leave the stored credentials as they were.
TEST_F(QRCodeCmd0x12Reply, IncompleteOrUnreadableRepliesSaveNothing) {
  // Recognizable old values that each case must leave untouched.
  ASSERT_EQ(sorvelPlatformInfo->setSavePwdSigToConfig(Bytes{9, 9}, std::span<const uint8_t>(noPic), kUin), 1);
  struct Case {
    const char* name;
    Bytes reply;
    int expected;
  };
  Bytes noEnd = confirmed(kUin, {tlvBytes(30, key), tlvBytes(24, ticket)});
  noEnd.pop_back();
  // With the last byte gone, the total size in bytes 1 and 2 is written again, high byte second in
  // these two statements but first in the package. The length then agrees, and the refusal comes
  // from the lost end byte.
  noEnd[2] = static_cast<uint8_t>(noEnd.size());
  noEnd[1] = static_cast<uint8_t>(noEnd.size() >> 8);
  // Two kinds of case. The first two decode with 0 but lack the ticket, so there is nothing to
  // save. The other three are refused: 1 << 32 is the first account number that doesn't fit 32
  // bits, and the last record claims 0x00FF = 255 bytes with far fewer behind it.
  const Case cases[] = {
      {"no records", confirmed(kUin, {}), 0},
      {"key without ticket", confirmed(kUin, {tlvBytes(30, key), tlvBytes(25, noPic)}), 0},
      {"an account above 32 bits", confirmed(uint64_t{1} << 32, {tlvBytes(30, key), tlvBytes(24, ticket)}), -1},
      {"no end byte", noEnd, -1},
      {"a ticket record past the end", confirmed(kUin, {tlvBytes(30, key), hexBytes("0018 00FF 01")}), -1},
  };
  // The stores are shared by all cases and not reset between them, so a write by one case also
  // shows in those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QRCodeCmd_0x12 cmd;
    EXPECT_EQ(read(cmd, c.reply), c.expected);
    EXPECT_FALSE(cmd.ticketBlock);
    EXPECT_FALSE(cmd.saveTicketBlock());
    EXPECT_EQ(sorvelPlatformInfo->pwdSigUser(kUin), (Bytes{9, 9}));
    EXPECT_EQ(sorvelPlatformInfo->noPicSigUser(kUin), noPic);
    // Seeding the signatures does not set the last account, so a value here could come only from a
    // save.
    EXPECT_FALSE(sorvelPlatformInfo->lastLoginUserAccount());
  }
}

}  // namespace
}  // namespace sorvel::test
