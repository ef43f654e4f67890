// What each reply and carrier failure ends in, decided without sockets: replies made by the test
// side's codec, read into a command as the flow reads them, and the one delegate call each gives.

#include <gtest/gtest.h>

#include "login/devlock/DevLockOutcome.h"
#include "login/protocol/SorvErrInfo.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/DevLockCodec.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
using Call = DevLockOutcome::Call;
using Req = DevLockRequest;
namespace kt = kuile::test;

// Only the message type is set in the head, so two replies differ just by their type and records.
// An empty record list is allowed and gives a reply that carries no result at all.
Bytes reply(uint16_t type, const std::vector<Bytes>& records) {
  kt::DevLockHead h;
  h.msgType = type;
  return kt::buildDevLockPackage(h, records);
}
// The default-built record is the one the reader takes as success.
Bytes ok() { return kt::DevLockCommRsp{}.encode(); }
// Title and message are different texts, so a test can tell which of the two ended up in
// sErrorTitle() and which in sErrorMsg().
Bytes result(uint32_t code) { return kt::DevLockCommRsp{code, 0, "操作失败", "请稍后再试", 0, ""}.encode(); }
// The protection text differs from the one sent in record 0x12 further down, which shows which of
// the two records the status detail took it from.
Bytes setup() { return kt::DevLockSetupInfo{1, 1, "记录3的保护说明", "提醒", "警告", 1, "https://w"}.encode(); }
Bytes guide() { return kt::DevLockGuideInfo{2, "绑定手机", 3, "https://g"}.encode(); }
// Count 4 and limit 60 differ from the 3 and 120 of smsInfo(), so values taken from the wrong
// record would show.
Bytes phone() { return kt::DevLockMobileInfo{"86", "139****1234", 1, 4, 60}.encode(); }
Bytes smsInfo() { return kt::DevLockSmsInfo{3, 120}.encode(); }

class DevLockOutcomeTest : public test::QuietLogTest {
 protected:
  // Every read goes through the fixture's one cmd, so records can stay held from one reply to the
  // next. A test that must start empty again calls cmd.resetProtocol() first.
  DevLockOutcome read(Req request, const Bytes& bytes) { return readDevLockReply(cmd, request, bytes); }

  // The cast gives the null pointer the type the constructor call needs. GoogleTest builds a new
  // fixture for each test, so held records do not pass between tests.
  DevLockCmd cmd{static_cast<SorvSdk*>(nullptr), 1, 1, 9};
};

TEST_F(DevLockOutcomeTest, RepliesEndInOneCall) {
  // Record 6 announces a length of 1 and has that one byte, but its two 16-bit fields need 4. The
  // good result in front of it must not save the reply.
  Bytes badList = reply(5, {ok(), Bytes{0x00, 0x06, 0x00, 0x01, 0x00}});
  // code is what the outcome itself carries, errorCode what its error object carries. An errorCode
  // of 0 marks a row that must have no error object.
  struct Row {
    const char* name;
    Req request;
    Bytes reply;
    Call call;
    int32_t code;
    uint16_t errorCode;
    std::string errorMsg;
  };
  // A nonzero result ends in the request's own failure with code 16: 7 on a status query gives
  // QueryStatusFail with error 7. The exception is 1209, which gives CheckSmsCodeFailed with code
  // 0 for a status query as well as a check. Replies that cannot be used go to DevLockFail: 16 for
  // a missing record, 17 for bytes that do not decode or for a known type that answers another
  // request (8 where 5 is expected), and 6 for a type nobody knows (99).
  const Row rows[] = {
      {"close", Req::Close, reply(12, {ok()}), Call::CloseDevLockSucc, 0, 0, ""},
      {"SMS check", Req::CheckSms, reply(8, {ok()}), Call::OpenDevLockSucc, 0, 0, ""},
      {"status without 0xE", Req::QueryStatus, reply(5, {ok(), setup()}), Call::DevLockFail, 16, 16,
       "security server data not complete(need Details)!"},
      {"status without 3", Req::QueryStatus, reply(5, {ok(), guide()}), Call::DevLockFail, 16, 16,
       "security server data not complete(need Details)!"},
      {"SMS request without 6", Req::GetSms, reply(7, {ok()}), Call::DevLockFail, 16, 16,
       "security server data not complete(need SMSInfo)!"},
      {"no result", Req::Close, reply(12, {setup()}), Call::DevLockFail, 16, 16,
       "security server data not complete(need CommResp)!"},
      {"1209 on a status query", Req::QueryStatus, reply(5, {result(1209)}), Call::CheckSmsCodeFailed, 0, 1209,
       "请稍后再试"},
      {"1209 on a check", Req::CheckSms, reply(8, {result(1209)}), Call::CheckSmsCodeFailed, 0, 1209, "请稍后再试"},
      {"status refused", Req::QueryStatus, reply(5, {result(7)}), Call::QueryStatusFail, 16, 7, "请稍后再试"},
      {"close refused", Req::Close, reply(12, {result(9)}), Call::CloseDevLockFail, 16, 9, "请稍后再试"},
      {"check refused", Req::CheckSms, reply(8, {result(3)}), Call::OpenDevLockFail, 16, 3, "请稍后再试"},
      {"empty reply", Req::Close, {}, Call::DevLockFail, 16, 17, "decode head error"},
      {"bad start byte", Req::Close, Bytes{0x05, 0x00, 0x03}, Call::DevLockFail, 16, 17, "decode head error"},
      {"damaged record", Req::QueryStatus, badList, Call::DevLockFail, 16, 17, "decode pkg content error"},
      {"another request's type", Req::QueryStatus, reply(8, {ok()}), Call::DevLockFail, 16, 17, "Unknow command=8"},
      {"unknown type", Req::Close, reply(99, {ok()}), Call::DevLockFail, 16, 6, "Unknow command=99"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, a record held from the row before, such as the record 3 of "status without
    // 0xE", might complete a reply that has to count as incomplete.
    cmd.resetProtocol();
    const DevLockOutcome o = read(row.request, row.reply);
    EXPECT_EQ(o.call, row.call);
    EXPECT_EQ(o.code, row.code);
    if (row.errorCode == 0) {
      EXPECT_FALSE(o.error);
      continue;
    }
    // An assertion rather than an expectation, because the lines below dereference the error.
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->wErrorCode(), row.errorCode);
    EXPECT_EQ(o.error->sErrorMsg(), row.errorMsg);
  }
}

TEST_F(DevLockOutcomeTest, SmsRequestCarriesItsLimits) {
  DevLockOutcome o = read(Req::GetSms, reply(7, {ok(), smsInfo()}));
  EXPECT_EQ(o.call, Call::AskSmsSucc);
  EXPECT_EQ(o.availMsgCnt, 3);
  EXPECT_EQ(o.timeLimit, 120);
  // A refused request still brings its limits: 0 and 60 come from this reply's own record 6 and
  // replace the 3 and 120 read before. There is no reset between these reads, so leftovers would
  // be seen.
  o = read(Req::GetSms, reply(7, {result(5), kt::DevLockSmsInfo{0, 60}.encode()}));
  EXPECT_EQ(o.call, Call::AskSmsFail);
  EXPECT_EQ(o.code, 16);
  EXPECT_EQ(o.availMsgCnt, 0);
  EXPECT_EQ(o.timeLimit, 60);
  EXPECT_EQ(o.error->wErrorCode(), 5);
  EXPECT_EQ(o.error->sErrorTitle(), "操作失败");
  // Without record 6 in that reply the limits are 0, not the earlier reply's.
  o = read(Req::GetSms, reply(7, {result(5)}));
  EXPECT_EQ(o.availMsgCnt, 0);
  EXPECT_EQ(o.timeLimit, 0);
}

// A reply without a result after a successful one is incomplete, never a success of its own.
TEST_F(DevLockOutcomeTest, EarlierResultIsNotReadAgain) {
  ASSERT_EQ(read(Req::GetSms, reply(7, {ok(), smsInfo()})).call, Call::AskSmsSucc);
  // If the held success were used again, this reply without records would end in OpenDevLockSucc.
  const DevLockOutcome o = read(Req::CheckSms, reply(8, {}));
  EXPECT_EQ(o.call, Call::DevLockFail);
  EXPECT_EQ(o.error->sErrorMsg(), "security server data not complete(need CommResp)!");
}

TEST_F(DevLockOutcomeTest, StatusDetailFromTheHeldRecords) {
  // The first six bytes are the UTF-8 form of the text. Reading stops at the zero, so 'x' and 'y'
  // must not reach sProtectInfo.
  const Bytes protect = {0xE4, 0xBF, 0x9D, 0xE6, 0x8A, 0xA4, 0x00, 'x', 'y'};  // "保护", a zero, more
  DevLockOutcome o = read(Req::QueryStatus, reply(5, {ok(), setup(), phone(), guide(), kt::devLockRaw(0x12, protect)}));
  ASSERT_EQ(o.call, Call::QueryStatusSucc);
  ASSERT_TRUE(o.detail);
  EXPECT_EQ(o.devSetup, 1u);
  // The detail is merged from several records: the setup and warning fields from record 3, the
  // phone fields from 4, the guide fields from 0xE, and the protection text from 0x12, which goes
  // before the one in record 3.
  SorvDevLocStatusInfo want;
  want.dwDevSetup = 1;
  want.cAllowSet = 1;
  want.sProtectInfo = "保护";
  want.sWarnTitle = "提醒";
  want.sWarnMsg = "警告";
  want.wWarnInfoType = 1;
  want.sWarnInfo = "https://w";
  want.sCountryCode = "86";
  want.sPhoneNo = "139****1234";
  want.dwMbPhoneStatus = 1;
  want.wAvailMsgCnt = 4;
  want.wTimeLimit = 60;
  want.wMbGuideType = 2;
  want.sMbGuideMsg = "绑定手机";
  want.wMbGuideInfoType = 3;
  want.sMbGuideInfo = "https://g";
  EXPECT_EQ(*o.detail, want);

  // No phone record, an empty 0x12: empty phone fields and record 3's protection text.
  cmd.resetProtocol();
  o = read(Req::QueryStatus, reply(5, {ok(), setup(), guide(), kt::devLockRaw(0x12, Bytes{})}));
  ASSERT_TRUE(o.detail);
  EXPECT_EQ(o.detail->sProtectInfo, "记录3的保护说明");
  EXPECT_EQ(o.detail->sPhoneNo, "");
  EXPECT_EQ(o.detail->sCountryCode, "");
  EXPECT_EQ(o.detail->dwMbPhoneStatus, 0u);
  EXPECT_EQ(o.detail->wAvailMsgCnt, 0);
  EXPECT_EQ(o.detail->wTimeLimit, 0);
}

TEST_F(DevLockOutcomeTest, CarrierFailuresGoToTheRequestsCall) {
  // This read leaves record 6 in cmd, and the GetSms row below depends on it. For that reason the
  // loop does not reset cmd.
  ASSERT_EQ(read(Req::GetSms, reply(7, {ok(), smsInfo()})).call, Call::AskSmsSucc);
  struct Row {
    Req request;
    int32_t result;
    Call call;
    int32_t code;
  };
  // The outcome's code is 1 for the results 1 and 18, and 16 for 16 and 180. The error object
  // keeps the carrier's own number, so 180 gives code 16 with error 180. With no request out, the
  // generic failure is called.
  const Row rows[] = {{Req::QueryStatus, 1, Call::QueryStatusFail, 1}, {Req::Close, 18, Call::CloseDevLockFail, 1},
                      {Req::GetSms, 16, Call::AskSmsFail, 16},         {Req::CheckSms, 180, Call::OpenDevLockFail, 16},
                      {Req::None, 18, Call::DevLockFail, 1},           {Req::None, 16, Call::DevLockFail, 16}};
  for (const Row& row : rows) {
    const DevLockOutcome o = devLockCarrierFailure(cmd, row.request, row.result, std::string("rsp pkg error"));
    EXPECT_EQ(o.call, row.call) << row.result;
    EXPECT_EQ(o.code, row.code) << row.result;
    EXPECT_EQ(o.error->wErrorCode(), row.result);
    EXPECT_EQ(o.error->sErrorMsg(), "rsp pkg error");
    // An unset title and an empty one both pass.
    EXPECT_EQ(o.error->sErrorTitle().value_or(""), "");
    if (row.call == Call::AskSmsFail) {
      EXPECT_EQ(o.availMsgCnt, 3);  // the held record 6
      EXPECT_EQ(o.timeLimit, 120);
    }
  }
}

// Every call reaches its slot; a delegate without it hears the generic failure, or nothing.
TEST_F(DevLockOutcomeTest, DeliveryFallsBackToTheGenericFailure) {
  // Error 5 differs from the outcome's code 16 and from the 17 of a missing slot, so each number
  // heard shows its source.
  auto err = std::make_shared<SorvErrInfo>();
  err->setWErrorCode(5);
  struct Row {
    Call call;
    std::string missing;
  };
  const Row rows[] = {{Call::QueryStatusSucc, "need onQueryStatusSucc."},
                      {Call::CloseDevLockSucc, "need onCloseDevLockSucc."},
                      {Call::AskSmsSucc, "need onAskSmsSucc."},
                      {Call::OpenDevLockSucc, "need onOpenDevLockSucc."},
                      {Call::CheckSmsCodeFailed, "need onCheckSmsCodeFailed."},
                      {Call::QueryStatusFail, "need onQueryStatusFail."},
                      {Call::CloseDevLockFail, "need onCloseDevLockFail."},
                      {Call::AskSmsFail, "need onAskSmsFail."},
                      {Call::OpenDevLockFail, "need onOpenDevLockFail."}};
  std::vector<std::string> heard;
  SorvDevLockDelegate full;
  full.onQueryStatusSucc = [&](uint32_t setup, const SorvDevLocStatusInfo& d) {
    heard.push_back("status " + std::to_string(setup) + " " + d.sPhoneNo);
  };
  full.onCloseDevLockSucc = [&] { heard.push_back("closed"); };
  full.onAskSmsSucc = [&](uint16_t n, uint16_t t) {
    heard.push_back("sms " + std::to_string(n) + "/" + std::to_string(t));
  };
  full.onOpenDevLockSucc = [&] { heard.push_back("open"); };
  full.onCheckSmsCodeFailed = [&](const auto& e) { heard.push_back("wrong " + std::to_string(e->wErrorCode())); };
  // name is captured by value because the returned lambda outlives this call's parameter; heard
  // lives in the test body and can be held by reference.
  auto typed = [&](const char* name) {
    return [&heard, name](int32_t code, const auto& e) {
      heard.push_back(std::string(name) + " " + std::to_string(code) + "/" + std::to_string(e->wErrorCode()));
    };
  };
  full.onQueryStatusFail = typed("queryFail");
  full.onCloseDevLockFail = typed("closeFail");
  full.onOpenDevLockFail = typed("openFail");
  // This slot also takes the two limits, so typed() does not fit it.
  full.onAskSmsFail = [&](int32_t code, uint16_t n, uint16_t t, const auto& e) {
    heard.push_back("askFail " + std::to_string(code) + " " + std::to_string(n) + "/" + std::to_string(t) + "/" +
                    std::to_string(e->wErrorCode()));
  };
  // Set although no "fail" is expected in heard: the generic slot must stay silent when the
  // specific one exists.
  full.onDevLockFail = typed("fail");

  // Every field is filled whatever the call, so each slot has to pick out its own values.
  for (const Row& row : rows) {
    DevLockOutcome o;
    o.call = row.call;
    o.code = 16;
    o.devSetup = 1;
    auto detail = std::make_shared<SorvDevLocStatusInfo>();
    detail->sPhoneNo = "139";
    o.detail = detail;
    o.availMsgCnt = 2;
    o.timeLimit = 30;
    o.error = err;
    deliverDevLockOutcome(full, o);

    // Here even a success turns into a failure: the outcome's error 5 gives way to a new one with
    // 17 that names the missing slot.
    SorvDevLockDelegate onlyGeneric;
    std::shared_ptr<SorvErrInfo> got;
    int32_t code = 0;
    onlyGeneric.onDevLockFail = [&](int32_t c, const auto& e) {
      code = c;
      got = e;
    };
    deliverDevLockOutcome(onlyGeneric, o);
    ASSERT_TRUE(got) << row.missing;
    EXPECT_EQ(code, 16);
    EXPECT_EQ(got->wErrorCode(), 17);
    EXPECT_EQ(got->sErrorMsg(), row.missing);
    deliverDevLockOutcome(SorvDevLockDelegate{}, o);  // hears nothing, and nothing breaks
  }
  // One entry for each row, in row order; the deliveries to the other two delegates add nothing
  // here.
  EXPECT_EQ(heard, std::vector<std::string>({"status 1 139", "closed", "sms 2/30", "open", "wrong 5", "queryFail 16/5",
                                             "closeFail 16/5", "askFail 16 2/30/5", "openFail 16/5"}));
}

}  // namespace
}  // namespace sorvel
