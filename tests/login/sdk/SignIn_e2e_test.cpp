// Sign-in end to end: an app's receiver drives the public interface, the library talks to the test
// login server on loopback over TCP and over HTTP, and the tests check what the server decoded and
// what the receiver got on its own queue.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "login/core/ErrorLogReport.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/StoreWrites.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoginServerPeer.h"

namespace sorvel::test {
namespace {

using kuile::test::LoginFault;
using kuile::test::LoginReply;
using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;
using kuile::test::ServerTlv0x122;
using namespace std::chrono_literals;

constexpr uint32_t kUin = 20002;
constexpr uint32_t kAppId = 0x2001;
constexpr uint32_t kPluginBitmap = 0x000F36F7;
const std::string kPassword = "Secret-pw-42";

enum class Road { Tcp, Http };

// A receiver that also keeps the tickets and user record of a success.
class TicketReceiver : public RecordingReceiver {
 public:
  void loginSuccessSig_v2(SorvSdk_v2& s, const std::vector<std::shared_ptr<MemSig>>& sigs,
                          const std::shared_ptr<SorvUserInfo>& info, int32_t tag) override {
    flushesAtSuccess = platform::diskFlushCount();
    {
      std::lock_guard lock(m);
      lastSigs = sigs;
      lastInfo = info;
    }
    RecordingReceiver::loginSuccessSig_v2(s, sigs, info, tag);
  }
  std::shared_ptr<MemSig> sig(const std::string& name) {
    std::lock_guard lock(m);
    for (const auto& s : lastSigs)
      if (s->sigName == name) return s;
    return nullptr;
  }
  std::atomic<uint64_t> flushesAtSuccess{0};
  std::mutex m;
  std::vector<std::shared_ptr<MemSig>> lastSigs;
  std::shared_ptr<SorvUserInfo> lastInfo;
};

class SignInBase : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    // The diagnostic log starts afresh in this test's home.
    ErrorLogReport::resetForTesting();
    // Only the login command reaches the server here: the process report (which goes over the
    // transfer command and eats scripted replies) has its own tests and stays in memory.
    ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
    server.addAccount(LoginTestAccount::withPassword(kUin, kPassword));
  }
  void start(Road road) {
    if (road == Road::Http) {
      auto settings = SorvTransportSettings::builtIn();
      settings.httpPort = server.port();
      ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
    }
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    sdk = api->globalSorvelSdk();
    onQueue(api, [&] {
      EXPECT_TRUE(sdk->setRemortServer(std::string("127.0.0.1"), server.port()));
      if (road == Road::Http) RemortServerList::shared()->switchNetworkType();
    });
    platform::MainQueue::runUntilIdle();
  }
  void TearDown() override {
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
    SorvTransportSettings::setCurrent(std::nullopt);
    if (auto log = ErrorLogReport::singleton()) log->syncLog();
    ErrorLogReport::resetForTesting();
  }
  int32_t login(int32_t flag = 1, SorvSdk::Password pwd = std::string(kPassword)) {
    return api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, kPluginBitmap, 0, nullptr, pwd, flag,
                                                 receiver);
  }
  bool waitCalls(size_t n) {
    return drainUntil([&] { return receiver->count() >= n; });
  }
  // Waits for the commit that follows a callback: it is queued behind the callback on the main
  // queue, and from there on the run queue.
  void settled() {
    platform::MainQueue::runUntilIdle();
    onQueue(api, [] {});
    onQueue(api, [] {});
  }
  std::string lastForm() { return receiver->calls().back().form; }
  int32_t lastRst() { return receiver->calls().back().rst; }

  LoginServerPeer server;
  std::shared_ptr<TicketReceiver> receiver = std::make_shared<TicketReceiver>();
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
};

class SignInE2E : public SignInBase, public ::testing::WithParamInterface<Road> {};
class SignInChallengeE2E : public SignInE2E {};
class SignInFailuresE2E : public SignInE2E {};
class SignInRestartE2E : public SignInE2E {};

bool contains(const std::string& hay, const Bytes& needle) {
  if (needle.size() < 6) return false;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The lines of a diagnostic day file: a big-endian length, then one zlib-compressed line.
std::vector<std::string> inflateDayFile(const std::string& file) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at + 4 <= file.size()) {
    const uint32_t n = (uint32_t{static_cast<uint8_t>(file[at])} << 24) |
                       (uint32_t{static_cast<uint8_t>(file[at + 1])} << 16) |
                       (uint32_t{static_cast<uint8_t>(file[at + 2])} << 8) | static_cast<uint8_t>(file[at + 3]);
    at += 4;
    if (n == 0 || at + n > file.size()) break;
    std::string out(1 << 20, '\0');
    uLongf outLen = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen, reinterpret_cast<const Bytef*>(file.data() + at),
                   n) != Z_OK)
      break;
    out.resize(outLen);
    lines.push_back(out);
    at += n;
  }
  return lines;
}

TEST_P(SignInE2E, PasswordPictureTicketsThenRememberedTicketAndNothingInTheClear) {
  sorvel_innerlog_ctl = 1;  // the diagnostic log on: it is searched for secrets below
  sorvel_login_level = 0;
  start(GetParam());
  server.script({LoginReply::picture({0x50, 0x49, 0x43}, {0x89, 0x50, 0x4E, 0x47, 0x01})});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(lastForm(), "showPicture_v2_tag");
  EXPECT_EQ(receiver->calls().back().queue, platform::DispatchQueue::main().get());
  ASSERT_EQ(api->checkPictureAndLogin_v2("abcd", receiver), 0);
  ASSERT_TRUE(waitCalls(2));
  ASSERT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  EXPECT_EQ(receiver->calls().back().queue, platform::DispatchQueue::main().get());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].subCommand, 9);
  ASSERT_TRUE(seen[0].tgtgt);
  EXPECT_EQ(seen[0].tgtgt->passwordMd5, kuile::test::testMd5(Bytes(kPassword.begin(), kPassword.end())));
  EXPECT_EQ(seen[1].subCommand, 2);
  for (const auto& s : seen)
    EXPECT_EQ(s.transport, GetParam() == Road::Http ? kuile::test::LoginRequestSeen::Transport::Http
                                                    : kuile::test::LoginRequestSeen::Transport::Tcp);

  const auto issued = server.issuedTickets();
  ASSERT_EQ(issued.size(), 1u);
  const auto& t = issued[0];
  auto lskey = receiver->sig("LSKEY");
  ASSERT_TRUE(lskey);
  EXPECT_EQ(lskey->sig, t.lsKey);
  auto tgt = receiver->sig("TGT");
  ASSERT_TRUE(tgt);
  EXPECT_EQ(tgt->sig, t.tgt);
  EXPECT_EQ(tgt->sigKey, t.tgtKey);  // the key record came after the bytes record
  auto d2 = receiver->sig("D2");
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->sigKey, t.d2Key);
  ASSERT_TRUE(receiver->lastInfo);
  EXPECT_EQ(receiver->lastInfo->sUserMainAccount(), std::to_string(kUin));
  EXPECT_EQ(receiver->lastInfo->sNickName(), "tester");
  EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 0);

  // The remembered password ticket: flag 7 needs no password.
  bool remembered = false;
  onQueue(api, [&] { remembered = sdk->hasRememberPwdSig(std::to_string(kUin)); });
  ASSERT_TRUE(remembered);
  ASSERT_EQ(login(7, std::monostate{}), 0);
  ASSERT_TRUE(waitCalls(3));
  EXPECT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].subCommand, 9);
  EXPECT_TRUE(seen[2].a1Key);  // recovered from the ticket it issued, not from a password
  EXPECT_FALSE(seen[2].tgtgt);

  // Nothing secret in the clear, in any file of the home or any diagnostic-log line.
  if (auto log = ErrorLogReport::singleton()) log->syncLog();
  const auto digest = kuile::test::testMd5(Bytes(kPassword.begin(), kPassword.end()));
  std::vector<Bytes> secrets = {Bytes(kPassword.begin(), kPassword.end()), Bytes(digest.begin(), digest.end())};
  for (const auto& i : server.issuedTickets())
    for (const auto* b : {&i.tgt, &i.tgtKey, &i.d2, &i.d2Key, &i.st, &i.stKey, &i.lsKey, &i.sKey, &i.passwordTicket,
                          &i.passwordTicketKey, &i.noPicSig})
      secrets.push_back(*b);
  std::string hexDigest;
  for (uint8_t b : digest) {
    static const char* h = "0123456789abcdef";
    hexDigest += h[b >> 4];
    hexDigest += h[b & 0xF];
  }
  size_t files = 0, lines = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.root())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    std::vector<std::string> texts = {body};
    for (auto& l : inflateDayFile(body)) texts.push_back(std::move(l));
    lines += texts.size() - 1;
    for (const auto& text : texts) {
      for (const auto& s : secrets) EXPECT_FALSE(contains(text, s)) << e.path();
      EXPECT_EQ(text.find(hexDigest), std::string::npos) << e.path();
      std::string upper = hexDigest;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(text.find(upper), std::string::npos) << e.path();
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_GT(lines, 0u);  // the log was written and read back
}

TEST_P(SignInChallengeE2E, AnsweredAndCheckedByTheServer) {
  start(GetParam());
  ServerTlv0x122 c;
  c.g = {0x00, 0x02};  // a leading zero byte, echoed as it came
  c.n = {0x0B};
  c.y = {0x08};
  c.s = {};
  server.script({LoginReply::challenge(c)});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].subCommand, 6);
  ASSERT_TRUE(seen[1].challengeAnswerHolds);
  EXPECT_TRUE(*seen[1].challengeAnswerHolds);
  auto answer = seen[1].value(0x123);
  ASSERT_TRUE(answer);
  const Bytes head{0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x0B, 0x00, 0x01, 0x08, 0x00, 0x01, 0x03};
  ASSERT_GE(answer->size(), head.size() + 6);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), answer->begin()));
  EXPECT_EQ((*answer)[answer->size() - 2], 0);
  EXPECT_EQ((*answer)[answer->size() - 1], 0);
}

TEST_P(SignInChallengeE2E, WrongAnswerRefusedByTheServer) {
  start(GetParam());
  ServerTlv0x122 c;
  c.g = {0x02};
  c.n = {0x0B};
  c.y = {0x0B};  // never reached: X = S + 10,000 is sent and the server refuses it
  c.s = {0x01};
  server.script({LoginReply::challenge(c)});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(lastForm(), "loginFailed_v2_tag");
  EXPECT_EQ(lastRst(), 16);  // the engine's result for a refused answer, as the failure table maps it
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1].challengeAnswerHolds);
  EXPECT_FALSE(*seen[1].challengeAnswerHolds);
  auto answer = seen[1].value(0x123);
  ASSERT_TRUE(answer);
  // X = 10,001 = 0x2711.
  const Bytes x{0x00, 0x02, 0x27, 0x11};
  EXPECT_TRUE(std::search(answer->begin(), answer->end(), x.begin(), x.end()) != answer->end());
}

TEST_P(SignInFailuresE2E, WrongPasswordFrozenAccountServerSilence) {
  start(GetParam());
  // Wrong password.
  ASSERT_EQ(login(1, std::string("not-the-password")), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(lastForm(), "loginFailed_v2_tag");
  EXPECT_EQ(lastRst(), 16);
  // Frozen account (code 40).
  server.script({LoginReply::failure(40)});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(2));
  EXPECT_EQ(lastForm(), "loginFailed_v2_tag");
  EXPECT_EQ(lastRst(), 16);
  // Server silence: exactly one failure, after the time-out, and the default process is free again.
  onQueue(api, [&] { sdk->setSorvelTimeout(1); });
  server.script({LoginReply::faulty(LoginFault::Silence), LoginReply::faulty(LoginFault::Silence),
                 LoginReply::faulty(LoginFault::Silence), LoginReply::faulty(LoginFault::Silence)});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(drainUntil([&] { return receiver->count() >= 3; }));
  EXPECT_EQ(lastForm(), "loginFailed_v2_tag");
  platform::MainQueue::runUntil([] { return false; }, 200ms);  // no second call follows
  EXPECT_EQ(receiver->count(), 3u);
  EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 0);
  EXPECT_EQ(api->dwFailedCount(), 3u);
}

TEST_P(SignInE2E, SecureGuidNegotiatedThenStoredForTheAccount) {
  start(GetParam());
  server.script({LoginReply::negotiateSecGuid()});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].subCommand, 20);
  auto secG = seen[1].value(0x401);
  ASSERT_TRUE(secG);
  EXPECT_EQ(secG->size(), 16u);
  EXPECT_EQ(sorvelPlatformInfo->dwSecGUIDFlag(), 0u);  // stored and done
  EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 0);
}

TEST_P(SignInE2E, NameAccountIsLookedUpThenTheLoginRestarts) {
  auto account = LoginTestAccount::withPassword(kUin + 1, kPassword);
  account.name = "someone@mail.test";
  server.addAccount(account);
  start(GetParam());
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2("someone@mail.test", kAppId, kPluginBitmap, 0, nullptr,
                                                  std::string(kPassword), 1, receiver),
            0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].subCommand, 4);
  EXPECT_EQ(seen[1].subCommand, 9);
  EXPECT_EQ(seen[1].head.uin, kUin + 1);
  std::optional<std::string> number;
  onQueue(api, [&] { number = sdk->numberTextOf("someone@mail.test"); });
  EXPECT_EQ(number, std::to_string(kUin + 1));
}

TEST_P(SignInFailuresE2E, NetworkTypeSwitchedOnceThenOneFailure) {
  // The other road is on the server's port too.
  auto settings = SorvTransportSettings::builtIn();
  settings.httpPort = server.port();
  ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
  start(GetParam());
  const int32_t typeBefore = RemortServerList::shared()->wNetworkType();
  server.script({LoginReply::faulty(LoginFault::Reset), LoginReply::success()});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].transport, seen[1].transport);
  EXPECT_NE(RemortServerList::shared()->wNetworkType(), typeBefore);
  // Reset on both roads: one failure, and the next login is accepted.
  server.script({LoginReply::faulty(LoginFault::Reset), LoginReply::faulty(LoginFault::Reset)});
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(2));
  EXPECT_EQ(lastForm(), "loginFailed_v2_tag");
  platform::MainQueue::runUntil([] { return false; }, 200ms);
  EXPECT_EQ(receiver->count(), 2u);
  EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 0);
}

// A server that ends the connection before its reply, cleanly, after half of it, or by a reset: the
// request waiting on it fails over to the other road, and the receiver hears exactly once: the
// success of the other road's try, or one failure when every try is ended so.
TEST_P(SignInFailuresE2E, AConnectionTheServerEndsIsAnsweredOnce) {
  struct Case {
    const char* name;
    LoginFault fault;
    bool everyTry;
  };
  const Case cases[] = {
      {"closed, then the other road answers", LoginFault::Close, false},
      {"half a reply, then the other road answers", LoginFault::CutShort, false},
      // Over HTTP a whole response, shorter than its reply: the rest is asked once the response has ended.
      {"a reply truncated, then the other road answers", LoginFault::Truncate, false},
      {"reset, then the other road answers", LoginFault::Reset, false},
      {"every try closed", LoginFault::Close, true},
      {"every try cut short", LoginFault::CutShort, true},
      {"every try reset", LoginFault::Reset, true},
  };
  auto settings = SorvTransportSettings::builtIn();
  settings.httpPort = server.port();  // the other road is on the server's port too
  ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
  start(GetParam());
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    if (c.everyTry) {
      server.faultEveryRequest(c.fault);
    } else {
      server.script({LoginReply::faulty(c.fault), LoginReply::success()});
    }
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(waitCalls(++calls));
    EXPECT_EQ(lastForm(), c.everyTry ? "loginFailed_v2_tag" : "loginSuccessSig_v2_tag");
    if (c.everyTry) {
      EXPECT_EQ(lastRst(), 1);
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].transport, seen[1].transport);
    platform::MainQueue::runUntil([] { return false; }, 200ms);  // no second call follows
    EXPECT_EQ(receiver->count(), calls);
    EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 0);
    server.faultEveryRequest(LoginFault::None);
  }
}

// A second process with the same home signs in from the ticket the first one stored.
TEST_P(SignInRestartE2E, SecondProcessSignsInFromTheStoredTicket) {
  start(GetParam());
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  ASSERT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  settled();  // what the sign-in stored is on the disk
  server.clearRequests();

  kuile::test::ChildProcess child(
      {"/proc/self/exe", "--gtest_filter=SignInRestartChild.*"},
      {{"KUILE_SIGNIN_CHILD_PORT", std::to_string(server.port())},
       // The child signs in and exits at once, while libcrypto's per-thread state of the run queue's
       // worker may still be held: the leak check at exit would report that library's own memory.
       {"ASAN_OPTIONS", "detect_leaks=0"},
       {"KUILE_SIGNIN_CHILD_HTTP", GetParam() == Road::Http ? "1" : "0"}});
  ASSERT_TRUE(child.started());
  const auto line = child.waitForLine("CHILD-RESULT", 60s);
  ASSERT_TRUE(line) << child.output();
  EXPECT_NE(line->find("CHILD-RESULT loginSuccessSig_v2_tag"), std::string::npos) << *line;
  EXPECT_EQ(child.wait(60s), 0) << child.output();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].subCommand, 9);
  EXPECT_TRUE(seen[0].a1Key);   // from the ticket the server issued to the first process
  EXPECT_FALSE(seen[0].tgtgt);  // no password
}

// What a sign-in stores reaches the disk in one commit after its callback: nothing is flushed
// while the login is out (the start's own writes wait too), a first sign-in costs the commit's two
// flushes, and a sign-in that gets the same tickets back costs none.
class SignInStoresE2E : public SignInBase {};

TEST_F(SignInStoresE2E, NothingIsFlushedWhileALoginIsOutThenOneCommit) {
  ResetSorvelPlatformInfoForTesting();  // the interface's start makes it, as in the app
  server.setReissueTickets(true);
  std::promise<void> arrive, release;
  std::future<void> arrived = arrive.get_future();
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_request{true};
  server.setHandler(kuile::test::kLoginCommand, 9, [&](const kuile::test::LoginRequestSeen&, LoginServerPeer&) {
    if (first_request.exchange(false)) {
      arrive.set_value();
      released.wait();
    }
    return LoginReply::success();
  });
  const uint64_t first = platform::diskFlushCount();
  start(Road::Tcp);
  ASSERT_EQ(login(), 0);
  ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(platform::diskFlushCount(), first);
  EXPECT_GT(platform::StoreWrites::keptCount(), 0u);
  const auto conf = SorvelPlatformInfo::dataSafeFilePathWithName("");
  EXPECT_FALSE(std::filesystem::exists(conf / SorvelPlatformInfo::kLoginInfoFileName));
  release.set_value();
  ASSERT_TRUE(waitCalls(1));
  ASSERT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  settled();
  EXPECT_EQ(platform::StoreWrites::keptCount(), 0u);
  EXPECT_EQ(platform::diskFlushCount() - first, 2u);
  for (const char* name : {SorvelPlatformInfo::kConfigFileName, SorvelPlatformInfo::kSigFileName,
                           SorvelPlatformInfo::kLoginInfoFileName, SorvelPlatformInfo::kSafeStoreIdentifier}) {
    EXPECT_TRUE(std::filesystem::exists(conf / name)) << name;
  }

  // The same tickets again: the times of the sign-in are refreshed in memory, nothing is flushed.
  const uint64_t second = platform::diskFlushCount();
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(2));
  ASSERT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  settled();
  EXPECT_EQ(platform::diskFlushCount(), second);

  // New tickets must last: one commit.
  server.setReissueTickets(false);
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(3));
  settled();
  EXPECT_EQ(platform::diskFlushCount() - second, 2u);
  EXPECT_EQ(platform::StoreWrites::keptCount(), 0u);
}

// The app-group copy of the tickets goes with the commit after the callback, durably, with the
// bytes it has when written at once, and a suite that holds them already is not written again.
TEST_F(SignInStoresE2E, TheExtensionCopyGoesWithTheCommitAfterTheCallback) {
  const std::string group = "com.vornex.tolvadex.sorvelshare";
  start(Road::Tcp);
  api->setExtensionShareGroupId(group);  // no tickets yet: nothing to copy
  auto suite = platform::UserDefaults::initWithSuiteName(group);
  ASSERT_TRUE(suite);
  const uint64_t before = platform::diskFlushCount();
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(waitCalls(1));
  ASSERT_EQ(lastForm(), "loginSuccessSig_v2_tag");
  EXPECT_EQ(receiver->flushesAtSuccess.load(), before);
  EXPECT_FALSE(suite->dataForKey(SorvelPlatformInfo::kExtensionSigKey));
  settled();
  // The stores' commit and the suite's file with its folder.
  EXPECT_EQ(platform::diskFlushCount() - before, 4u);
  const auto copy = suite->dataForKey(SorvelPlatformInfo::kExtensionSigKey);
  ASSERT_TRUE(copy);
  const auto users = SorvelPlatformInfo::decodeSigArchive(*copy);
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->count(std::to_string(kUin)));
  EXPECT_EQ(platform::StoreWrites::keptCount(), 0u);

  // Asked for again with the same tickets it is a refresh, kept for a later commit; committed, it
  // has the same bytes.
  suite->removeObjectForKey(SorvelPlatformInfo::kExtensionSigKey);
  ASSERT_TRUE(suite->synchronize());
  onQueue(api, [] { ASSERT_TRUE(sorvelPlatformInfo->writeExtensionShareSig()); });
  EXPECT_EQ(platform::StoreWrites::keptCount(), 1u);
  EXPECT_FALSE(suite->dataForKey(SorvelPlatformInfo::kExtensionSigKey));
  ASSERT_TRUE(platform::StoreWrites::commit());
  EXPECT_EQ(suite->dataForKey(SorvelPlatformInfo::kExtensionSigKey), copy);

  // The same tickets asked for again (the group set after a restart): the suite is left alone.
  struct stat was {};
  ASSERT_EQ(::stat(suite->path().c_str(), &was), 0);
  const uint64_t unchanged = platform::diskFlushCount();
  api->setExtensionShareGroupId(group);
  settled();
  struct stat now {};
  ASSERT_EQ(::stat(suite->path().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(platform::diskFlushCount(), unchanged);
}

INSTANTIATE_TEST_SUITE_P(Roads, SignInE2E, ::testing::Values(Road::Tcp, Road::Http),
                         [](const auto& info) { return info.param == Road::Tcp ? "Tcp" : "Http"; });
INSTANTIATE_TEST_SUITE_P(Roads, SignInChallengeE2E, ::testing::Values(Road::Tcp, Road::Http),
                         [](const auto& info) { return info.param == Road::Tcp ? "Tcp" : "Http"; });
INSTANTIATE_TEST_SUITE_P(Roads, SignInFailuresE2E, ::testing::Values(Road::Tcp, Road::Http),
                         [](const auto& info) { return info.param == Road::Tcp ? "Tcp" : "Http"; });
INSTANTIATE_TEST_SUITE_P(Roads, SignInRestartE2E, ::testing::Values(Road::Tcp, Road::Http),
                         [](const auto& info) { return info.param == Road::Tcp ? "Tcp" : "Http"; });

// The second process of SignInRestartE2E: it runs only when that test starts it,
// in the home that test made.
TEST(SignInRestartChild, SignsInWithTheRememberedTicket) {
  const char* port = std::getenv("KUILE_SIGNIN_CHILD_PORT");
  if (!port) GTEST_SKIP() << "started by SignInRestartE2E only";
  const bool http =
      std::string(std::getenv("KUILE_SIGNIN_CHILD_HTTP") ? std::getenv("KUILE_SIGNIN_CHILD_HTTP") : "0") == "1";
  sorvel_innerlog_ctl = 0;
  platform::MainQueue::resetForTesting();
  platform::AlertView::resetForTesting();
  auto settings = SorvEcdhSettings::builtIn();
  settings.serverPublicKeyHex = std::string(kuile::test::kTestLoginServerPublicKeyHex);
  SorvEcdhSettings::setCurrent(settings);
  if (http) {
    auto transport = SorvTransportSettings::builtIn();
    transport.httpPort = static_cast<uint16_t>(std::stoi(port));
    ASSERT_TRUE(SorvTransportSettings::setCurrent(transport));
  }
  ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
  auto api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
  auto sdk = api->globalSorvelSdk();
  api->runQueue()->sync([&] {
    EXPECT_TRUE(sdk->setRemortServer(std::string("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))));
    if (http) RemortServerList::shared()->switchNetworkType();
  });
  platform::MainQueue::runUntilIdle();
  auto receiver = std::make_shared<RecordingReceiver>();
  ASSERT_TRUE(api->hasPasswordSig_v2(std::to_string(kUin)));
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, kPluginBitmap, 0, nullptr,
                                                  std::monostate{}, 7, receiver),
            0);
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return receiver->count() >= 1; }, std::chrono::seconds(30)));
  std::printf("CHILD-RESULT %s\n", receiver->calls()[0].form.c_str());
  std::fflush(stdout);
  // The same orderly end as every test of this binary.
  platform::MainQueue::runUntilIdle();
  sdk.reset();
  api.reset();
  SorvSdk_v2::resetSharedForTesting();
  resetSorvTransportServices();
  platform::MainQueue::resetForTesting();
  platform::AlertView::resetForTesting();
  ResetSorvelPlatformInfoForTesting();
  SorvEcdhSettings::setCurrent(std::nullopt);
  SorvTransportSettings::setCurrent(std::nullopt);
}

}  // namespace
}  // namespace sorvel::test
