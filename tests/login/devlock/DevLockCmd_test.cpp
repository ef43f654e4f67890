// The device-lock command: request packages read back by the test side's codec (head at every
// offset, sequence numbers, record lists, the account's ticket), and replies made by that codec
// read into the command, with every way a reply can fail.

#include <gtest/gtest.h>

#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/devlock/DevLockCmd.h"
#include "login/protocol/SorvErrInfo.h"
#include "login/sdk/SorvSdk.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/login/DevLockCodec.h"

namespace sorvel::test {
namespace {

namespace kt = kuile::test;

constexpr uint32_t kAppId = 0x2001;
constexpr uint32_t kSubAppId = 3;
constexpr uint32_t kSmsAppId = 0x77;
const Bytes kTgt = {0x54, 0x47, 0x54, 0x01, 0x02};

class DevLockCmdTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    DevLockCmd::resetSequenceForTesting();
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    cmd = std::make_unique<DevLockCmd>(std::weak_ptr<SorvSdk_v2>(api), kAppId, kSubAppId, kSmsAppId);
  }
  void TearDown() override {
    cmd.reset();
    api.reset();
    SdkTest::TearDown();
  }
  // The account's "TGT" ticket for the app id, in the main login object's store.
  void storeTgt(uint32_t uin) {
    onQueue(api, [&] {
      auto user = std::make_shared<MemUserAppidSig>();
      user->setUserUin(uin);
      auto sig = std::make_shared<MemSig>();
      sig->sigName = "TGT";
      sig->dwAppid = kAppId;
      sig->sig = kTgt;
      sig->sigKey = Bytes(16, 0x42);
      user->setSig(sig);
      sorvelPlatformInfo->sigDictionary()[std::to_string(uin)] = user;
    });
  }
  // Builds one package on the run queue, where the stores are read.
  template <typename F>
  Bytes build(F&& encode, int expected = 0) {
    Bytes pkg;
    int rc = 1;
    onQueue(api, [&] { rc = encode(*cmd, pkg); });
    EXPECT_EQ(rc, expected);
    return pkg;
  }
  Bytes query(const std::string& account = "10001") {
    return build([&](DevLockCmd& c, Bytes& p) { return c.encodeQueryDevLockStatus(account, p); });
  }
  static Bytes reply(uint16_t type, const std::vector<Bytes>& records, std::optional<uint16_t> count = std::nullopt) {
    kt::DevLockHead h;
    h.uin = 777;
    h.sysType = 3;
    h.msgType = type;
    h.appId = 999;
    h.seq = 42;
    h.localId = 77;
    h.version = 9;
    h.encrypt = 1;
    h.retry = 1;
    return kt::buildDevLockPackage(h, records, count);
  }
  // Head and records, as the flow reads a reply: 0, or the head's code, or 1 for a failed list.
  int take(const Bytes& bytes) {
    std::span<const uint8_t> in(bytes);
    if (const int rc = cmd->decodeDevLockHead(in); rc != 0) return rc;
    return cmd->decodeDevLockTlvList(in) ? 0 : 1;
  }
  static kt::DevLockPackage parsed(const Bytes& pkg) {
    std::string why;
    auto p = kt::parseDevLockPackage(pkg, &why);
    EXPECT_TRUE(p) << why;
    return p.value_or(kt::DevLockPackage{});
  }

  std::shared_ptr<SorvSdk_v2> api;
  std::unique_ptr<DevLockCmd> cmd;
};

TEST_F(DevLockCmdTest, HeadAtEveryOffsetAndTheSequence) {
  cmd->dwUin = 0x0A0B0C0D;
  cmd->wSysType = 0x0102;
  const Bytes pkg = query();
  ASSERT_GT(pkg.size(), 113u + 4 + 20);
  auto be = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | pkg[at + static_cast<size_t>(i)];
    return v;
  };
  EXPECT_EQ(pkg.front(), 0x02);
  EXPECT_EQ(pkg.back(), 0x03);
  EXPECT_EQ(be(1, 2), pkg.size());
  EXPECT_EQ(be(3, 4), 0x0A0B0C0Du);
  EXPECT_EQ(be(7, 2), 0x0102u);
  EXPECT_EQ(be(9, 2), 5u);
  EXPECT_EQ(be(11, 4), kAppId);
  EXPECT_EQ(be(15, 4) | be(19, 2) | be(21, 4) | be(25, 2), 0u);
  EXPECT_EQ(be(27, 4), 1u);
  EXPECT_EQ(be(31, 4) | be(35, 4) | be(41, 2), 0u);
  EXPECT_EQ(be(39, 2), static_cast<uint16_t>(sorvelPlatformInfo->lang()));
  EXPECT_EQ(be(43, 2), 1u);
  EXPECT_EQ(be(45, 1) | be(46, 1), 0u);
  for (size_t i = 47; i < 111; ++i) ASSERT_EQ(pkg[i], 0) << i;
  EXPECT_EQ(be(111, 2), 1u);
  EXPECT_EQ(be(113, 2), 2u);  // record 2 first

  const auto second = parsed(build([](DevLockCmd& c, Bytes& p) { return c.closeDevLockSec("10001", p); }));
  EXPECT_EQ(second.head.seq, 3u);
  EXPECT_EQ(second.head.msgType, 12);
  EXPECT_EQ(DevLockCmd::iDevLockSeq(), 4u);
}

TEST_F(DevLockCmdTest, AppInfoCarriesTheAccountsTicket) {
  storeTgt(10001);
  onQueue(api, [&] { ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("alice_account", 10001)); });
  for (const std::string account : {"10001", "alice_account"}) {
    const auto p = parsed(query(account));
    ASSERT_EQ(p.tags(), std::vector<uint16_t>{2});
    auto info = kt::DevLockAppInfo::decode(p.records[0].value);
    ASSERT_TRUE(info) << account;
    EXPECT_EQ(info->appId, kAppId);
    EXPECT_EQ(info->subAppId, kSubAppId);
    EXPECT_EQ(info->loginKey, kTgt) << account;
    EXPECT_EQ(info->guid, sorvelPlatformInfo->guid());
    EXPECT_EQ(info->sdkVersion, sorvelPlatformInfo->sorvelIosSdkVer());
    EXPECT_EQ(info->platform, sorvelPlatformInfo->devType());
    EXPECT_EQ(info->osVersion, sorvelPlatformInfo->iosVer());
    std::string number;
    onQueue(api, [&] { number = cmd->getUinAccount(account); });
    EXPECT_EQ(number, "10001");
  }
  // No ticket for another account, or an unknown name: still sent, with a login key of length 0.
  for (const std::string account : {"10002", "nobody_known"}) {
    const auto p = parsed(query(account));
    auto info = kt::DevLockAppInfo::decode(p.records.at(0).value);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->loginKey.empty()) << account;
  }
}

TEST_F(DevLockCmdTest, SmsStepsNeedTheQuerySignature) {
  (void)query();  // sequence 1
  Bytes pkg = {0xEE};
  onQueue(api, [&] { EXPECT_EQ(cmd->encodeAskDevLockSms("10001", pkg), DevLockCmd::kMissingRecord); });
  onQueue(api, [&] { EXPECT_EQ(cmd->encodeCheckDevLockSms("10001", pkg, "1", std::nullopt), -2); });
  EXPECT_EQ(pkg, Bytes{0xEE});
  // Two failures advanced the counter by one each: the next request carries 1 + 2 + 2 + 1.
  EXPECT_EQ(parsed(query()).head.seq, 5u);

  ASSERT_EQ(take(reply(5, {kt::devLockRaw(0x8, Bytes{1, 2, 3}), kt::DevLockCommRsp{}.encode()})), 0);
  const auto ask = parsed(build([](DevLockCmd& c, Bytes& p) { return c.encodeAskDevLockSms("10001", p); }));
  EXPECT_EQ(ask.head.msgType, 7);
  ASSERT_EQ(ask.tags(), std::vector<uint16_t>({8, 5}));
  EXPECT_EQ(ask.records[0].value, Bytes({1, 2, 3}));
  EXPECT_EQ(kt::decodeDevLockSmsConfig(ask.records[1].value), kSmsAppId);

  struct Row {
    std::optional<std::string> code;
    std::optional<Bytes> key;
    std::vector<uint16_t> tags;
  };
  const Row rows[] = {{std::nullopt, std::nullopt, {8, 2}},
                      {std::string(), Bytes{}, {8, 2}},
                      {std::string("654321"), std::nullopt, {8, 2, 7}},
                      {std::nullopt, Bytes{0xC0, 0xDE}, {8, 2, 0xb}},
                      {std::string("1"), Bytes{0xC0}, {8, 2, 7, 0xb}}};
  for (const Row& row : rows) {
    const auto p = parsed(
        build([&](DevLockCmd& c, Bytes& out) { return c.encodeCheckDevLockSms("10001", out, row.code, row.key); }));
    EXPECT_EQ(p.head.msgType, 8);
    EXPECT_EQ(p.tags(), row.tags);
    if (const auto* seven = p.record(7)) {
      EXPECT_EQ(kt::decodeDevLockSmsCode(seven->value), row.code);
    }
    if (const auto* key = p.record(0xb)) {
      EXPECT_EQ(key->value, row.key);
    }
  }
  // The close request is type 12 whatever the others were set to.
  cmd->wMsgType_QueryStatus = 50;
  cmd->wMsgType_CheckSms = 12;
  EXPECT_EQ(parsed(query()).head.msgType, 50);
  EXPECT_EQ(parsed(build([](DevLockCmd& c, Bytes& p) { return c.closeDevLockSec("1", p); })).head.msgType, 12);
}

TEST_F(DevLockCmdTest, ReplyHeadIsCheckedAndKeptApart) {
  const Bytes good = reply(5, {kt::DevLockCommRsp{}.encode()});
  Bytes badStart = good;
  badStart[0] = 0x05;
  Bytes shortLength = good;
  shortLength[2] = static_cast<uint8_t>(shortLength[2] - 1);
  // A length that matches, but only 10 of the 64 reserved bytes.
  Bytes fewReserved(good.begin(), good.begin() + 47 + 10);
  fewReserved[1] = 0;
  fewReserved[2] = static_cast<uint8_t>(fewReserved.size());
  // A length that matches, cut inside the fields.
  Bytes cutFields(good.begin(), good.begin() + 20);
  cutFields[1] = 0;
  cutFields[2] = 20;
  struct Row {
    const char* name;
    Bytes bytes;
    int rc;
  };
  const Row rows[] = {{"empty", {}, -1},
                      {"start and half a length", {0x02, 0x00}, -1},
                      {"start byte", badStart, -2},
                      {"length one short of the bytes", shortLength, -3},
                      {"length of more bytes than came", Bytes(good.begin(), good.begin() + 20), -3},
                      {"cut inside the fields", cutFields, -1},
                      {"reserved bytes missing", fewReserved, -3}};
  for (const Row& row : rows) {
    std::span<const uint8_t> in(row.bytes);
    EXPECT_EQ(cmd->decodeDevLockHead(in), row.rc) << row.name;
    EXPECT_EQ(in.size(), row.bytes.size()) << row.name;
    EXPECT_EQ(cmd->replyHead.wMsgType, 0) << row.name;  // nothing stored
    EXPECT_EQ(cmd->dwPkgSeq, 0u) << row.name;
  }
  const uint16_t language = cmd->wLocalID;
  ASSERT_EQ(take(good), 0);
  EXPECT_EQ(cmd->replyHead.dwUin, 777u);
  EXPECT_EQ(cmd->replyHead.wSysType, 3);
  EXPECT_EQ(cmd->replyHead.wMsgType, 5);
  EXPECT_EQ(cmd->replyHead.dwAppId, 999u);
  EXPECT_EQ(cmd->replyHead.wLocalID, 77);
  EXPECT_EQ(cmd->replyHead.wDevLockVer, 9);
  EXPECT_EQ(cmd->dwPkgSeq, 42u);
  EXPECT_EQ(cmd->cEncrypt, 1);
  EXPECT_EQ(cmd->cReTry, 1);
  // The next request is still built from the command's own head.
  const auto next = parsed(query());
  EXPECT_EQ(next.head.appId, kAppId);
  EXPECT_EQ(next.head.localId, language);
  EXPECT_EQ(next.head.version, 1);
  EXPECT_EQ(next.head.sysType, 0);
}

TEST_F(DevLockCmdTest, RecordListsAreTakenInWhole) {
  const Bytes unknown = kt::devLockRaw(0x30, Bytes{7, 7});
  ASSERT_EQ(take(reply(5, {kt::DevLockCommRsp{0, 0, "t", "m", 0, ""}.encode(), kt::devLockRaw(0x8, Bytes{8}),
                           kt::DevLockSmsInfo{4, 30}.encode(), unknown,
                           // A request record in a reply: skipped, record 5 keeps the client's SMS app id.
                           kt::devLockRaw(0x5, Bytes{0, 0, 0, 0})})),
            0);
  EXPECT_EQ(cmd->held<DevLockTlv_Buf>(0x30)->acSigBuff, Bytes({7, 7}));
  EXPECT_EQ(cmd->held<Tlv_0x5_SmsConfig>(0x5)->dwSmsAppId, kSmsAppId);
  uint16_t count = 0, limit = 0;
  EXPECT_TRUE(cmd->getSmsInfo(&count, &limit));
  EXPECT_EQ(count, 4);
  EXPECT_FALSE(cmd->getSmsInfo(&count, nullptr));

  // Count 0 changes nothing but the answer records: no result is left to be read again.
  ASSERT_EQ(take(reply(5, {}, 0)), 0);
  SorvErrInfo err;
  uint32_t result = 99;
  EXPECT_FALSE(cmd->getServerResult(&result, &err));
  EXPECT_FALSE(cmd->getSmsInfo(&count, &limit));
  EXPECT_EQ(cmd->getQuerySig(), Bytes{8});

  // A record that fails takes none of the list in; the held ones stay.
  ASSERT_EQ(take(reply(5, {kt::DevLockCommRsp{}.encode(), kt::devLockRaw(0x8, Bytes{9}),
                           Bytes{0x00, 0x06, 0x00, 0x02, 0x00, 0x01}})),
            1);
  EXPECT_EQ(cmd->getQuerySig(), Bytes{8});
  EXPECT_FALSE(cmd->held<Tlv_0x1_CommRsp>(0x1));
  // A count larger than the records there, and a tag cut short, fail too.
  EXPECT_EQ(take(reply(5, {kt::DevLockCommRsp{}.encode()}, 2)), 1);
  EXPECT_EQ(take(reply(5, {Bytes{0x00}})), 1);

  ASSERT_EQ(take(reply(5, {kt::DevLockCommRsp{1209, 3, "标题", "内容", 2, "附加"}.encode()})), 0);
  EXPECT_TRUE(cmd->getServerResult(&result, &err));
  EXPECT_EQ(result, 1209u);
  EXPECT_EQ(err.wErrorCode(), 1209);
  EXPECT_EQ(err.sErrorTitle(), "标题");
  EXPECT_EQ(err.sErrorMsg(), "内容");
  EXPECT_EQ(err.wErrorAddType(), 2);
  EXPECT_EQ(err.sErrorAdd(), "附加");
  EXPECT_FALSE(cmd->getServerResult(&result, nullptr));
}

// The record count is the server's word: a count the bytes left cannot hold fails before anything is
// set aside for that many records.
TEST_F(DevLockCmdTest, RecordCountIsCheckedAgainstTheBytesFirst) {
  if (!kt::AllocationWatch::available()) GTEST_SKIP() << "no allocator hooks in this build";
  const Bytes one = kt::devLockRaw(0x8, Bytes{8});
  for (uint16_t count : {uint16_t{2}, uint16_t{1000}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(count);
    const Bytes bytes = reply(5, {one}, count);
    kt::AllocationWatch watch;
    EXPECT_EQ(take(bytes), 1);
    // A record's worth or two; 65,535 records set aside would be a megabyte.
    EXPECT_LT(watch.largest(), 4096u);
  }
  EXPECT_FALSE(cmd->getQuerySig());
}

TEST_F(DevLockCmdTest, KeyAndReset) {
  ASSERT_EQ(take(reply(5, {kt::devLockRaw(0xb, Bytes{0x4B})})), 0);
  EXPECT_FALSE(cmd->getSppKey());  // no record 3
  ASSERT_EQ(take(reply(5, {kt::DevLockSetupInfo{0, 0, "", "", "", 0, ""}.encode(), kt::devLockRaw(0x8, Bytes{1})})), 0);
  EXPECT_EQ(cmd->getSppKey(), Bytes{0x4B});  // given even though setting is not allowed
  ASSERT_EQ(take(reply(5, {kt::devLockRaw(0xb, Bytes{})})), 0);
  EXPECT_FALSE(cmd->getSppKey());

  cmd->dwUin = 5;
  cmd->resetProtocol();
  EXPECT_EQ(cmd->dwUin, 0u);
  ASSERT_EQ(cmd->devLockTlvList().size(), 1u);
  EXPECT_EQ(cmd->devLockTlvList().begin()->first, "0x5");
  EXPECT_FALSE(cmd->getQuerySig());
  build([](DevLockCmd& c, Bytes& p) { return c.encodeAskDevLockSms("10001", p); }, -2);
}

}  // namespace
}  // namespace sorvel::test
