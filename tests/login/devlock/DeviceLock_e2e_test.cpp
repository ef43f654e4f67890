// The device lock end to end against the test login server's device-lock role: the whole road
// over TCP and HTTP, opening with a key, and every failure route to its delegate call.

#include "tests/login/devlock/DevLockE2EFixture.h"

namespace sorvel::test {
namespace {

namespace kt = kuile::test;
using namespace std::chrono_literals;

// Each test in this suite runs once per road. The parameter goes to start only after the base
// SetUp has run, so a test body finds the chosen road already started.
class DeviceLockE2E : public DevLockE2ETest, public ::testing::WithParamInterface<DevLockRoad> {
 protected:
  void SetUp() override {
    DevLockE2ETest::SetUp();
    start(GetParam());
  }
};

// The generator turns the parameter into a readable suffix, so a failing case shows as Tcp or Http
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Roads, DeviceLockE2E, ::testing::Values(DevLockRoad::Tcp, DevLockRoad::Http),
                         [](const auto& info) { return info.param == DevLockRoad::Tcp ? "Tcp" : "Http"; });

// Query, SMS, a wrong code then the right one, the lock open; its status again; close.
TEST_P(DeviceLockE2E, QueryAskCheckOpenAndClose) {
  // run takes the request as a lambda, and its result carries the name and values of the delegate
  // call that answered, so an asynchronous step can be checked like a return value.
  const auto status = run([&] { return flow->queryDevLockStatus(kDevLockAccount); });
  ASSERT_EQ(status.name, "onQueryStatusSucc");
  EXPECT_TRUE(status.onMain);
  EXPECT_EQ(status.devSetup, 0u);
  // A copy by value: the expected texts stay as they were here even when later steps change the
  // account on the server.
  const kt::DevLockTestAccount account = *role.account(kDevLockUin);
  EXPECT_EQ(status.detail.cAllowSet, 1);
  EXPECT_EQ(status.detail.sProtectInfo, account.protectText);  // record 0x12 over record 3's text
  EXPECT_EQ(status.detail.sWarnTitle, account.warnTitle);
  EXPECT_EQ(status.detail.sWarnMsg, account.warnMsg);
  EXPECT_EQ(status.detail.sWarnInfo, account.warnInfo);
  EXPECT_EQ(status.detail.sCountryCode, "86");
  EXPECT_EQ(status.detail.sPhoneNo, "138****5678");
  // This count is the baseline for the SMS step below: one message sent takes it from 5 to 4.
  EXPECT_EQ(status.detail.wAvailMsgCnt, 5);
  EXPECT_EQ(status.detail.wTimeLimit, 60);
  EXPECT_EQ(status.detail.sMbGuideMsg, account.guide.guideMsg);
  EXPECT_EQ(status.detail.sMbGuideInfo, account.guide.info);

  const auto sms = run([&] { return flow->askDevLockSms(kDevLockAccount); });
  ASSERT_EQ(sms.name, "onAskSmsSucc");
  EXPECT_EQ(sms.availMsgCnt, 4);
  EXPECT_EQ(sms.timeLimit, 60);
  // Comparing the whole list shows that exactly one message went out and that its code is the one
  // that opens the lock further down.
  EXPECT_EQ(role.smsSent(kDevLockUin), std::vector<std::string>{"246810"});

  const auto wrong = run([&] { return flow->checkDevLockSms(kDevLockAccount, "135790"); });
  ASSERT_EQ(wrong.name, "onCheckSmsCodeFailed");
  EXPECT_EQ(wrong.errorCode, 1209);
  EXPECT_EQ(wrong.errorTitle, "验证码错误");
  EXPECT_EQ(wrong.errorMsg, "请输入正确的短信验证码");
  // The held query signature serves the second try.
  EXPECT_EQ(run([&] { return flow->checkDevLockSms(kDevLockAccount, "246810"); }).name, "onOpenDevLockSucc");
  // The lock is also read on the server's side, so the success call alone is not taken as proof
  // that it opened.
  EXPECT_EQ(role.account(kDevLockUin)->devSetup, 1u);

  EXPECT_EQ(run([&] { return flow->queryDevLockStatus(kDevLockAccount); }).devSetup, 1u);
  EXPECT_EQ(run([&] { return flow->closeDevLock(kDevLockAccount); }).name, "onCloseDevLockSucc");
  EXPECT_EQ(role.account(kDevLockUin)->devSetup, 0u);
  for (const auto& h : recorder.heard()) EXPECT_TRUE(h.onMain) << h.name;
  EXPECT_EQ(SorvDevLockSdk::iDevStatus(), 0);

  // What the server read: the account, types and sequence numbers, the ticket, the SMS steps.
  const auto seen = seenByRole();
  // Stops the test unless there are exactly six requests, which also keeps the index into the
  // six-entry types array in range.
  ASSERT_EQ(seen.size(), 6u);
  // In order: status query 5, SMS request 7, the wrong and the right code both 8, the second query
  // 5, close 12.
  const uint16_t types[] = {5, 7, 8, 8, 5, 12};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(seen[i].package) << seen[i].error;
    const auto& head = seen[i].package->head;
    EXPECT_EQ(head.msgType, types[i]);
    EXPECT_EQ(head.uin, kDevLockUin);
    EXPECT_EQ(seen[i].transferUin, kDevLockUin);
    EXPECT_EQ(head.appId, kDevLockAppId);
    EXPECT_EQ(head.version, 1);
    EXPECT_TRUE(head.reservedZero);
    // Sequence numbers are odd and go up by two per request: if the first is n, the sixth is n +
    // 10. The wrong code does not disturb the run.
    EXPECT_EQ(head.seq % 2, 1u);
    if (i > 0) {
      EXPECT_EQ(head.seq, seen[i - 1].package->head.seq + 2);
    }
    // The SMS request is the one type here that does not carry the TGT as its login key.
    EXPECT_EQ(seen[i].loginKeyIsTgt, types[i] != 7);
  }
  EXPECT_EQ(seen[1].smsAppId, kDevLockSmsAppId);
  EXPECT_EQ(seen[2].smsCode, "135790");
  EXPECT_EQ(seen[3].smsCode, "246810");
  // The SMS request and the second check carry the same signature, so the refused first check in
  // between did not replace it.
  EXPECT_EQ(seen[1].querySig, seen[3].querySig);
  // Vectors compare in order, so this fixes both which records are sent and their sequence.
  EXPECT_EQ(seen[1].package->tags(), std::vector<uint16_t>({8, 5}));
  EXPECT_EQ(seen[3].package->tags(), std::vector<uint16_t>({8, 2, 7}));
}

// A status reply that hands out a key: the lock opens with it, without an SMS.
TEST_P(DeviceLockE2E, OpensDirectlyWithTheKey) {
  // The account is copied, changed and put back. This has to come before the status query, because
  // the reply to that query is what brings the key to the client.
  kt::DevLockTestAccount account = *role.account(kDevLockUin);
  account.key = {'K', 'E', 'Y', '-', 'O', 'P', 'E', 'N', 'S'};
  role.addAccount(account);
  // Called without run, because the refusal comes back as the return value. The count of two
  // requests below confirms that nothing was sent for it.
  EXPECT_EQ(flow->openDevLockDirectly(kDevLockAccount), SorvDevLockSdk::kBusy);  // no key held yet
  ASSERT_EQ(run([&] { return flow->queryDevLockStatus(kDevLockAccount); }).name, "onQueryStatusSucc");
  EXPECT_EQ(run([&] { return flow->openDevLockDirectly(kDevLockAccount); }).name, "onOpenDevLockSucc");
  const auto seen = seenByRole();
  ASSERT_EQ(seen.size(), 2u);
  // Compared with a check by SMS code, the last record is 0xb, which carries the key, instead of
  // 7.
  EXPECT_EQ(seen[1].package->tags(), std::vector<uint16_t>({8, 2, 0xb}));
  EXPECT_EQ(seen[1].key, account.key);
  EXPECT_TRUE(role.smsSent(kDevLockUin).empty());
  EXPECT_EQ(role.account(kDevLockUin)->devSetup, 1u);
}

// The failure cases run over TCP alone and so need no parameter.
class DeviceLockFailuresE2E : public DevLockE2ETest {
 protected:
  void SetUp() override {
    DevLockE2ETest::SetUp();
    start(DevLockRoad::Tcp);
  }
};

// Each row brings the flow to the needed step, alters one reply of the server, sends one request,
// and compares the delegate call and its values with the row.
TEST_F(DeviceLockFailuresE2E, EveryFailureReachesItsCall) {
  enum class Op { Query, Ask, Check, Close };
  struct Row {
    const char* name;
    std::vector<Op> before;  // steps that must succeed first
    // Edits the draft of the server's reply before it is sent, so the request itself stays an
    // ordinary one.
    kt::DevLockRole::Tweak tweak;
    Op op;
    const char* call;
    // In these rows 16 goes with a reply that was refused or could not be used, 1 with a closed
    // connection, and 0 with the wrong-code call.
    int32_t code;
    // A refusal by the server keeps its own number, such as 7 or 9. A missing record gives 16, and
    // a reply that cannot be decoded or belongs to another request gives 17.
    uint16_t errorCode;
    std::string errorMsg;
  };
  // The code is captured by value because the returned tweak runs after this lambda's parameter is
  // gone.
  auto result = [](uint32_t code) {
    return [code](kt::DevLockReplyDraft& d) { d.result(code, "操作失败", "服务暂时不可用"); };
  };
  auto drop = [](uint16_t tag) { return [tag](kt::DevLockReplyDraft& d) { d.drop(tag); }; };
  // Each row appends the missing part's name: dropping 0x6 from the SMS reply must end in "need
  // SMSInfo)!".
  const std::string need = "security server data not complete(need ";
  const Row rows[] = {
      {"status without guide", {}, drop(0xE), Op::Query, "onDevLockFail", 16, 16, need + "Details)!"},
      {"status refused", {}, result(7), Op::Query, "onQueryStatusFail", 16, 7, "服务暂时不可用"},
      {"1209 on a status query", {}, result(1209), Op::Query, "onCheckSmsCodeFailed", 0, 1209, "服务暂时不可用"},
      {"SMS refused", {Op::Query}, result(5), Op::Ask, "onAskSmsFail", 16, 5, "服务暂时不可用"},
      {"SMS reply without limits", {Op::Query}, drop(0x6), Op::Ask, "onDevLockFail", 16, 16, need + "SMSInfo)!"},
      {"check refused", {Op::Query, Op::Ask}, result(20), Op::Check, "onOpenDevLockFail", 16, 20, "服务暂时不可用"},
      // After a successful SMS request, a check reply without its result is no success.
      {"check reply without result",
       {Op::Query, Op::Ask},
       drop(0x1),
       Op::Check,
       "onDevLockFail",
       16,
       16,
       need + "CommResp)!"},
      {"close refused", {}, result(9), Op::Close, "onCloseDevLockFail", 16, 9, "服务暂时不可用"},
      {"undecodable head",
       {},
       [](kt::DevLockReplyDraft& d) {
         // Replaces the bytes of the reply as a whole. Since no head can be read, the failure goes
         // to the general call and not to the one for close.
         d.bytes = kt::DevLockBytes{0x05, 0x00, 0x03};
       },
       Op::Close,
       "onDevLockFail",
       16,
       17,
       "decode head error"},
      {"damaged record",
       {},
       [](kt::DevLockReplyDraft& d) {
         // The head stays good and only the record list is broken, so the code is 17 as for a bad
         // head but the message differs.
         d.records.push_back({0x00, 0x04, 0x00, 0x40, 0x00});
       },
       Op::Query,
       "onDevLockFail",
       16,
       17,
       "decode pkg content error"},
      {"another request's reply",
       {},
       [](kt::DevLockReplyDraft& d) { d.head.msgType = 8; },
       Op::Query,
       "onDevLockFail",
       16,
       17,
       "Unknow command=8"},
      {"transfer refused",
       {},
       [](kt::DevLockReplyDraft& d) { d.transfer.code = 5; },
       Op::Query,
       "onQueryStatusFail",
       16,
       16,
       ""},
      {"connection closed",
       {},
       [](kt::DevLockReplyDraft& d) { d.transfer = kt::LoginReply::faulty(kt::LoginFault::Close); },
       Op::Close,
       "onCloseDevLockFail",
       1,
       1,
       ""},
  };
  // Check sends the right code, so a failing check row fails because of its tweak and not because
  // of the code.
  auto send = [&](Op op) {
    switch (op) {
      case Op::Query: return flow->queryDevLockStatus(kDevLockAccount);
      case Op::Ask: return flow->askDevLockSms(kDevLockAccount);
      case Op::Check: return flow->checkDevLockSms(kDevLockAccount, "246810");
      case Op::Close: return flow->closeDevLock(kDevLockAccount);
    }
    // No listed step gets here; the return gives the lambda a value after the switch.
    return -1;
  };
  auto succeeds = [](Op op) {
    switch (op) {
      case Op::Query: return "onQueryStatusSucc";
      case Op::Ask: return "onAskSmsSucc";
      case Op::Check: return "onOpenDevLockSucc";
      case Op::Close: return "onCloseDevLockSucc";
    }
    return "";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one flow and one server. The reset keeps a row from relying on what an
    // earlier one left behind, which is why each lists its own preparing steps.
    flow->resetDevLockProcess();
    for (Op op : row.before) ASSERT_EQ(run([&] { return send(op); }).name, succeeds(op));
    // Set only after the preparing steps, since it applies to the next reply and would otherwise
    // spoil one of theirs.
    role.tweakNext(row.tweak);
    const auto h = run([&] { return send(row.op); });
    EXPECT_EQ(h.name, row.call);
    EXPECT_EQ(h.code, row.code);
    EXPECT_EQ(h.errorCode, row.errorCode);
    EXPECT_EQ(h.errorMsg, row.errorMsg);
    EXPECT_TRUE(h.onMain);
    EXPECT_EQ(SorvDevLockSdk::iDevStatus(), 0);  // idle again
  }
}

// No tweak is used here: the server refuses by itself once the count is 0, and the failure call
// still brings the count and the time limit.
TEST_F(DeviceLockFailuresE2E, SmsRunOutGivesTheLimits) {
  kt::DevLockTestAccount account = *role.account(kDevLockUin);
  account.availMsgCnt = 0;
  role.addAccount(account);
  // The status query has to succeed first, as in the table's SMS rows.
  ASSERT_EQ(run([&] { return flow->queryDevLockStatus(kDevLockAccount); }).name, "onQueryStatusSucc");
  const auto h = run([&] { return flow->askDevLockSms(kDevLockAccount); });
  EXPECT_EQ(h.name, "onAskSmsFail");
  EXPECT_EQ(h.code, 16);
  EXPECT_EQ(h.errorCode, 5);
  EXPECT_EQ(h.errorTitle, "短信发送失败");
  EXPECT_EQ(h.availMsgCnt, 0);
  EXPECT_EQ(h.timeLimit, 60);
}

}  // namespace
}  // namespace sorvel::test
