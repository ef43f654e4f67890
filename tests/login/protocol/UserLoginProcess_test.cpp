// Login processes and their pool: indices, the one re-send on a refused key agreement, forwarding,
// the password flag, the process log, and how the pool hands processes out.

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "login/core/SorvClientTlvs.h"
#include "login/protocol/UserLoginProcess.h"
#include "login/protocol/UserLoginProcessManager.h"
#include "tests/login/protocol/ProtocolFixture.h"

namespace sorvel::test {
namespace {

// The main login object's side: every forwarded callback with its sender.
class RecordingSdk : public RecordingDelegate {};

// Keeps one process that reports to sdk, whose address it is given. As a member, sdk outlives the
// explicit release in TearDown, so the process can't call a recorder that is already gone.
class UserLoginProcessTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    process = std::make_shared<UserLoginProcess>(8001, "1.0", 0x01020304, 1, &sdk);
  }
  void TearDown() override {
    // The process is let go before the base tear-down, so whatever its end touches in the base
    // fixture is still there.
    process.reset();
    ProtocolTest::TearDown();
  }
  SorvProtocol& engineOf() { return *process->sorvProtocol(); }
  // Feeds a reply with result 180, the refusal of the key agreement, carrying sig. On a first
  // refusal the process answers from inside this call, so the newest frame afterwards is the
  // re-send and no longer the request that was refused.
  void refuse(const Bytes& sig) {
    const Bytes inner = ServerTlv161(sig);
    adapter().feed(replyFrame(180, {inner}, shareKeyForTests(), 2));
  }
  // The signature sits two levels deep: record 0x161 holds an inner list, and that list holds the
  // single record 0x172 with the bytes of sig.
  static Bytes ServerTlv161(const Bytes& sig) {
    return kuile::test::tlvBytes(0x161, innerList({kuile::test::tlvBytes(0x172, sig)}));
  }

  RecordingSdk sdk;
  std::shared_ptr<UserLoginProcess> process;
};

TEST_F(UserLoginProcessTest, IndicesStepByTenAndWrapToTen) {
  // The index counter is a global that constructing a process moves on, so the test sets its own
  // start and puts the old value back at the end.
  const int32_t saved = g_dwLoginProcessCount;
  g_dwLoginProcessCount = 0;
  UserLoginProcess a(8001, "", 1, 1, &sdk), b(8001, "", 1, 1, &sdk), c(8001, "", 1, 1, &sdk);
  EXPECT_EQ(a.dwProcessIndex(), 0);
  EXPECT_EQ(b.dwProcessIndex(), 10);
  EXPECT_EQ(c.dwProcessIndex(), 20);
  // A reset must keep the index: c stays at 20 and takes no new number from the counter, so it can
  // still be found by the same tag after reuse.
  c.resetLoginProcess();
  EXPECT_EQ(c.dwProcessIndex(), 20);
  // Adding ten here would overflow int32_t. The process still gets the counter's value, INT32_MAX
  // - 5, and the counter restarts at 10, not 0, so a wrap does not hand out index 0 again.
  g_dwLoginProcessCount = INT32_MAX - 5;
  UserLoginProcess last(8001, "", 1, 1, &sdk);
  EXPECT_EQ(last.dwProcessIndex(), INT32_MAX - 5);
  EXPECT_EQ(g_dwLoginProcessCount, 10);
  g_dwLoginProcessCount = saved;
}

TEST_F(UserLoginProcessTest, RefusedKeyAgreementResendsOnceInTheFallbackForm) {
  engineOf().addBasicTlv(std::make_shared<SorvTlv_Buff>(0x104, Bytes{1}));
  engineOf().addBasicTlv(std::make_shared<SorvTlv_Buff>(0x2, Bytes{2}));
  ASSERT_EQ(process->checkPic(), 0);
  EXPECT_EQ(lastFrame()->type, 1);
  refuse(Bytes{0xF0, 0xF1});
  EXPECT_TRUE(sdk.events.empty()) << "nothing forwarded while the re-send is out";
  // While the re-send is out the process marks itself with isEcdhBack, and the delegate must hear
  // nothing, since the outcome is still open.
  EXPECT_EQ(process->isEcdhBack(), 1u);
  // This frame is kept for two uses: its type shows the fallback form, going from 1 to 2, and its
  // sKey is needed to build the second refusal, where the first one used shareKeyForTests().
  auto again = lastFrame();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, 2);
  EXPECT_EQ(again->subCmd, 2);
  EXPECT_EQ(process->retryTimes(), 1);
  // A second refusal reaches the main login object as 256, with the process as sender.
  adapter().feed(replyFrame(180, {}, again->sKey, 2));
  EXPECT_EQ(sdk.events, std::vector<std::string>{"failed 256"});
  EXPECT_EQ(sdk.senders[0], process.get());
  // Reporting the failure also ends the command: the retry count goes from 1 back to 0 and no
  // function is in flight, so nothing of this exchange carries over to the next request.
  EXPECT_EQ(process->retryTimes(), 0);
  EXPECT_EQ(process->nowCltFunction(), 0);
}

TEST_F(UserLoginProcessTest, ResendPassesTheSameValues) {
  auto tgtgt = ticket(0x31, Bytes{1, 2, 3, 4, 5});
  // The caller passes its values only once, so the process has to keep them for the re-send. The
  // checks below look for them in the second frame: the ticket's sig in 0x106, the two bytes in
  // 0x16a, and in 0x172 the signature that came with the refusal.
  ASSERT_EQ(process->loginWithPasswd(tgtgt, Bytes{6, 6}, 3), 0);
  refuse(Bytes{0xAA});
  auto again = lastFrame();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, 2);
  EXPECT_EQ(again->find(0x106)->value, *tgtgt->sig);
  EXPECT_EQ(again->find(0x16a)->value, (Bytes{6, 6}));
  EXPECT_EQ(again->find(0x172)->value, (Bytes{0xAA}));

  // The same process now serves a different command. It is reset, the earlier adapters are dropped
  // and the basic records are added again, so the checks that follow concern only the challenge
  // request.
  process->resetLoginProcess();
  adapters.clear();
  engineOf().addBasicTlv(std::make_shared<SorvTlv_Buff>(0x104, Bytes{1}));
  engineOf().addBasicTlv(std::make_shared<SorvTlv_Buff>(0x123, Bytes{1}));
  ASSERT_EQ(process->checkChallenge(321), 0);
  refuse(Bytes{0xAB});
  // The number given to checkChallenge must survive the refusal too: 321 is still in stInfo after
  // the second frame has gone out.
  EXPECT_EQ(engineOf().stInfo().dwCalUsed, 321u);
  EXPECT_EQ(lastFrame()->type, 2);
}

TEST_F(UserLoginProcessTest, OtherResultsAreForwardedUnchanged) {
  for (int32_t result : {1, 5, 6, 16, 19}) {
    sdk = RecordingSdk{};
    // The sender passed in is null, yet the delegate must see the process, which puts itself in
    // the sender's place. The error object keeps its own code 18 whatever the result is, so the
    // two numbers are not mixed up.
    process->protocolLoginFailed(nullptr, result, SorvErrInfo::makeByLibrary(18, "k"));
    ASSERT_EQ(sdk.events, std::vector<std::string>{"failed " + std::to_string(result)});
    EXPECT_EQ(sdk.senders[0], process.get());
    EXPECT_EQ(sdk.lastErr->wErrorCode(), 18);
  }
  // 256 with no command in flight goes straight through.
  sdk = RecordingSdk{};
  process->protocolLoginFailed(nullptr, 256, SorvErrInfo::makeByLibrary(256, "k"));
  EXPECT_EQ(sdk.events, std::vector<std::string>{"failed 256"});
  // The remaining callbacks are called with null as sender as well. A new recorder for each one
  // makes the count of exactly one sender prove that a call is forwarded once, not dropped or
  // doubled.
  for (auto forward : std::vector<std::function<void()>>{
           [&] { process->protocolLoginSuccessSig(nullptr); }, [&] { process->protocolShowPicture(nullptr); },
           [&] { process->caculateChallenge(nullptr); }, [&] { process->protocolNegotiateSecGUID(nullptr); }}) {
    sdk = RecordingSdk{};
    forward();
    ASSERT_EQ(sdk.senders.size(), 1u);
    EXPECT_EQ(sdk.senders[0], process.get());
  }
}

TEST_F(UserLoginProcessTest, PasswordFlagIsStoredNotForwarded) {
  process->setTmpUserAccount("12345");
  process->protocolSetPwdFlag(nullptr, 0);
  EXPECT_TRUE(sdk.events.empty());
  // Without an account the flag has no key to be stored under, so the call must simply return,
  // again without telling the delegate.
  process->setTmpUserAccount(std::nullopt);
  process->protocolSetPwdFlag(nullptr, 1);  // no account: nothing to store under
  EXPECT_TRUE(sdk.events.empty());
}

TEST_F(UserLoginProcessTest, ProcessLogRecordsSwapAndCountTheirExchanges) {
  // Time moves only through advance(), which makes the elapsed values below exact: 100 ms, then
  // 50, then 10.
  platform::ScopedManualClock clock;
  ASSERT_EQ(process->setProcessBegin("exchange"), 1);
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_EQ(process->setProcessBegin("login", 2, std::string("someone")), 1);
  // After two begins the earlier record is the current one and the later record waits as next.
  // Both pointers are taken now because ending the later one empties the next place.
  auto older = process->nowLoginDic();
  auto login = process->nextLoginDic();
  EXPECT_EQ(login->fields.at("ltype"), "2");
  EXPECT_EQ(login->fields.at("email"), "someone");
  EXPECT_FALSE(older->fields.count("ltype"));

  SorvNetInfo info;
  info.wCmd = 0x810;
  info.wSubCmd = 9;
  info.wRst = 0;
  info.wSendDataLen = 100;
  info.wResvDataLen = 40;
  // Two equal exchanges go to the earlier record, not the one begun last. Its totals add up, 2 x
  // 100 = 200 sent and 2 x 40 = 80 received, and each exchange also adds an entry to its log.
  process->networkInfo(info);
  process->networkInfo(info);
  EXPECT_EQ(older->fields.at("tslen"), "200");
  EXPECT_EQ(older->fields.at("trlen"), "80");
  ASSERT_EQ(older->log.size(), 2u);
  std::set<std::string> keys;
  for (const auto& [k, v] : older->log[0]) keys.insert(k);
  // The whole key set is compared, so an entry that gains or loses a key fails here. The
  // exchange's own result is filed as rst2, apart from the rst1 that setProcessEnd writes.
  EXPECT_EQ(keys, (std::set<std::string>{"cmd", "sub", "rst2", "used", "slen", "rlen"}));
  EXPECT_EQ(older->log[0].at("cmd"), "0x810");

  clock.advance(std::chrono::milliseconds(50));
  // The record is ended by name. It began at 100 ms and ends at 150, hence 50 used, while the
  // record begun earlier stays current and the next place becomes empty.
  ASSERT_EQ(process->setProcessEnd(std::string("login"), 7), 1);
  EXPECT_EQ(login->fields.at("used"), "50");
  EXPECT_EQ(login->fields.at("rst1"), "7");
  EXPECT_EQ(process->nowLoginDic(), older);
  EXPECT_FALSE(process->nextLoginDic());
  clock.advance(std::chrono::milliseconds(10));
  // With no name the step applies to the current record. That one began at 0, so it shows 100 + 50
  // + 10 = 160.
  ASSERT_EQ(process->setProcessStep(std::nullopt, 3), 1);
  EXPECT_EQ(older->fields.at("used"), "160");
  // A name that no open record has changes nothing and is answered with 0.
  EXPECT_EQ(process->setProcessEnd(std::string("nothing"), 1), 0);
}

class UserLoginProcessManagerTest : public ProtocolTest {};

TEST_F(UserLoginProcessManagerTest, HandsOutTheLastFreeProcessAndGrows) {
  RecordingSdk sdk;
  const int32_t saved = g_dwLoginProcessCount;
  // Starting from 0 makes the indices checked at the end predictable: 0 is taken before the first
  // hand-out, so the handed-out processes get 10, 20, 30 and 40.
  g_dwLoginProcessCount = 0;  // as at the start of a program
  UserLoginProcessManager pool(8001, "1.0", 1, 1, &sdk, {});
  auto a = pool.emptyUserLoginProcess();
  auto b = pool.emptyUserLoginProcess();
  auto c = pool.emptyUserLoginProcess();
  // The default process is not part of this array: three hand-outs give three entries.
  EXPECT_EQ(pool.processArray().size(), 3u);
  EXPECT_TRUE(a->isInUse && b->isInUse && c->isInUse);
  // A reset is what frees a process. With a and c free, the search from the end finds c first and
  // then a; b is still in use, so the next request has to make a fourth.
  a->resetLoginProcess();
  c->resetLoginProcess();
  EXPECT_EQ(pool.emptyUserLoginProcess(), c);
  EXPECT_EQ(pool.emptyUserLoginProcess(), a);
  auto d = pool.emptyUserLoginProcess();
  EXPECT_EQ(pool.processArray().size(), 4u);
  EXPECT_TRUE(d->isInUse);
  EXPECT_EQ(pool.userLoginProcessByTag(0), pool.defaultUserLoginProcess());
  EXPECT_EQ(pool.userLoginProcessByTag(b->dwProcessIndex()), b);
  EXPECT_EQ(pool.userLoginProcessByTag(-7), nullptr);
  EXPECT_EQ(a->dwProcessIndex(), 10);
  // Reusing c and a took no new indices, so d continues after 30 with 40.
  EXPECT_EQ(d->dwProcessIndex(), 40);
  g_dwLoginProcessCount = saved;
}

TEST_F(UserLoginProcessManagerTest, PendingValuesReachOnlyTheNextProcess) {
  RecordingSdk sdk;
  UserLoginProcessManager pool(8001, "1.0", 1, 1, &sdk, {});
  auto first = std::make_shared<SorvTlv_0x166>();
  first->cImgType = 1;
  auto second = std::make_shared<SorvTlv_0x166>();
  second->cImgType = 2;
  // Both records have tag 0x166, so the second replaces the first while they wait for a process.
  pool.setPublicBasicInfoTlv(first);
  pool.setPublicBasicInfoTlv(second);
  // Zero counts as no value here: the next process keeps 1 instead of being set to 0.
  pool.setDwTmpSubAppid(0);
  auto p = pool.emptyUserLoginProcess();
  EXPECT_EQ(p->basicTlvByTag(0x166), second);
  EXPECT_EQ(p->dwTmpSubAppid, 1u);
  // A value other than 0 does reach the next process, but not the default one. The 0x166 record
  // was used up by p, so q must not have it.
  pool.setDwTmpSubAppid(9);
  auto q = pool.emptyUserLoginProcess();
  EXPECT_FALSE(q->basicTlvByTag(0x166));
  EXPECT_EQ(q->dwTmpSubAppid, 9u);
  EXPECT_EQ(pool.defaultUserLoginProcess()->dwTmpSubAppid, 1u);

  auto queue = platform::DispatchQueue::create("run queue");
  // The queue also goes to processes already handed out. Passing null later does not take it away
  // from them; it only stops the pool from giving it to new ones.
  pool.setProcessDispatchQueue(queue);
  EXPECT_EQ(p->sorvProtocol()->processQueue(), queue);
  pool.setProcessDispatchQueue(nullptr);
  EXPECT_EQ(p->sorvProtocol()->processQueue(), queue);
  auto r = pool.emptyUserLoginProcess();
  EXPECT_EQ(r->sorvProtocol()->processQueue(), nullptr) << "the pool let go of its queue";
}

}  // namespace
}  // namespace sorvel::test
