// The login interface end to end: the public interface on its run queue, the real network adapter,
// and the test login server on loopback, which reads every request on the test side's own codec.
// Results reach a recording receiver on the drained main queue.

#include <gtest/gtest.h>

#include <chrono>

#include "login/core/SorvCrypt.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/transport/RemortServerList.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/support/login/ServerRecords.h"

namespace sorvel::test {
namespace {

using kuile::test::LoginBodyKey;
using kuile::test::LoginReply;
using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;
using namespace std::chrono_literals;

constexpr uint32_t kUin = 10001;
constexpr uint32_t kAppId = 0x2000;

// Runs a login against the loopback server. A request leaves through the interface and is read
// back with waitRequest; the outcome reaches the receiver on the main queue, which the test thread
// has to drain itself through waitCalls. Both waits count from the start of the server or
// receiver, not from the last wait.
class SdkE2E : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    auto account = LoginTestAccount::withPassword(kUin, "secret");
    account.name = "me@mail.test";
    server.addAccount(account);
  }
  // Kept apart from SetUp so that a test can first store device values, change the key settings or
  // add accounts. The alert raised by the switch of server is drained here, so it is not left on
  // the main queue for a later wait to run.
  void start() {
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    sdk = api->globalSorvelSdk();
    EXPECT_TRUE(sdk->setRemortServer(std::string("127.0.0.1"), server.port()));
    platform::MainQueue::runUntilIdle();  // the test-environment alert
  }
  void TearDown() override {
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
  }
  // With flag 1 the password is the text "secret" and passwordOrNone is ignored. Other flags send
  // the given bytes instead, such as an MD5 digest with flag 3.
  int32_t login(const std::string& account, SorvBytes passwordOrNone = {}, int32_t flag = 1) {
    SorvSdk::Password pwd = std::string("secret");
    if (flag != 1) pwd = passwordOrNone;
    return api->getUserSigAndBasicInfoByLogin_v2(account, kAppId, 0x40, 0, nullptr, pwd, flag, receiver);
  }
  // n counts from 1, so waitRequest(2) gives the second request of the whole test. A failed EXPECT
  // does not stop the function; the size check keeps a timeout from indexing past the end and
  // returns an empty entry for the caller to reject.
  kuile::test::LoginRequestSeen waitRequest(size_t n) {
    EXPECT_TRUE(server.waitForRequests(n, 10s));
    auto seen = server.requests();
    if (seen.size() < n) return {};
    return seen[n - 1];
  }
  // Calls are delivered on the main queue, so this drains it while waiting; a plain sleep would
  // leave them undelivered.
  bool waitCalls(size_t n) {
    return drainUntil([&] { return receiver->count() >= n; });
  }
  // Reads the requested ticket bits from bytes 18 to 21 of record 0x100, high byte first: 00 00 00
  // C0 gives 0xC0. A missing or short record gives 0, which fails the comparisons made with it.
  static uint32_t getSig(const kuile::test::LoginRequestSeen& seen) {
    auto v = seen.value(0x100);
    if (!v || v->size() < 22) return 0;
    return (uint32_t{(*v)[18]} << 24) | (uint32_t{(*v)[19]} << 16) | (uint32_t{(*v)[20]} << 8) | (*v)[21];
  }
  // The app id lies in bytes 6 to 9 of the same record: 00 00 20 00 gives 0x2000.
  static uint32_t appIdOf(const kuile::test::LoginRequestSeen& seen) {
    auto v = seen.value(0x100);
    if (!v || v->size() < 22) return 0;
    return (uint32_t{(*v)[6]} << 24) | (uint32_t{(*v)[7]} << 16) | (uint32_t{(*v)[8]} << 8) | (*v)[9];
  }

  // Declared first and so destroyed last, after the objects that talk to it.
  LoginServerPeer server;
  std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
};

TEST_F(SdkE2E, PasswordLoginUnderTheAgreedShareKeyReachesTheReceiver) {
  // The device's secure-GUID values let the request carry the device record.
  sorvelPlatformInfo->setSecG(Bytes(16, 0x11));
  sorvelPlatformInfo->setDevPwd(Bytes(16, 0x22));
  sorvelPlatformInfo->setRandSeed(Bytes(8, 0x33));
  // The values are saved under the account's number before the login starts; the check for record
  // 0x400 below depends on them.
  ASSERT_EQ(sorvelPlatformInfo->setSaveSecGUIDInfoToConfig(kUin), 1);
  start();
  // Busy while it is out: the answer waits until the second start has been refused, however long
  // the machine keeps this thread from it.
  server.holdReplies();
  ASSERT_EQ(login(std::to_string(kUin)), 0);
  EXPECT_EQ(login(std::to_string(kUin)), 6);
  server.releaseReplies();
  auto seen = waitRequest(1);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.keyUsed, LoginBodyKey::ShareKey);
  // The server must have been given the client's own public key, since the share key it used for
  // the body is derived from that key.
  EXPECT_EQ(seen.clientPublicKey, *sorvelPlatformInfo->ecdhCliPubKey());
  EXPECT_EQ(seen.subCommand, 9);
  EXPECT_EQ(seen.head.uin, kUin);
  EXPECT_EQ(getSig(seen), 0x40u | 0xC0u);
  EXPECT_EQ(appIdOf(seen), kAppId);
  ASSERT_TRUE(seen.tgtgt);
  // The server could open the password ticket and found the MD5 of the plain password in it.
  EXPECT_EQ(seen.tgtgt->passwordMd5, kuile::test::testMd5(Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_EQ(seen.tgtgt->sigSrc, 1u);
  EXPECT_TRUE(seen.record(0x400));

  ASSERT_TRUE(waitCalls(1));
  const auto call = receiver->calls()[0];
  EXPECT_EQ(call.form, "loginSuccessSig_v2_tag");
  EXPECT_EQ(call.tag, 0);
  // The login runs on the interface's run queue, but the app must be called on the main queue.
  EXPECT_EQ(call.queue, platform::DispatchQueue::main().get());
  EXPECT_EQ(call.sdk, api.get());
  // By the time the receiver is called the context is free again, so an app may start the next
  // login from there. The last line starts one and gets 0 instead of 6.
  EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 0);
  EXPECT_EQ(login(std::to_string(kUin)), 0);  // accepted again
}

TEST_F(SdkE2E, WrongPasswordFailsWithItsResultAndCounts) {
  start();
  SorvSdk::Password wrong = std::string("wrong");
  // The start still returns 0, because the password is judged by the server; the failure arrives
  // later through the receiver.
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, 0, nullptr, wrong, 1, receiver),
            0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(receiver->calls()[0].form, "loginFailed_v2_tag");
  EXPECT_NE(receiver->calls()[0].rst, 0);
  EXPECT_EQ(api->dwFailedCount(), 1u);
}

TEST_F(SdkE2E, PicturePromptThenCheck) {
  start();
  // One reply is scripted. The request after it gets the server's ordinary answer, which is why
  // the picture check ends in success.
  server.script({LoginReply::picture({0x50, 0x49, 0x43})});
  ASSERT_EQ(login(std::to_string(kUin)), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(receiver->calls()[0].form, "showPicture_v2_tag");
  EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 1);  // waits for the user
  ASSERT_EQ(api->checkPictureAndLogin_v2("abcd", nullptr), 0);
  auto seen = waitRequest(2);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.subCommand, 2);
  // Laid out as 00 02, then length 4 and "abcd", then length 3 and the three bytes the server sent
  // with the picture: the answer has to return them unchanged.
  const Bytes expected{0x00, 0x02, 0x00, 0x04, 'a', 'b', 'c', 'd', 0x00, 0x03, 0x50, 0x49, 0x43};
  EXPECT_EQ(seen.value(0x2), expected);
  ASSERT_TRUE(waitCalls(2));
  EXPECT_EQ(receiver->calls()[1].form, "loginSuccessSig_v2_tag");
}

TEST_F(SdkE2E, NameAccountAndMd5Login) {
  start();
  // The lookup stays unanswered, so the login is still out when it is reset. Draining afterwards
  // runs anything the reset put on the main queue before the second half begins.
  server.scriptFor(4, {LoginReply::faulty(kuile::test::LoginFault::Silence)});
  ASSERT_EQ(login("other@mail.test"), 0);
  auto seen = waitRequest(1);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.subCommand, 4);
  EXPECT_EQ(seen.head.uin, 0u);
  auto name = seen.value(0x112);
  ASSERT_TRUE(name);
  EXPECT_EQ(std::string(name->begin(), name->end()), "other@mail.test");
  ASSERT_TRUE(api->resetLoginProcess_v2());
  platform::MainQueue::runUntilIdle();

  // A mapped name logs in with its number and carries 0x112; flag 3 takes the digest given.
  ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("me@mail.test", kUin));
  const auto digest = kuile::test::testMd5(Bytes{'s', 'e', 'c', 'r', 'e', 't'});
  ASSERT_EQ(login("me@mail.test", Bytes(digest.begin(), digest.end()), 3), 0);
  // The unanswered lookup was request 1 on this server, so the login is request 2.
  seen = waitRequest(2);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.subCommand, 9);
  EXPECT_EQ(seen.head.uin, kUin);
  EXPECT_TRUE(seen.record(0x112));
  ASSERT_TRUE(seen.tgtgt);
  EXPECT_EQ(seen.tgtgt->passwordMd5, digest);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(receiver->calls().back().form, "loginSuccessSig_v2_tag");
}

TEST_F(SdkE2E, ExchangesWithIssuedTickets) {
  start();
  // The server issues the tickets itself, so it holds the keys to open a request made with them.
  const auto issued = server.issueTickets(kUin, kAppId);
  // The exchange by account finds its TGT through the platform's dictionary, under the number
  // written as text. The store is filled and filed there on the run queue before the exchange
  // starts.
  onQueue(api, [&] {
    auto store = sdk->initMemUserAppidSig();
    store->setUserUin(kUin);
    auto tgt = std::make_shared<MemSig>();
    tgt->sigName = "TGT";
    tgt->dwAppid = kAppId;
    tgt->sig = issued.tgt;
    tgt->sigKey = issued.tgtKey;
    store->setSig(tgt);
    sorvelPlatformInfo->sigDictionary()[std::to_string(kUin)] = store;
  });
  const uint32_t others[] = {0x3001, 0x3002};
  // The stored TGT is for kAppId while the destination is 0x4000, so the source ticket comes from
  // another app id than the one asked for. The request must name the destination, and 0x80 with
  // the added 0xC0 is sent as 0xC0.
  ASSERT_EQ(api->getUserSigAndBasicInfoByExchage_v2(std::to_string(kUin), kAppId, 0x4000, 0x80, 2, others, receiver),
            0);
  auto seen = waitRequest(1);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.subCommand, 10);
  EXPECT_EQ(seen.head.uin, kUin);
  EXPECT_EQ(appIdOf(seen), 0x4000u);
  EXPECT_EQ(getSig(seen), 0x80u | 0xC0u);
  EXPECT_TRUE(seen.a1Key);
  EXPECT_TRUE(seen.record(0x116));
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(receiver->calls()[0].form, "loginSuccessSig_v2_tag");

  // D2 exchange with the issued tickets.
  auto tgt = std::make_shared<MemSig>();
  // This form takes its tickets as arguments, so they need just the bytes and the key, with no
  // name or app id.
  tgt->sig = issued.tgt;
  tgt->sigKey = issued.tgtKey;
  auto d2 = std::make_shared<MemSig>();
  d2->sig = issued.d2;
  d2->sigKey = issued.d2Key;
  // Starts at -1 so that a block which did not run cannot pass for a success.
  int32_t code = -1;
  onQueue(api, [&] { code = sdk->loginByExchangeSig(tgt, d2, std::to_string(kUin), kAppId, 0x40, 0, nullptr); });
  ASSERT_EQ(code, 0);
  seen = waitRequest(2);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.subCommand, 11);
  EXPECT_EQ(seen.head.uin, kUin);
}

// The SMS record the app gets when a login waits for an SMS code, over the reply's records in every
// combination: 0x17b's counts in place of 0x178's; 0x179, 0x17d and 0x17e each there or absent (their
// fields then empty or 0); the records in any order; 0x17e not UTF-8; and without 0x178 no record but
// a failed login.
TEST_F(SdkE2E, SmsRecordOverTheReplysRecords) {
  start();
  namespace kt = kuile::test;
  const kt::ServerTlv0x178 phone{"86", "138****0000", 2, 5, 60};
  // These differ from the 5 and 60 in the phone record, so the values received show which record
  // they came from.
  const kt::ServerTlv0x17b counts{3, 120};
  const kt::ServerTlv0x179 union179{"https://verify.example/union"};
  const kt::ServerTlv0x17d guide{1, "请先绑定手机", 2, "https://guide.example/bind"};
  const std::string protect = "帐号受保护中";
  const Bytes t104 = kt::ServerTlvRaw{0x104, {}}.encode();
  const Bytes t174 = kt::ServerTlvRaw{0x174, Bytes(16, 0x74)}.encode();
  const Bytes t17e = kt::ServerTlvRaw{0x17e, Bytes(protect.begin(), protect.end())}.encode();

  // Which of 0x17b, 0x179, 0x17d and 0x17e a row's reply carries.
  enum : int { k17b = 1, k179 = 2, k17d = 4, k17e = 8 };
  struct Row {
    std::string name;
    std::vector<Bytes> records;  // after the reply code 160
    // The bits of the optional records in this row; the expected fields are worked out from them.
    int with = 0;
  };
  std::vector<Row> rows;
  // Four optional records give 16 combinations. Row 5, for example, is 1 + 4 and so carries 0x17b
  // and 0x17d.
  for (int with = 0; with < 16; ++with) {
    Row row{"combination " + std::to_string(with), {t104, t174, phone.encode()}, with};
    if (with & k17b) row.records.push_back(counts.encode());
    if (with & k179) row.records.push_back(union179.encode());
    if (with & k17d) row.records.push_back(guide.encode());
    if (with & k17e) row.records.push_back(t17e);
    rows.push_back(std::move(row));
  }
  // The same records as row 15 in another order. Here 0x17b stands before 0x178, so its counts
  // must win by kind and not by coming last.
  rows.push_back({"all, 0x17b first",
                  {counts.encode(), t17e, guide.encode(), union179.encode(), t174, phone.encode(), t104},
                  k17b | k179 | k17d | k17e});
  // E5 B8 is the start of a three-byte character with its last byte missing. The row's bits stay
  // 0, so the text is expected to be empty while the rest of the prompt still arrives.
  rows.push_back({"0x17e not UTF-8", {t104, t174, phone.encode(), kt::ServerTlvRaw{0x17e, {0xE5, 0xB8}}.encode()}});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoginReply reply = LoginReply::withCode(160);
    reply.records = row.records;
    server.script({reply});
    // A new receiver for each row makes its count start at 0, so the first call belongs to this
    // row.
    receiver = std::make_shared<RecordingReceiver>();
    ASSERT_EQ(login(std::to_string(kUin)), 0);
    ASSERT_TRUE(waitCalls(1));
    const auto call = receiver->calls()[0];
    ASSERT_EQ(call.form, "inputSmsCode_v2_tag");
    ASSERT_TRUE(call.phone);
    const SorvMbPhoneInfo& got = *call.phone;
    EXPECT_EQ(got.sCountryCode, "86");
    EXPECT_EQ(got.sPhoneNo, "138****0000");
    EXPECT_EQ(got.dwMbPhoneStatus, 2u);
    EXPECT_EQ(got.wAvailMsgCnt, row.with & k17b ? 3 : 5);
    EXPECT_EQ(got.wTimeLimit, row.with & k17b ? 120 : 60);
    // value_or makes an absent text and an empty one equal, so these checks accept either when the
    // record was not sent.
    EXPECT_EQ(got.sUnionVerifyUrl.value_or(""), row.with & k179 ? union179.url : "");
    EXPECT_EQ(got.wMbGuideType, row.with & k17d ? 1 : 0);
    EXPECT_EQ(got.sMbGuideMsg.value_or(""), row.with & k17d ? guide.guideMsg : "");
    EXPECT_EQ(got.wMbGuideInfoType, row.with & k17d ? 2 : 0);
    EXPECT_EQ(got.sMbGuideInfo.value_or(""), row.with & k17d ? guide.guideInfo : "");
    EXPECT_EQ(got.sProtectInfo.value_or(""), row.with & k17e ? protect : "");
    // The login is still waiting for its SMS code. It is ended under the tag its call carried, so
    // the next row starts from an idle context.
    ASSERT_TRUE(api->resetLoginProcess_v2(call.tag));
  }

  // Without the phone record there is nothing to hand over: the login fails.
  LoginReply noPhone = LoginReply::withCode(160);
  // The counts are there but have no phone record to go with, and they must not produce a prompt
  // on their own.
  noPhone.records = {t104, t174, counts.encode(), t17e};
  server.script({noPhone});
  receiver = std::make_shared<RecordingReceiver>();
  ASSERT_EQ(login(std::to_string(kUin)), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(receiver->calls()[0].form, "loginFailed_v2_tag");
  EXPECT_FALSE(receiver->calls()[0].phone);
}

TEST_F(SdkE2E, SmsStepsCarryTheirRecords) {
  start();
  server.script({LoginReply::smsNeeded()});
  ASSERT_EQ(login(std::to_string(kUin)), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(receiver->calls()[0].form, "inputSmsCode_v2_tag");
  int32_t code = -1;
  // The code step continues the waiting login, so it goes out as the second request and its result
  // is the second call.
  onQueue(api, [&] { code = sdk->checkSmsCodeAndLogin(std::to_string(kUin), "123456"); });
  ASSERT_EQ(code, 0);
  auto seen = waitRequest(2);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.subCommand, 7);
  auto sms = seen.value(0x17c);
  ASSERT_TRUE(sms);
  // The code is looked for inside the value rather than compared with all of it, since the record
  // may hold more than the code.
  EXPECT_NE(std::string(sms->begin(), sms->end()).find("123456"), std::string::npos);
  ASSERT_TRUE(waitCalls(2));

  // SMS-verify login: the account step, then the code step with the new password's digest.
  sorvelPlatformInfo->setDdwSmsVerifyLoginMUin(0x0102030405060708ULL);
  server.scriptFor(17, {LoginReply::smsVerifyCodeNeeded()});
  onQueue(api, [] {});              // the ended login's reset has run
  api->setLoginDelegate(receiver);  // a fresh context: give it the receiver
  int32_t tag = -1;
  onQueue(api, [&] { code = sdk->checkSmsVerifyLoginAccount("13800000000", kAppId, &tag); });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(tag, 0);
  seen = waitRequest(3);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.subCommand, 17);
  auto phone = seen.value(0x112);
  ASSERT_TRUE(phone);
  // The phone number travels in 0x112, the record that carries a name account in a password login.
  EXPECT_EQ(std::string(phone->begin(), phone->end()), "13800000000");
  // The count includes the SMS prompt and the result of the first login, so the verify prompt is
  // the third call.
  ASSERT_TRUE(waitCalls(3)) << receiver->calls().back().form;
  EXPECT_EQ(receiver->calls()[2].form, "inputSmsCodeBySmsVerifyLogin_V2_tag");
  // The code step belongs to the process that the account step opened, so it may run once the
  // server has asked for the code.
  onQueue(api, [&] { code = sdk->checkSmsVerifyLoginCode("13800000000", "654321"); });
  ASSERT_EQ(code, 0);
  seen = waitRequest(4);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.subCommand, 18);
  EXPECT_TRUE(seen.record(0x127));
  auto p = sorvelPlatformInfo->mVerifyLoginPassWordMd5();
  ASSERT_TRUE(p);
  // The expected digest is built from the password just stored: its 16 bytes, then the 8 bytes of
  // the number, 01 to 08.
  Bytes joined = *p;
  for (int shift = 56; shift >= 0; shift -= 8) joined.push_back(static_cast<uint8_t>(0x0102030405060708ULL >> shift));
  const auto s = kuile::test::testMd5(joined);
  EXPECT_EQ(seen.value(0x184), Bytes(s.begin(), s.end()));
}

TEST_F(SdkE2E, FollowUpStepsAsTheServerReadsThem) {
  start();
  // The steps are given "x", which is no account here, yet each request must carry kUin: the
  // account comes from the waiting process and not from the argument.
  struct Step {
    const char* name;
    std::function<int32_t()> send;
    uint16_t subCommand;
    uint16_t record;  // 0: none asked of the step
    bool sms;         // the login stops at an SMS prompt, else at a picture
  } steps[] = {
      {"picture refresh", [&] { return sdk->refreshPictureData("x"); }, 3, 0, false},
      {"web verification",
       [&] {
         return sdk->checkWebVerifyAndLogin("x", Bytes{7, 7, 7});
       },
       2, 0x193, false},
      {"SMS refresh", [&] { return sdk->refreshSmsCode("x", 0x55); }, 8, 0x17a, true},
  };
  // Each round sends two requests, the login and its step, so the rounds see requests 1 and 2, 3
  // and 4, then 5 and 6.
  size_t seenCount = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A password login that stops at a prompt: the process waits for the step.
    server.script({step.sms ? LoginReply::smsNeeded() : LoginReply::picture()});
    // The receiver is shared by the rounds, so progress is measured against the count just before
    // each send. Reading it after the send could miss a call that had already arrived.
    size_t before = receiver->count();
    ASSERT_EQ(login(std::to_string(kUin)), 0);
    ASSERT_TRUE(server.waitForRequests(++seenCount, 10s));
    ASSERT_TRUE(drainUntil([&] { return receiver->count() > before; }));
    EXPECT_EQ(receiver->calls().back().form, step.sms ? "inputSmsCode_v2_tag" : "showPicture_v2_tag");
    before = receiver->count();
    int32_t code = -1;
    // Scripted after the prompt has arrived, so this reply goes to the step. The failure also ends
    // the login, which lets the next round start a new one.
    server.script({LoginReply::failure(1)});
    onQueue(api, [&] { code = step.send(); });
    ASSERT_EQ(code, 0);
    auto seen = waitRequest(++seenCount);
    ASSERT_TRUE(seen.ok()) << seen.error;
    EXPECT_EQ(seen.subCommand, step.subCommand);
    EXPECT_EQ(seen.head.uin, kUin);
    if (step.record) {
      EXPECT_TRUE(seen.record(step.record));
    }
    ASSERT_TRUE(drainUntil([&] { return receiver->count() > before; }));
    EXPECT_EQ(receiver->calls().back().form, "loginFailed_v2_tag");
    // An empty block that comes back after the work queued before it, including the ended login's
    // reset. Without it the next round's login could still find the context busy.
    onQueue(api, [] {});
  }
}

TEST_F(SdkE2E, TextPasswordDigestKeepsTheShippedBytes) {
  // The digest covers as many UTF-8 bytes as the text has UTF-16 units: two CJK characters give
  // two of their six bytes; a 20-character text is cut to 16 first.
  const std::string cjk = "\xE5\xAF\x86\xE7\xA0\x81";
  auto a = LoginTestAccount::withPassword(20002, "unused");
  // Replaces the digest of "unused", so the server accepts the login if the client hashes exactly
  // these two bytes.
  a.passwordMd5 = kuile::test::testMd5(Bytes(cjk.begin(), cjk.begin() + 2));
  server.addAccount(a);
  // The server's account has the 16-character password while the client is given 20 characters;
  // the login succeeds if the cut comes before the digest.
  auto b = LoginTestAccount::withPassword(20003, "abcdefghijklmnop");
  server.addAccount(b);
  start();
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2("20002", kAppId, 0x40, 0, nullptr, cjk, 1, receiver), 0);
  auto seen = waitRequest(1);
  ASSERT_TRUE(seen.tgtgt) << "the server could not read the password ticket";
  EXPECT_EQ(seen.tgtgt->passwordMd5, *a.passwordMd5);
  ASSERT_TRUE(waitCalls(1));
  // Waits for the first login's reset on the run queue before the second one starts.
  onQueue(api, [] {});
  int32_t tag = -1;
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2("20003", kAppId, 0x40, 0, nullptr,
                                                  std::string("abcdefghijklmnopqrst"), 1, receiver, &tag),
            0);
  // The second login asks for its tag and gets one above 0. The receiver must be called with the
  // same tag, which is how an app tells its logins apart.
  EXPECT_GT(tag, 0);
  seen = waitRequest(2);
  ASSERT_TRUE(seen.tgtgt);
  EXPECT_EQ(seen.tgtgt->passwordMd5, b.digest());
  ASSERT_TRUE(waitCalls(2));
  EXPECT_EQ(receiver->calls()[1].form, "loginSuccessSig_v2_tag");
  EXPECT_EQ(receiver->calls()[1].tag, tag);
}

TEST_F(SdkE2E, FallbackPairWhenTheServerKeyIsNoPoint) {
  auto settings = SorvEcdhSettings::current();
  // The leading 04 marks an uncompressed point and the 96 zero digits make both coordinates 0, so
  // no share key can be agreed with it. The setting has to be in place before start.
  settings.serverPublicKeyHex = "04" + std::string(96, '0');
  SorvEcdhSettings::setCurrent(settings);
  auto [pub, share] = SorvFallbackEcdhPair();
  kuile::test::TeaKey key{};
  // The key has a fixed size, so the copy relies on the share being no longer than that.
  std::copy(share.begin(), share.end(), key.begin());
  // The server is told both halves beforehand: the public key to recognise in the request and the
  // share key that opens its body.
  server.acceptFallbackPair(pub, key);
  start();
  ASSERT_EQ(login(std::to_string(kUin)), 0);
  auto seen = waitRequest(1);
  ASSERT_TRUE(seen.ok()) << seen.error;
  EXPECT_EQ(seen.keyUsed, LoginBodyKey::FallbackShareKey);
  // The request has to carry the fallback public key too, since the server picks the matching
  // share key by it.
  EXPECT_EQ(seen.clientPublicKey, pub);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(receiver->calls()[0].form, "loginSuccessSig_v2_tag");
}

}  // namespace
}  // namespace sorvel::test
