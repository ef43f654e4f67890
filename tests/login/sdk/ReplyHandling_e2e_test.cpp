// Reply handling against the test login server: the ticket walk and user record of a success with
// chosen records, a reply code that clears tickets, and the challenge's failures.

#include <gtest/gtest.h>

#include <chrono>

#include "login/sdk/SorvSdk_v2.h"
#include "login/transport/RemortServerList.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/LoginServerPeer.h"

namespace sorvel::test {
namespace {

using kuile::test::LoginReply;
using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;
using kuile::test::ServerTlv0x118;
using kuile::test::ServerTlv0x122;
using kuile::test::ServerTlvRaw;
using namespace std::chrono_literals;

// Drives the public login interface against a LoginServerPeer on loopback and checks what the
// receiver heard, what the library stored and what the server saw. The free functions build raw
// records for a scripted success to carry. ReplyE2E points a fresh library at the peer; a test
// then calls login() and waits on the receiver's call count, since the outcome arrives as a
// callback after login() has returned. A script has to be set before the request it answers, and
// the call count runs on across the logins of one test.
constexpr uint32_t kUin = 30003;
constexpr uint32_t kAppId = 0x2002;

// Big-endian: 0x0102 gives 01 02. Bits above the low 16 are dropped, so counts and lengths must
// stay below 65536.
Bytes u16(size_t n) { return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

// Layout: the app id in four big-endian bytes, sixteen bytes of fill, a two-byte length, then
// eight bytes of fill + 1. For 0x3001 and 0x10 that is 00 00 30 01, sixteen 10s, 00 08 and eight
// 11s, 30 bytes in all.
Bytes record0x11d(uint32_t appid, uint8_t fill) {
  Bytes v{static_cast<uint8_t>(appid >> 24), static_cast<uint8_t>(appid >> 16), static_cast<uint8_t>(appid >> 8),
          static_cast<uint8_t>(appid)};
  v.insert(v.end(), 16, fill);
  const Bytes sig(8, static_cast<uint8_t>(fill + 1));
  const auto n = u16(sig.size());
  v.insert(v.end(), n.begin(), n.end());
  v.insert(v.end(), sig.begin(), sig.end());
  return ServerTlvRaw{0x11d, v}.encode();
}

// A two-byte entry count, then for each entry the domain and the key, each behind its own two-byte
// length. The two entries used below make 2 + 2 * (2 + 9 + 2 + 2) = 32 bytes.
Bytes record0x16c(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes v = u16(entries.size());
  for (const auto& [domain, key] : entries) {
    auto n = u16(domain.size());
    v.insert(v.end(), n.begin(), n.end());
    v.insert(v.end(), domain.begin(), domain.end());
    n = u16(key.size());
    v.insert(v.end(), n.begin(), n.end());
    v.insert(v.end(), key.begin(), key.end());
  }
  return ServerTlvRaw{0x16c, v}.encode();
}

// Keeps the result before the base class records the call. waitCalls() looks at that record's
// count, so once it sees the call, lastSigs and lastInfo are already filled.
class TicketReceiver : public RecordingReceiver {
 public:
  void loginSuccessSig_v2(SorvSdk_v2& s, const std::vector<std::shared_ptr<MemSig>>& sigs,
                          const std::shared_ptr<SorvUserInfo>& info, int32_t tag) override {
    {
      std::lock_guard lock(m);
      lastSigs = sigs;
      lastInfo = info;
    }
    RecordingReceiver::loginSuccessSig_v2(s, sigs, info, tag);
  }
  std::mutex m;
  std::vector<std::shared_ptr<MemSig>> lastSigs;
  std::shared_ptr<SorvUserInfo> lastInfo;
};

class ReplyE2E : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    server.addAccount(LoginTestAccount::withPassword(kUin, "pw"));
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    sdk = api->globalSorvelSdk();
    onQueue(api, [&] { EXPECT_TRUE(sdk->setRemortServer(std::string("127.0.0.1"), server.port())); });
    platform::MainQueue::runUntilIdle();
  }
  void TearDown() override {
    // The fixture's own handles go first; otherwise they would still hold the library's objects
    // while the base class resets the shared one.
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
  }
  // Returns 0 when the request was taken and 6 while an earlier login still holds the process.
  int32_t login() {
    return api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40 | 0x80 | 0x400, 0, nullptr,
                                                 std::string("pw"), 1, receiver);
  }
  bool waitCalls(size_t n) {
    return drainUntil([&] { return receiver->count() >= n; });
  }

  LoginServerPeer server;
  std::shared_ptr<TicketReceiver> receiver = std::make_shared<TicketReceiver>();
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
};

TEST_F(ReplyE2E, TicketWalkListsOncePerTypeEveryAppTicketAndMapsTheName) {
  auto reply = LoginReply::success();
  reply.addInner119(record0x11d(0x3001, 0x10));
  reply.addInner119(record0x11d(0x3002, 0x20));
  reply.addInner119(ServerTlv0x118{0, "walker@mail.test"}.encode());
  reply.addInner119(record0x16c({{"a.example", Bytes{1, 2}}, {"b.example", Bytes{3, 4}}}));
  server.script({reply});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  ASSERT_EQ(receiver->calls()[0].form, "loginSuccessSig_v2_tag");
  // Held to the end of the test, so nothing below may wait for another success: its callback takes
  // the same lock.
  std::lock_guard lock(receiver->m);
  int tgts = 0, appSts = 0;
  for (const auto& s : receiver->lastSigs) {
    if (s->sigName == "TGT") ++tgts;
    if (s->sigName == "ST" && (s->dwAppid == 0x3001 || s->dwAppid == 0x3002)) ++appSts;
  }
  EXPECT_EQ(tgts, 1);
  EXPECT_EQ(appSts, 2);
  ASSERT_TRUE(receiver->lastInfo);
  EXPECT_EQ(receiver->lastInfo->sUserMainAccount(), "walker@mail.test");
  std::optional<std::string> number;
  std::shared_ptr<MemSig> domain;
  onQueue(api, [&] {
    number = sdk->numberTextOf("walker@mail.test");
    // Without a store for the account, domain stays null and the assertion after the block reports
    // it.
    if (auto store = sdk->storeOf(std::to_string(kUin))) domain = store->skeySigByDomain("b.example");
  });
  EXPECT_EQ(number, std::to_string(kUin));
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->sig, (Bytes{3, 4}));
}

TEST_F(ReplyE2E, ExpiredTicketsReplyClearsTheSourceAppsTickets) {
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  // The ticket must be there first, or the empty result at the end would prove nothing.
  ASSERT_FALSE(api->getMemUserSig_v2(std::to_string(kUin), kAppId, 0x40).empty());
  // An exchange answered with 15: the tickets of the app id that held them go.
  server.script({LoginReply::failure(15)});
  ASSERT_EQ(api->getUserSigAndBasicInfoByExchage_v2(std::to_string(kUin), kAppId, kAppId, 0x40, 0, nullptr, receiver),
            0);
  ASSERT_TRUE(waitCalls(2));
  EXPECT_EQ(receiver->calls()[1].form, "loginFailed_v2_tag");
  EXPECT_TRUE(api->getMemUserSig_v2(std::to_string(kUin), kAppId, 0x40).empty());
}

TEST_F(ReplyE2E, ChallengeFailuresAndTwoInARow) {
  // A challenge whose modulus is zero with a start exponent: 17, nothing sent.
  ServerTlv0x122 zero;
  zero.g = {2};
  zero.y = {1};
  zero.s = {5};
  server.script({LoginReply::challenge(zero)});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(receiver->calls()[0].form, "loginFailed_v2_tag");
  EXPECT_EQ(receiver->calls()[0].rst, 17);
  EXPECT_EQ(server.requests().size(), 1u);
  // The process keeps its state until the caller resets it.
  EXPECT_EQ(login(), 6);
  ASSERT_TRUE(api->resetLoginProcess_v2());

  // Two challenges in a row, each answered; then the login goes through.
  ServerTlv0x122 first, second;
  // 2^3 = 8 and 8 mod 11 = 8, so the exponent 3 answers this one.
  first.g = {2};
  first.n = {11};
  first.y = {8};
  second.g = {3};
  second.n = {7};
  second.y = {6};  // 3^3 mod 7
  server.clearRequests();
  server.script({LoginReply::challenge(first)});
  // The answer to the first challenge is itself a request with sub command 6, and it draws the
  // second challenge. The answer to that one finds the script used up and gets the server's
  // ordinary success.
  server.scriptFor(6, {LoginReply::challenge(second)});
  ASSERT_EQ(login(), 0);
  // Two, because the receiver still holds the failure from the first half; the success is
  // calls()[1].
  ASSERT_TRUE(waitCalls(2));
  EXPECT_EQ(receiver->calls()[1].form, "loginSuccessSig_v2_tag");
  auto seen = server.requests();
  // The login and the two answers, counted from clearRequests().
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].subCommand, 6);
  EXPECT_EQ(seen[2].subCommand, 6);
  ASSERT_TRUE(seen[2].challengeAnswerHolds);
  EXPECT_TRUE(*seen[2].challengeAnswerHolds);
}

}  // namespace
}  // namespace sorvel::test
