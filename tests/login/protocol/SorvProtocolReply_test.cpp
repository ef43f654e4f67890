// The reply side of the engine: reading, deciphering, filing, the reply-code table, damaged replies,
// socket errors with the one re-send, the log upload and the tips alert. Replies are made on the
// test side's own codec and fed through the capturing adapter.

#include <gtest/gtest.h>

#include <set>

#include "login/core/SorvServerTlvs.h"
#include "login/protocol/SorvProtocolCore.h"
#include "login/protocol/SorvWording.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/Reachability.h"
#include "platform/ui/AlertView.h"
#include "tests/login/protocol/ProtocolFixture.h"
#include "tests/support/login/ServerRecords.h"

namespace sorvel::test {
namespace {

using kuile::test::ServerTlvRaw;

// Shared steps for the reply tests: put one picture refresh in flight, then feed a made reply to
// it. A refresh is the simplest carrier, since its frame holds only 0x104 and 0x116 and it sets up
// no ticket. Tests that need the A1 key call loginWithPasswd themselves instead.
class ReplySorvProtocolTest : public ProtocolTest {
 protected:
  // Sends a picture refresh, so a request is in flight under the share key.
  void sendRequest() {
    // resetProtocol drops 0x104, and a refresh's frame opens with that record. Tests that reset
    // between rows rely on it being put back here; within one run without a reset, the copy
    // already there is kept.
    if (!engine->basicTlvByTag(0x104)) addBuff(0x104);
    ASSERT_EQ(engine->refreshPic(), 0);
  }
  // Frames the code and records under the share key, the key a type 1 request expects its answer
  // under. The trailing 3 equals the sub-command that refreshPic sends. Tests that need another
  // key or a login's reply call replyFrame directly.
  void reply(uint8_t code, const std::vector<Bytes>& records = {}) {
    adapter().feed(replyFrame(code, records, shareKeyForTests(), 3));
  }
  // Looks the text up in the same table the engine uses, so expectations compare keys and don't
  // break when the wording or language changes.
  std::string wording(std::string_view key) { return SorvWording::singleton().wording(key); }
  Bytes a1() const { return Bytes(engine->A1_Key().begin(), engine->A1_Key().end()); }
};

// Each row starts from a reset engine and an empty delegate, so comparing the whole event list
// proves that one reply gives one callback, neither none nor two. The number in the event and the
// one in the error record are separate: code 216 reports "smserror 216" while its record carries
// 81, and code 1 reports 16 with 18 in the record.
TEST_F(ReplySorvProtocolTest, EachReplyCodeGivesExactlyOneCallback) {
  kuile::test::ServerTlv0x146 serverError{0, 77, "server title", "server text", 3, "more"};
  struct Case {
    uint8_t code;
    std::vector<Bytes> records;
    std::string event;
    uint16_t errorCode;
    std::string_view messageKey;  // empty: no error record expected
    // What replyCodeActionType must return afterwards. In this table it is 1 just for the rows
    // that end in "failed 16", and 0 for the others.
    int32_t actionType;
  };
  const Bytes t174 = ServerTlvRaw{0x174, {1}}.encode();
  // The rows come without records, so they show what the code alone decides. Records can change
  // that: 160 is "failed 19" here, but becomes "sms" further down once 0x174 and 0x178 come with
  // it.
  const std::vector<Case> cases = {
      {0, {}, "success", 0, {}, 0},
      {1, {}, "failed 16", 18, kWordingAccountOrPasswordError, 1},
      {2, {}, "picture", 0, {}, 0},
      {3, {}, "challenge", 0, {}, 0},
      {5, {}, "failed 16", 18, kWordingNeedCurrectAccount, 1},
      {6, {}, "failed 19", 18, kWordingTryLater, 0},
      {7, {}, "failed 19", 18, kWordingLoginFailed, 0},
      {9, {}, "failed 16", 18, kWordingLoginFailedAndTry, 1},
      {10, {}, "failed 1", 18, kWordingNetTimeOutAndTry, 0},
      {15, {}, "failed 16", 18, kWordingLongTimeNoSee, 1},
      {154, {}, "failed 1", 18, kWordingNetTimeOutAndTry, 0},
      {155, {}, "failed 16", 18, kWordingLoginFailedAndTry, 1},
      {160, {}, "failed 19", 18, kWordingLoginFailed, 0},
      {161, {}, "smserror 18", 18, kWordingSmsLimitedAndTry, 0},
      {162, {}, "smserror 18", 18, kWordingSmsGetErrAndTry, 0},
      {163, {}, "smserror 163", 163, kWordingSmsErrAndTry, 0},
      {176, {}, "failed 16", 18, kWordingAccountOrPasswordError, 1},
      {180, {}, "failed 256", 256, kWordingTryLater, 0},
      {200, {}, "failed 19", 18, kWordingLoginFailed, 0},
      {204, {}, "secguid", 0, {}, 0},
      {208, {}, "smsverify", 0, {}, 0},
      {216, {}, "smserror 216", 81, kWordingSmsErrAndTry, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int(c.code));
    engine->resetProtocol();
    // Assigning over the fixture's delegate empties its lists while the object itself stays the
    // same, so the next row counts its callbacks from zero.
    delegate = RecordingDelegate{};
    sendRequest();
    reply(c.code, c.records);
    ASSERT_EQ(delegate.events, std::vector<std::string>{c.event});
    EXPECT_EQ(engine->cReplyCode(), c.code);
    EXPECT_EQ(engine->replyCodeActionType(), c.actionType);
    // Zero means nothing is in flight. If a reply left the function set, a later socket error
    // would be taken as the failure of a request that has already been answered.
    EXPECT_EQ(engine->nowFunction(), 0);
    ASSERT_EQ(delegate.netInfos.size(), 1u);
    // On a reply that could be read, the statistics record carries the server's code as it came.
    // Local failures use negative numbers there instead, such as -2006 for a damaged reply and
    // -2001 for a socket error.
    EXPECT_EQ(delegate.netInfos[0].wRst, c.code);
    if (!c.messageKey.empty()) {
      ASSERT_TRUE(delegate.lastErr);
      EXPECT_EQ(delegate.lastErr->wErrorCode(), c.errorCode);
      // The title comes from the login-failed wording for each row with an error record; only the
      // message follows the code. For code 6 the title is therefore kWordingLoginFailed and the
      // message kWordingTryLater.
      EXPECT_EQ(delegate.lastErr->sErrorTitle(), wording(kWordingLoginFailed));
      EXPECT_EQ(delegate.lastErr->sErrorMsg(), wording(c.messageKey));
    }
  }

  // The server's own error record goes out as it came, and the SMS record is made from 0x174/0x178.
  engine->resetProtocol();
  delegate = RecordingDelegate{};
  sendRequest();
  // Code 1 alone would give error code 18 with the wrong-password text. With a 0x146 record the
  // server's 77, title, text and extra part replace them, while the event stays "failed 16" and
  // the action type stays 1, since both still come from the code.
  reply(1, {serverError.encode()});
  ASSERT_EQ(delegate.events, std::vector<std::string>{"failed 16"});
  EXPECT_EQ(delegate.lastErr->wErrorCode(), 77);
  EXPECT_EQ(delegate.lastErr->sErrorTitle(), "server title");
  EXPECT_EQ(delegate.lastErr->sErrorMsg(), "server text");
  EXPECT_EQ(delegate.lastErr->wErrorAddType(), 3);
  EXPECT_EQ(delegate.lastErr->sErrorAdd(), "more");
  EXPECT_EQ(engine->replyCodeActionType(), 1);

  engine->resetProtocol();
  delegate = RecordingDelegate{};
  sendRequest();
  const Bytes t178 = kuile::test::tlvBytes(
      0x178, kuile::test::RecordWriter().string16("86").string16("138").u32(1).u16(5).u16(60).data());
  // The three records belong together: 0x174 and 0x178 turn the refusal into an SMS step, the
  // first string of 0x178 becomes the country code, and the bytes of 0x17e reach the delegate as
  // sProtectInfo.
  reply(160, {t174, t178, ServerTlvRaw{0x17e, {'o', 'k'}}.encode()});
  ASSERT_EQ(delegate.events, std::vector<std::string>{"sms"});
  ASSERT_TRUE(delegate.lastPhone);
  EXPECT_EQ(delegate.lastPhone->sCountryCode, "86");
  EXPECT_EQ(delegate.lastPhone->sProtectInfo, "ok");
}

// Damage may show up at three depths: in the frame, in the deciphering, or in a record after
// earlier ones were read. The delegate sees the same single failure 6 for each. Filing is not
// rolled back, so records read before the bad one stay in the engine.
TEST_F(ReplySorvProtocolTest, DamagedRepliesGiveOneFailure6AndKeepWhatWasFiled) {
  // Makes a well-formed frame under the right key, so that in each row the failure can come only
  // from the damage added afterwards.
  const auto good = [&](uint8_t code, std::vector<Bytes> r) { return replyFrame(code, r, shareKeyForTests(), 3); };
  const Bytes filed = ServerTlvRaw{0x10c, {1, 2, 3}}.encode();
  const Bytes badInner = kuile::test::tlvBytes(0x146, Bytes{0, 1});  // too short for its fields
  // The record list inside is well formed, but it is enciphered under a key the engine does not
  // hold as A1, so the failure comes from deciphering 0x119 and not from its contents.
  kuile::test::ServerTlvEnciphered wrongA1{0x119, innerList({filed}), kuile::test::TeaKey{7}, {}};
  struct Case {
    const char* name;
    Bytes frame;
    // Whether 0x10c is still held after the failure. It is true only for frames whose records
    // could be reached, where a good 0x10c stands before the bad record.
    bool keepsFiled;
  };
  Bytes badStx = good(0, {});
  badStx[0] = 0x05;
  Bytes badEtx = good(0, {});
  badEtx.back() = 0x04;
  Bytes shortLength = good(0, {});
  // Bytes 1 and 2 are the length in the head. At 0 and 20 it claims a frame too small to hold a
  // head, the smallest cipher text and the end byte, so it has to be refused before a body is read
  // by it.
  shortLength[1] = 0;
  shortLength[2] = 20;
  const Bytes wrongKey = replyFrame(0, {}, kuile::test::TeaKey{9, 9, 9}, 3);
  const std::vector<Case> cases = {
      {"bad start byte", badStx, false},
      {"bad end byte", badEtx, false},
      {"length below the smallest cipher text", shortLength, false},
      {"wrong key", wrongKey, false},
      {"bad record after a good one", good(0, {filed, badInner}), true},
      {"0x119 under another key", good(0, {filed, wrongA1.encode()}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->resetProtocol();
    delegate = RecordingDelegate{};
    sendRequest();
    adapter().feed(c.frame);
    ASSERT_EQ(delegate.events, std::vector<std::string>{"failed 6"});
    EXPECT_EQ(delegate.lastErr->wErrorCode(), 6);
    EXPECT_EQ(delegate.lastErr->sErrorMsg(), wording(kWordingReturnPkgErr));
    ASSERT_EQ(delegate.netInfos.size(), 1u);
    // No reply code can be trusted from a damaged frame, so the statistics get the local number
    // -2006 and a fixed English text, while the user's message comes from the wording table.
    EXPECT_EQ(delegate.netInfos[0].wRst, -2006);
    EXPECT_STREQ(delegate.netInfos[0].acErrorStr.data(), "return pkg error");
    EXPECT_EQ(engine->nowFunction(), 0);
    EXPECT_EQ(engine->sigTlvDictByTag(0x10c) != nullptr, c.keepsFiled);
  }
  // A truncated reply waits for the rest and says nothing.
  engine->resetProtocol();
  delegate = RecordingDelegate{};
  sendRequest();
  const Bytes whole = good(0, {filed});
  // With the last three bytes held back, the body read that the head's length asks for cannot
  // complete. That is an unfinished reply and not a damaged one, so no failure is reported.
  adapter().feed(Bytes(whole.begin(), whole.end() - 3));
  EXPECT_TRUE(delegate.events.empty());
}

// A request frame carries its own key in clear, so a reply under that key proves nothing about who
// made it. For a type 1 request the engine therefore takes such a reply only as the refusal 180,
// and then only the fallback signature from it. For a type 2 request that key is the agreed one,
// and the reply is handled in full.
TEST_F(ReplySorvProtocolTest, RepliesUnderTheFrameKeyCountOnlyAsARefusalOfAType1Request) {
  delegate.loginProcess = true;
  // A probe: had the engine acted on this record, 0x17 would be in the basic list and the clock
  // difference would have moved, because 1000 is far from the present time. Checking both shows
  // that the reply was not partly used.
  const Bytes clock = kuile::test::ServerTlvClock{0x17, 0, 1000, 0x0A000001, 0, {}}.encode();
  const Bytes sig = Bytes{0xC1, 0xC2, 0xC3};
  const Bytes inner161 = ServerTlvRaw{0x161, innerList({ServerTlvRaw{0x172, sig}.encode()})}.encode();
  const int32_t diffBefore = sorvelPlatformInfo->dwDiffTime();

  // Code 0 under the key the request carried in clear: anyone on the path could have made it.
  sendRequest();
  // The key is read back from the frame the engine has just written, as each request makes a new
  // one. The key of an earlier request would fail to decipher and so test something else.
  adapter().feed(replyFrame(0, {clock}, decodeRequestFrame(adapter().writes.back().frame)->sKey, 3));
  EXPECT_EQ(delegate.events, std::vector<std::string>{"failed 6"});
  EXPECT_FALSE(engine->basicTlvByTag(0x17));
  EXPECT_EQ(sorvelPlatformInfo->dwDiffTime(), diffBefore);

  // Code 180 so made: the fallback signature is taken, nothing else.
  delegate = RecordingDelegate{};
  delegate.loginProcess = true;
  engine->resetProtocol();
  sendRequest();
  adapter().feed(replyFrame(180, {clock, inner161}, decodeRequestFrame(adapter().writes.back().frame)->sKey, 3));
  // The number after "backsig" is the signature's length, here three bytes. It has to reach the
  // delegate before "failed 256", because the login process answers that result with a re-send
  // that carries the signature.
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"backsig 3", "failed 256"}));
  EXPECT_EQ(delegate.backSig, sig);
  EXPECT_FALSE(engine->basicTlvByTag(0x17));
  EXPECT_EQ(sorvelPlatformInfo->dwDiffTime(), diffBefore);
  EXPECT_TRUE(servers->events.empty());

  // A type 2 request's reply comes under its frame key and counts whole.
  delegate = RecordingDelegate{};
  delegate.loginProcess = true;
  // Switches the next request to the fallback, which frames it as type 2 with no public key.
  delegate.ecdhBack = 1;
  engine->resetProtocol();
  sendRequest();
  auto frame = decodeRequestFrame(adapter().writes.back().frame);
  // The frame type decides whether the reply below counts. Had the engine sent type 1, the same
  // bytes would end in failure 6, so the type is settled first.
  ASSERT_EQ(frame->type, 2);
  adapter().feed(replyFrame(0, {clock}, frame->sKey, 3));
  EXPECT_EQ(delegate.events, std::vector<std::string>{"success"});
  EXPECT_TRUE(engine->basicTlvByTag(0x17));
}

// Follows records to the place each one ends up: signature records by tag and then by appid, 0x17
// in the basic list, 0x130 nowhere but the clock difference, 0x183 in the platform info. The first
// reply is a 180 under the share key, so unlike a refusal under the frame key its other records
// count too.
TEST_F(ReplySorvProtocolTest, RecordsAreFiledByTagWithTheirSideEffects) {
  // The third argument, 42, is the appid that 0x10a is filed under below, as that record names
  // none itself. 0x11d brings its own appid, 99, in its first four bytes and is filed under that.
  engine->setSrcAppid(1, 1, 42, 1);
  delegate.loginProcess = true;
  sendRequest();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count();
  const Bytes t11d = kuile::test::tlvBytes(
      0x11d, kuile::test::RecordWriter().u32(99).bytes(Bytes(16, 1)).u16(2).bytes(Bytes{5, 5}).data());
  const Bytes t130 = kuile::test::ServerTlvClock{0x130, 0, static_cast<uint32_t>(now + 500), 0, 0, {}}.encode();
  const Bytes t17 = kuile::test::ServerTlvClock{0x17, 0, static_cast<uint32_t>(now + 1000), 0x0A000002, 0, {}}.encode();
  const Bytes t183 = ServerTlvRaw{0x183, {0, 0, 0, 0, 0, 0, 1, 2}}.encode();
  const Bytes inner161 = ServerTlvRaw{0x161, innerList({ServerTlvRaw{0x172, {4, 4}}.encode()})}.encode();
  reply(180, {ServerTlvRaw{0x10a, {1}}.encode(), t11d, t130, inner161, t183});
  ASSERT_TRUE(engine->sigTlvDictByTag(0x10a));
  EXPECT_TRUE(engine->sigTlvDictByTag(0x10a)->count("42"));
  ASSERT_TRUE(engine->sigTlvDictByTag(0x11d));
  EXPECT_TRUE(engine->sigTlvDictByTag(0x11d)->count("99"));
  EXPECT_FALSE(engine->basicTlvByTag(0x130));
  // The difference is the server's time less the local time, here 500 seconds. The margin of 2
  // allows for seconds that pass between taking "now" and handling the reply.
  EXPECT_NEAR(sorvelPlatformInfo->dwDiffTime(), 500, 2);
  // The eight bytes are one big-endian number: 1 * 256 + 2 = 258, which is 0x102.
  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginMUin(), 0x102u);
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"backsig 2", "failed 256"}));

  engine->resetProtocol();
  sendRequest();
  reply(0, {t17, ServerTlvRaw{0x183, {1, 2}}.encode()});  // a short 0x183 does nothing
  EXPECT_TRUE(engine->basicTlvByTag(0x17));
  // The new difference replaces the old one and is not added to it: 1000, not 1500. Unlike 0x130,
  // the 0x17 record is also kept and sets the client's address.
  EXPECT_NEAR(sorvelPlatformInfo->dwDiffTime(), 1000, 2);
  EXPECT_EQ(sorvelPlatformInfo->dwClientIP(), 0x0A000002u);
  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginMUin(), 0x102u);
}

// loginWithPasswd makes the ticket's key the engine's A1 key, and 0x119 is deciphered under that.
// Its inner records are then treated like outer ones: 0x10a goes under appid 16 and 0x186 raises
// the password flag ahead of the success callback. The 0x119 wrapper itself is not kept.
TEST_F(ReplySorvProtocolTest, TicketRecordDecipheredUnderA1FilesInnerRecordsAndThePasswordFlag) {
  auto tgtgt = ticket(0x44);
  engine->setSrcAppid(1, 1, 16, 1);
  ASSERT_EQ(engine->loginWithPasswd(tgtgt, std::nullopt, 1), 0);
  kuile::test::ServerTlv0x186 flag{1, 0};
  kuile::test::ServerTlvEnciphered t119{
      0x119, innerList({ServerTlvRaw{0x10a, {7, 7}}.encode(), flag.encode()}), kuile::test::TeaKey{}, {}};
  // Enciphers the record under the very key the login handed over. Under another key the reply
  // would count as damaged and end in failure 6.
  std::copy(tgtgt->sigKey->begin(), tgtgt->sigKey->end(), t119.key.begin());
  adapter().feed(replyFrame(0, {t119.encode()}, shareKeyForTests()));
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"pwdflag 0", "success"}));
  ASSERT_TRUE(engine->sigTlvDictByTag(0x10a));
  EXPECT_TRUE(engine->sigTlvDictByTag(0x10a)->count("16"));
  EXPECT_FALSE(engine->basicTlvByTag(0x119));
}

TEST_F(ReplySorvProtocolTest, ServerListFollowsTheReplyOnlyWhenConnected) {
  sendRequest();
  // Plays the adapter's report that the socket is up. The host given here is what the engine must
  // pass on with the new server list and write into the statistics.
  adapter().delegate.lock()->onSocket(adapter(), std::string("10.0.0.9"), 8000);
  kuile::test::ServerTlv0x173 next;
  next.entries = {{1, "bin.test", 1111}, {2, "http.test", 2222}};
  reply(0, {next.encode()});
  ASSERT_FALSE(servers->events.empty());
  // Only the start is compared, so the test fixes the connected host and leaves the form of the
  // listed servers open.
  EXPECT_EQ(servers->events.back().rfind("setNextIP 10.0.0.9", 0), 0u) << servers->events.back();
  EXPECT_STREQ(delegate.netInfos.back().acHostIp.data(), "10.0.0.9");
}

// The first number of 0x150 is a bitmap of days, bit 0 being today and bit n the day n days back.
// The second limits the network: 0 uploads, 1 uploads on Wi-Fi only, and 2 uploads nothing here
// even with bit 0 set.
TEST_F(ReplySorvProtocolTest, LogUploadDaysFollowTheBitmapAndTheNetwork) {
  // 2026-03-15 12:00 local time.
  std::tm noon{};
  // std::tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026. Setting
  // tm_isdst to -1 lets mktime work out daylight saving for the machine's zone.
  noon.tm_year = 126;
  noon.tm_mon = 2;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(std::mktime(&noon)));
  sendRequest();
  reply(0, {kuile::test::ServerTlv0x150{5, 0}.encode()});
  // 5 is binary 101: bits 0 and 2 pick the 15th and the 13th, and the clear bit 1 leaves out the
  // 14th. Today's file goes first.
  EXPECT_EQ(uploadedDays, (std::vector<std::string>{"20260315", "20260313"}));
  uploadedDays.clear();
  engine->resetProtocol();
  sendRequest();
  reply(0, {kuile::test::ServerTlv0x150{1, 2}.encode()});
  EXPECT_TRUE(uploadedDays.empty());

  // Wi-Fi only: nothing on a mobile network, today's file on Wi-Fi.
  for (auto [network, expected] : {std::pair{platform::ReachabilityOverride::onlineViaCellular(), size_t{0}},
                                   std::pair{platform::ReachabilityOverride::online(), size_t{1}}}) {
    platform::Reachability::setOverrideForTesting(network);
    uploadedDays.clear();
    engine->resetProtocol();
    sendRequest();
    reply(0, {kuile::test::ServerTlv0x150{1, 1}.encode()});
    EXPECT_EQ(uploadedDays.size(), expected);
  }
  // The override is global, so it is taken off here; otherwise later tests in this process would
  // run on the last network set.
  platform::Reachability::setOverrideForTesting(std::nullopt);
}

// Takes the retry counter through its whole course. The first error on a password login stays
// hidden and sends it again, the second is reported and sets the counter back to 0, so the next
// login starts with its one re-send unspent.
TEST_F(ReplySorvProtocolTest, SocketErrorsResendAPasswordLoginOnceThenFail) {
  ASSERT_EQ(engine->loginWithPasswd(ticket(), Bytes{8, 8}, 1), 0);
  const size_t firstWrites = adapter().writes.size();
  adapter().fail(104, "reset");
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_EQ(servers->switches, 1);
  EXPECT_EQ(adapter().writes.size(), firstWrites + 1);
  auto again = lastFrame();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->subCmd, 9);
  // The re-send is a full sub-command 9 frame that still holds the picture bytes given to the
  // first call, so the engine has to keep the call's arguments until the login ends.
  EXPECT_EQ(again->find(0x16a)->value, (Bytes{8, 8}));
  EXPECT_EQ(engine->stInfo().wTry, 1);
  adapter().fail(104, "reset");
  EXPECT_EQ(delegate.events, std::vector<std::string>{"failed 1"});
  EXPECT_EQ(delegate.lastErr->sErrorMsg(), wording(kWordingNetErr));
  EXPECT_EQ(engine->retryTimes(), 0);
  // Each attempt leaves its own statistics record, even the first, whose failure the delegate
  // never hears of. The adapter's error text goes into it.
  ASSERT_EQ(delegate.netInfos.size(), 2u);
  EXPECT_EQ(delegate.netInfos[0].wRst, -2001);
  EXPECT_STREQ(delegate.netInfos[0].acErrorStr.data(), "reset");

  // No network: failure 5 at once, no re-send.
  delegate = RecordingDelegate{};
  ASSERT_EQ(engine->loginWithPasswd(ticket(), std::nullopt, 1), 0);
  adapter().fail(51);
  EXPECT_EQ(delegate.events, std::vector<std::string>{"failed 5"});

  // Another request: the network type switches, failure 1.
  delegate = RecordingDelegate{};
  servers->switches = 0;
  sendRequest();
  adapter().fail(104);
  EXPECT_EQ(delegate.events, std::vector<std::string>{"failed 1"});
  EXPECT_EQ(servers->switches, 1);

  // Nothing in flight: logged only.
  delegate = RecordingDelegate{};
  servers->switches = 0;
  adapter().fail(104);
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_TRUE(delegate.netInfos.empty());
  EXPECT_EQ(servers->switches, 0);
}

// Leads a login through sending, a socket error with its re-send, and a reply that fails inside
// 0x119, with logging turned up. No message on that path may contain the hex of the picture bytes,
// the ticket's key or the damaged record.
TEST_F(ReplySorvProtocolTest, TheLogHoldsNoKeyOrSignatureBytes) {
  std::vector<std::string> lines;
  auto sink = std::make_shared<SorvLogDelegate>();
  sink->log = [&](const char*, const char*, int, const std::string& msg) { lines.push_back(msg); };
  setSorvelLogDelegate(sink);
  sorvel_login_level = 9;
  const Bytes noPic{0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  auto tgtgt = ticket(0x5C);
  ASSERT_EQ(engine->loginWithPasswd(tgtgt, noPic, 1), 0);
  adapter().fail(104);
  kuile::test::ServerTlvEnciphered t119{
      0x119, innerList({kuile::test::tlvBytes(0x146, Bytes{0xAB, 0xCD})}), kuile::test::TeaKey{}, {}};
  std::copy(tgtgt->sigKey->begin(), tgtgt->sigKey->end(), t119.key.begin());
  adapter().feed(replyFrame(0, {t119.encode()}, shareKeyForTests()));
  // The sink's lambda holds a reference to the local list, so it has to be removed before the test
  // returns. The level is global as well and goes back to 0.
  setSorvelLogDelegate(nullptr);
  sorvel_login_level = 0;
  EXPECT_EQ(delegate.events, std::vector<std::string>{"failed 6"});
  // Without this, a log that stayed silent would pass the loop below with nothing examined.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("deadbeef"), std::string::npos) << line;
    EXPECT_EQ(line.find("DEADBEEF"), std::string::npos) << line;
    // The ticket's key is the byte 0x5C repeated, so four of them in a row give away even a
    // shortened dump of it.
    EXPECT_EQ(line.find("5c5c5c5c"), std::string::npos) << line;
    EXPECT_EQ(line.find("abcd"), std::string::npos) << line;
  }
}

TEST_F(ReplySorvProtocolTest, TipsAlertOpensOnlyWebAddresses) {
  std::vector<std::string> opened;
  // The handler is static and refers to the local list, so the test sets it back to null at the
  // end.
  SorvProtocol::setOpenUrlHandler([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  platform::AlertView::resetForTesting();
  for (std::string url : {"https://help.test/x", "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    auto tgtgt = ticket(0x45);
    engine->resetProtocol();
    ASSERT_EQ(engine->loginWithPasswd(tgtgt, std::nullopt, 1), 0);
    // The fields are a number, then title, text and address, each string with a 16-bit length.
    // Only the address differs between the two rounds.
    const Bytes tips = kuile::test::tlvBytes(
        0x149, kuile::test::RecordWriter().u16(1).string16("T").string16("C").string16(url).data());
    kuile::test::ServerTlvEnciphered t119{0x119, innerList({tips}), kuile::test::TeaKey{}, {}};
    std::copy(tgtgt->sigKey->begin(), tgtgt->sigKey->end(), t119.key.begin());
    adapter().feed(replyFrame(0, {t119.encode()}, shareKeyForTests()));
    // The alert is put up through the main queue, so it is visible only after the queue has run.
    // The second run, after the dismissal, lets the button's effect finish before the next round
    // counts the alerts.
    platform::MainQueue::runUntilIdle();
    auto alerts = platform::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->title(), "T");
    alerts[0]->dismissWithClickedButtonIndex(0);
    platform::MainQueue::runUntilIdle();
  }
  SorvProtocol::setOpenUrlHandler(nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{"https://help.test/x"});
}

// The arguments are the error code, the sub-command in flight as its step (1 password, 4 name
// lookup, 0 none) and the re-sends already made. The same code 104 thus gives a re-send at 0
// re-sends and a failure at 1.
TEST(SorvProtocolCoreTest, SocketErrorDecisions) {
  using A = SorvSocketErrorAction;
  EXPECT_EQ(SorvSocketErrorDecision(104, 0, 0), A::LogOnly);
  EXPECT_EQ(SorvSocketErrorDecision(65, 1, 0), A::NoNetwork);
  EXPECT_EQ(SorvSocketErrorDecision(51, 4, 0), A::NoNetwork);
  EXPECT_EQ(SorvSocketErrorDecision(104, 1, 0), A::ResendPassword);
  EXPECT_EQ(SorvSocketErrorDecision(104, 4, 0), A::ResendNameToUin);
  EXPECT_EQ(SorvSocketErrorDecision(104, 1, 1), A::Fail);
  EXPECT_EQ(SorvSocketErrorDecision(104, 2, 0), A::SwitchAndFail);
  // Every code has exactly one kind; the unlisted ones are refusals 19.
  for (int code = 0; code < 256; ++code) {
    const auto a = SorvReplyCodeAction(static_cast<uint8_t>(code));
    EXPECT_FALSE(a.line.empty()) << code;
  }
  EXPECT_EQ(SorvReplyCodeAction(99).result, 19);
  EXPECT_EQ(SorvReplyCodeAction(99).line, "OTHER ERROR");
}

}  // namespace
}  // namespace sorvel::test
