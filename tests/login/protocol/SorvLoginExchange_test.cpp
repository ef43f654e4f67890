// The login exchange on its own: bytes and socket errors in, actions out; no adapter, socket,
// thread or clock. Replies are made on the test side's own codec (tests/support/login).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login/protocol/SorvLoginExchange.h"
#include "login/protocol/SorvProtocolCore.h"
#include "tests/login/protocol/ProtocolFixture.h"

namespace sorvel::test {
namespace {

using Kind = SorvExchangeAction::Kind;

std::array<uint8_t, 16> frameKey() {
  std::array<uint8_t, 16> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

Bytes shareKeyBytes() {
  const auto k = shareKeyForTests();
  return Bytes(k.begin(), k.end());
}

// What the test does to a well-made reply before feeding it.
enum class Damage { None, StartByte, LengthTooShort, NoEtx, Garbage };

Bytes damaged(Bytes frame, Damage damage) {
  switch (damage) {
    case Damage::None: break;
    case Damage::StartByte: frame[0] = 0x05; break;
    case Damage::LengthTooShort:
      // The head's length leaves no room for the smallest cipher text and the end byte.
      frame[1] = 0;
      frame[2] = 20;
      break;
    case Damage::NoEtx: frame.back() = 0x00; break;
    case Damage::Garbage:
      for (size_t i = 16; i + 1 < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
      break;
  }
  return frame;
}

struct Fed {
  std::vector<SorvExchangeAction> actions;
  SorvExchangeState state = SorvExchangeState::Idle;
};

// One request of `step` sent with `frameType`, then its reply fed as the reads it asks for.
Fed exchange(SorvLoginStep step, uint8_t frameType, const Bytes& reply) {
  SorvLoginExchange x;
  SorvPkgHead head = SorvPkgHead::initWithVerWithEcdh(8001, 1, 1);
  const auto key = frameKey();
  const std::optional<Bytes> share = shareKeyBytes();
  Fed fed;
  x.begin(step);
  SorvExchangeAction want = x.sent(frameType);
  size_t at = 0;
  while (want.kind == Kind::Want && at + want.length <= reply.size()) {
    std::span<const uint8_t> chunk(reply.data() + at, want.length);
    at += want.length;
    fed.actions.push_back(want);
    want = x.bytes(want.tag, chunk, head, share, key);
  }
  fed.actions.push_back(std::move(want));
  fed.state = x.state();
  return fed;
}

TEST(SorvLoginExchangeTest, EveryReplyOfTheLoginCommandTurnsIntoItsAction) {
  const auto share = shareKeyForTests();
  kuile::test::TeaKey own;
  const auto fk = frameKey();
  std::copy(fk.begin(), fk.end(), own.begin());
  struct Case {
    std::string name;
    uint8_t frameType;
    uint8_t code;
    bool underOwnKey;
    Damage damage;
    Kind last;
    SorvReplyKind decided;  // for a reply: what its code asks of the engine
    int32_t result;
    bool restricted;
  };
  const std::vector<Case> cases = {
      {"success", kSorvFrameTypeEcdh, 0, false, Damage::None, Kind::Reply, SorvReplyKind::Success, 0, false},
      {"picture", kSorvFrameTypeEcdh, 2, false, Damage::None, Kind::Reply, SorvReplyKind::Picture, 0, false},
      {"challenge", kSorvFrameTypeEcdh, 3, false, Damage::None, Kind::Reply, SorvReplyKind::Challenge, 0, false},
      {"wrong password", kSorvFrameTypeEcdh, 1, false, Damage::None, Kind::Reply, SorvReplyKind::Failed, 16, false},
      // The refusal of the key agreement comes under the request's own key; the login process
      // answers result 256 with its one re-send carrying the back-signature.
      {"180 refusal", kSorvFrameTypeEcdh, 180, true, Damage::None, Kind::Reply, SorvReplyKind::Failed, 256, true},
      {"180 under the share key", kSorvFrameTypeEcdh, 180, false, Damage::None, Kind::Reply, SorvReplyKind::Failed, 256,
       false},
      // Anyone who saw the request could make this: not a success.
      {"success under the own key", kSorvFrameTypeEcdh, 0, true, Damage::None, Kind::Damaged, {}, 6, false},
      {"re-send answered under its own key", kSorvFrameTypeKc, 0, true, Damage::None, Kind::Reply,
       SorvReplyKind::Success, 0, false},
      {"wrong start byte", kSorvFrameTypeEcdh, 0, false, Damage::StartByte, Kind::Damaged, {}, 6, false},
      {"wrong length", kSorvFrameTypeEcdh, 0, false, Damage::LengthTooShort, Kind::Damaged, {}, 6, false},
      {"no end byte", kSorvFrameTypeEcdh, 0, false, Damage::NoEtx, Kind::Damaged, {}, 6, false},
      {"damaged cipher", kSorvFrameTypeEcdh, 0, false, Damage::Garbage, Kind::Damaged, {}, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = damaged(replyFrame(c.code, {}, c.underOwnKey ? own : share), c.damage);
    const Fed fed = exchange(SorvLoginStep::Password, c.frameType, reply);
    ASSERT_FALSE(fed.actions.empty());
    EXPECT_EQ(fed.actions.front().kind, Kind::Want);
    EXPECT_EQ(fed.actions.front().length, kSorvReplyHeadSize);
    const SorvExchangeAction& last = fed.actions.back();
    ASSERT_EQ(last.kind, c.last);
    EXPECT_EQ(fed.state, SorvExchangeState::Idle);
    if (c.last != Kind::Reply) continue;
    EXPECT_EQ(fed.actions.size(), 3u);  // head, body, reply
    EXPECT_EQ(fed.actions[1].length, reply.size() - kSorvReplyHeadSize);
    EXPECT_EQ(last.code, c.code);
    EXPECT_EQ(last.restricted, c.restricted);
    // An empty record list follows sub-command and code.
    ASSERT_EQ(last.plain.size(), last.recordsAt + 2);
    const SorvReplyAction decided = SorvReplyCodeAction(last.code);
    EXPECT_EQ(decided.kind, c.decided);
    EXPECT_EQ(decided.result, c.result);
  }
}

TEST(SorvLoginExchangeTest, SocketErrorsSwitchTheNetworkTypeAndResendOnce) {
  struct Case {
    std::string name;
    SorvLoginStep step;
    int code;
    std::vector<Kind> kinds;  // one per error in a row
  };
  const std::vector<Case> cases = {
      {"nothing in flight", SorvLoginStep::Idle, 104, {Kind::None}},
      {"no network", SorvLoginStep::Password, 65, {Kind::NoNetwork}},
      {"no route", SorvLoginStep::NameToUin, 51, {Kind::NoNetwork}},
      {"password: one re-send, then failure", SorvLoginStep::Password, 104, {Kind::SwitchResend, Kind::Fail}},
      {"name lookup: one re-send, then failure", SorvLoginStep::NameToUin, 104, {Kind::SwitchResend, Kind::Fail}},
      {"other requests switch and fail", SorvLoginStep::CheckPicture, 104, {Kind::SwitchAndFail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SorvLoginExchange x;
    x.begin(c.step);
    (void)x.sent(kSorvFrameTypeEcdh);
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(x.socketError(c.code).kind, c.kinds[i]) << "error " << i;
      if (c.kinds[i] == Kind::SwitchResend) {
        EXPECT_EQ(x.retryTimes(), 1);
        x.begin(c.step);  // the re-send goes out
        EXPECT_EQ(x.sent(kSorvFrameTypeEcdh).kind, Kind::Want);
      }
    }
    EXPECT_EQ(x.step(), SorvLoginStep::Idle);
    EXPECT_EQ(x.retryTimes(), 0);
  }
}

TEST(SorvLoginExchangeTest, ABodyReadWithNoHeadBeforeItIsIgnored) {
  SorvLoginExchange x;
  SorvPkgHead head = SorvPkgHead::initWithVerWithEcdh(8001, 1, 1);
  const Bytes reply = replyFrame(0, {}, shareKeyForTests());
  x.begin(SorvLoginStep::Password);
  (void)x.sent(kSorvFrameTypeEcdh);
  const Bytes rest(reply.begin() + kSorvReplyHeadSize, reply.end());
  EXPECT_EQ(x.bytes(SorvLoginExchange::kBodyTag, rest, head, shareKeyBytes(), frameKey()).kind, Kind::None);
  EXPECT_EQ(x.state(), SorvExchangeState::AwaitHead);
}

}  // namespace
}  // namespace sorvel::test
