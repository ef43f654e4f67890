// The push client against the fake push server on loopback: every exchange's frames as the server
// decodes them, each kind of scripted reply, and the client's whole road.

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "push/YrkPush.h"
#include "tests/push/PushFixture.h"

namespace kuile::test {
namespace {

using yrk::YrkPush;

// Each byte gives two lower-case hex digits in kTokenText, 0x0a as 0a with its leading zero.
// kAccessKey is hashed from that text and kAppKey, so a change here means new values for both.
const std::vector<uint8_t> kToken = {0x0a, 0x1b, 0x2c, 0x3d};
constexpr const char* kTokenText = "0a1b2c3d";
constexpr const char* kAppKey = "key-one";
constexpr const char* kAccessKey = "dea5b7cec9239ef00c4e55914f0e8cd1";  // md5("0a1b2c3d" "key-one")
constexpr uint32_t kAccessId = 2290000001u;

// Gives null both when the body did not decode and when the tag is missing. The node lies inside
// fields, so fields must outlive the pointer. Passing a node's children here would build a
// temporary optional that is gone after the call; textOf and intOf can take one because they
// return copies.
const KzoNode* field(const std::optional<std::vector<KzoNode>>& fields, int tag) {
  return fields ? KzoNode::find(*fields, tag) : nullptr;
}

std::string textOf(const std::optional<std::vector<KzoNode>>& fields, int tag) {
  const KzoNode* n = field(fields, tag);
  return n ? n->text : "<absent>";
}

// A result of 0 can mean a zero, a missing tag or a body that did not decode, so a check against 0
// needs a separate look at the node.
int64_t intOf(const std::optional<std::vector<KzoNode>>& fields, int tag) {
  const KzoNode* n = field(fields, tag);
  return n ? n->integer : 0;  // Kzo leaves zero values out
}

// Callbacks of one exchange, as they came.
struct Outcome {
  // Counted, not flagged, so that a callback run twice shows as 2.
  int success = 0;
  int error = 0;
  yrk::YrkCallback onSuccess() {
    // The lambda holds a bare pointer to this Outcome, so the object must stay in place until its
    // exchange has ended.
    return [this] { ++success; };
  }
  yrk::YrkCallback onError() {
    return [this] { ++error; };
  }
};

class PushE2E : public PushTest {
 protected:
  // Runs the main queue while it waits. A failed ASSERT here leaves only this helper, and the test
  // goes on after the call.
  void waitExchangesDone() {
    ASSERT_TRUE(runMainUntil([] { return yrk::YrkQrwoConnection::liveCount() == 0; }));
  }
};

// Walks one device through register, tags, click and unregister on one server, so the frame
// indexes run on: 0 is the register, 1 to 4 the two tag exchanges, 5 and 6 the click, 7 and 8 the
// unregister. A new request in the middle shifts the indexes after it.
TEST_F(PushE2E, RegisterTagsClickAndUnregisterEndToEnd) {
  platform::SystemLogCapture logs;
  YrkPush::startApp(kAccessId, kAppKey);

  // Register: command 4 with its fields; result 0 stores the registration row.
  Outcome reg;
  EXPECT_EQ(YrkPush::registerDevice(kToken, reg.onSuccess(), reg.onError()), kTokenText);
  // Waits for either callback, so a failure is seen at once and not after the full 20 seconds.
  ASSERT_TRUE(runMainUntil([&] { return reg.success + reg.error > 0; }));
  EXPECT_EQ(reg.success, 1);
  auto frames = server_->frames();
  ASSERT_EQ(frames.size(), 1u);
  // A reference into frames, as are the nodes taken from it; none may be used once frames is
  // assigned again for the tag exchanges.
  const auto& r = frames[0];
  EXPECT_TRUE(r.headOk);
  EXPECT_EQ(r.command, 4);
  ASSERT_TRUE(r.fields) << "the register body does not decode";
  EXPECT_EQ(intOf(r.fields, 0), kAccessId);
  EXPECT_EQ(textOf(r.fields, 1), kAccessKey);
  EXPECT_EQ(intOf(r.fields, 7), 1);  // deviceType
  EXPECT_EQ(textOf(r.fields, 9), kTokenText);
  EXPECT_EQ(intOf(r.fields, 11), 1);  // keyEncrypted
  EXPECT_EQ(intOf(r.fields, 13), 2);  // updateAutoTag
  EXPECT_EQ(textOf(r.fields, 15), "{}");
  EXPECT_EQ(field(r.fields, 4), nullptr) << "no account configured, none sent";
  const KzoNode* mutableInfo = field(r.fields, 12);
  ASSERT_NE(mutableInfo, nullptr);
  EXPECT_EQ(textOf(mutableInfo->children, 0), "not found");
  EXPECT_EQ(textOf(mutableInfo->children, 1), "not found");
  EXPECT_EQ(textOf(mutableInfo->children, 2), "02:AB:CD:00:11:22");
  const KzoNode* deviceInfo = field(r.fields, 8);
  ASSERT_NE(deviceInfo, nullptr);
  EXPECT_EQ(textOf(deviceInfo->children, 14), "zh-Hans");
  // The table writes on its own queue, so a read straight after the success callback could miss
  // the row.
  drainTable();
  auto model = yrk::YrkSqlite::getInstance().loadRegisterModel();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Account, "");
  EXPECT_EQ(model->IsRegistered, 1);

  // The same token again, freshly registered: nothing goes out.
  EXPECT_EQ(YrkPush::registerDevice(kToken), kTokenText);
  EXPECT_EQ(server_->connectionCount(), 1u);

  // Set and delete a tag: reconnect (6), then the tag request (15), on one connection.
  Outcome set, del;
  YrkPush::setTag("vip", set.onSuccess(), set.onError());
  ASSERT_TRUE(runMainUntil([&] { return set.success + set.error > 0; }));
  YrkPush::delTag("vip", del.onSuccess(), del.onError());
  ASSERT_TRUE(runMainUntil([&] { return del.success + del.error > 0; }));
  EXPECT_EQ(set.success, 1);
  EXPECT_EQ(del.success, 1);
  frames = server_->frames();
  ASSERT_EQ(frames.size(), 5u);
  // Frames 1 and 3 are the reconnects, each followed by its tag request. The equal connection
  // numbers show that the pair shared one connection.
  for (int i : {1, 3}) {
    EXPECT_EQ(frames[i].command, 6);
    EXPECT_EQ(textOf(frames[i].fields, 0), kTokenText);
    EXPECT_EQ(intOf(frames[i].fields, 6), 1);
    EXPECT_EQ(frames[i + 1].command, 15);
    EXPECT_EQ(frames[i + 1].connection, frames[i].connection);
    EXPECT_EQ(intOf(frames[i + 1].fields, 0), kAccessId);
    EXPECT_EQ(textOf(frames[i + 1].fields, 1), "vip");
  }
  EXPECT_EQ(intOf(frames[2].fields, 2), 1);
  EXPECT_EQ(intOf(frames[4].fields, 2), 2);

  // A click on an arrived notification while the app is not active: type 1.
  Outcome click;
  bool completed = false;
  auto payload = platform::Json::tryParse(R"({"aps":{},"yrk":{"bid":77,"ts":1234}})");
  YrkPush::handleReceiveNotification(payload, click.onSuccess(), click.onError(), [&] { completed = true; });
  // Already true here, with no run of the main queue in between: the completion does not wait for
  // the report's reply.
  EXPECT_TRUE(completed);
  ASSERT_TRUE(runMainUntil([&] { return click.success + click.error > 0; }));
  EXPECT_EQ(click.success, 1);
  frames = server_->frames();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[5].command, 6);
  EXPECT_EQ(frames[6].command, 16);
  const KzoNode* list = field(frames[6].fields, 1);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->children.size(), 1u);
  const auto& report = list->children[0].children;
  // intOf gives 0 for an absent field too, so the presence of msgId is checked on its own.
  ASSERT_NE(KzoNode::find(report, 0), nullptr);
  EXPECT_EQ(intOf(std::optional(report), 0), 0);  // msgId
  EXPECT_EQ(intOf(std::optional(report), 1), kAccessId);
  EXPECT_EQ(intOf(std::optional(report), 2), 77);
  EXPECT_EQ(intOf(std::optional(report), 3), 1234);
  EXPECT_EQ(intOf(std::optional(report), 4), 1);

  // Unregister in two steps; the table marks it.
  Outcome un;
  YrkPush::unRegisterDevice(un.onSuccess(), un.onError());
  ASSERT_TRUE(runMainUntil([&] { return un.success + un.error > 0; }));
  EXPECT_EQ(un.success, 1);
  frames = server_->frames();
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_EQ(frames[7].command, 6);
  EXPECT_EQ(textOf(frames[7].fields, 0), kTokenText);
  EXPECT_EQ(frames[8].command, 5);
  const KzoNode* unreg = field(frames[8].fields, 0);
  ASSERT_NE(unreg, nullptr);
  EXPECT_EQ(intOf(std::optional(unreg->children), 1), 1);  // isUninstall
  EXPECT_GT(intOf(std::optional(unreg->children), 2), 1700000000);
  // Calls find on the children directly, since field would search a temporary copy and leave
  // appInfo dangling.
  const KzoNode* appInfo = KzoNode::find(unreg->children, 0);
  ASSERT_NE(appInfo, nullptr);
  EXPECT_EQ(intOf(std::optional(appInfo->children), 0), kAccessId);
  EXPECT_EQ(textOf(std::optional(appInfo->children), 1), kAccessKey);
  EXPECT_EQ(intOf(frames[8].fields, 1), 1);
  drainTable();
  EXPECT_TRUE(YrkPush::isUnRegisterStatus());
  EXPECT_EQ(yrk::YrkSqlite::getInstance().loadRegisterModel()->IsRegistered, 0);
  waitExchangesDone();
  for (const auto& f : server_->frames()) EXPECT_TRUE(f.headOk) << f.command;
  EXPECT_NE(logs.text().find("[yrkpush]Finished."), std::string::npos);
}

// Runs on the real clock, so the time-out is cut to 0.3 seconds. The server takes the register
// command and never answers; the client must then close the connection itself and leave no
// registration row.
TEST_F(PushE2E, SilentServerEndsInTheErrorCallbackAfterTheTimeOut) {
  pointAt(server_->port(), 0.3);
  server_->script(4, {PushReply::silence()});
  YrkPush::startApp(kAccessId, kAppKey);
  Outcome reg;
  YrkPush::registerDevice(kToken, reg.onSuccess(), reg.onError());
  ASSERT_TRUE(runMainUntil([&] { return reg.error > 0; }));
  EXPECT_EQ(reg.success, 0);
  waitExchangesDone();
  EXPECT_TRUE(server_->waitForClosed());
  drainTable();
  EXPECT_FALSE(yrk::YrkSqlite::getInstance().loadRegisterModel());
}

TEST_F(PushE2E, NotStartedReturnsTheStoredTokenWithoutAConnection) {
  // Nothing is stored yet, so there is nothing to return. Once 00ff is saved, the same call
  // returns that and not the token passed in.
  EXPECT_EQ(YrkPush::registerDevice(kToken), std::nullopt);
  yrk::YrkStore::getInstance().saveToken("00ff");
  Outcome reg;
  EXPECT_EQ(YrkPush::registerDevice(kToken, reg.onSuccess(), reg.onError()), "00ff");
  // The token text road alone, unstarted: the new token is kept, the old one not unregistered.
  EXPECT_EQ(YrkPush::getDeviceToken(kToken), kTokenText);
  EXPECT_EQ(yrk::YrkStore::getInstance().getLocalToken(), kTokenText);
  YrkPush::setTag("t");
  YrkPush::unRegisterDevice();
  bool completed = false;
  YrkPush::handleReceiveNotification(platform::Json::tryParse(R"({"yrk":{"bid":1}})"), [&] { completed = true; });
  platform::MainQueue::runUntilIdle();
  EXPECT_FALSE(completed);
  EXPECT_EQ(server_->connectionCount(), 0u);
  EXPECT_EQ(reg.success + reg.error, 0);
  EXPECT_EQ(yrk::YrkQrwoConnection::liveCount(), 0u);
}

TEST_F(PushE2E, ANewTokenUnregistersTheStoredOneFirst) {
  YrkPush::startApp(kAccessId, kAppKey);
  yrk::YrkStore::getInstance().saveToken("00ff");
  Outcome reg;
  YrkPush::registerDevice(kToken, reg.onSuccess(), reg.onError());
  ASSERT_TRUE(runMainUntil([&] { return reg.success > 0; }));
  // Registering 0a1b2c3d while 00ff is stored gives three frames: 6 and 5 for the old token, 4 for
  // the new. The register's success does not tell how far the unregister has come, so the frames
  // are awaited on their own. On failure the text lists each as command@connection.
  ASSERT_TRUE(runMainUntil([&] { return server_->frames().size() >= 3; })) << [&] {
    std::string seen;
    for (const auto& f : server_->frames())
      seen += std::to_string(f.command) + "@" + std::to_string(f.connection) + " ";
    return seen;
  }();
  waitExchangesDone();
  std::map<int, std::string> tokens;  // command -> token it carried
  for (const auto& f : server_->frames()) {
    // The reconnect carries its token in field 0, the register in field 9. For command 5 only the
    // presence of the entry is checked, not its text.
    tokens[f.command] = textOf(f.fields, f.command == 6 ? 0 : 9);
  }
  EXPECT_EQ(tokens[6], "00ff");
  EXPECT_EQ(tokens[4], kTokenText);
  EXPECT_TRUE(tokens.count(5));
  EXPECT_EQ(yrk::YrkStore::getInstance().getLocalToken(), kTokenText);
}

// A connection that ends before the exchange's last reply ends it in its error callback, once: the
// unregister exchange's first or second reply closed or reset, and a register whose connection is
// refused.
TEST_F(PushE2E, AConnectionEndedBeforeTheLastReplyEndsInTheErrorCallback) {
  YrkPush::startApp(kAccessId, kAppKey);
  yrk::YrkStore::getInstance().saveToken(kTokenText);
  struct Case {
    const char* name;
    PushReply first, second;
  };
  for (const Case& c : {Case{"first reply closed", PushReply::closeBeforeReply(), PushReply::ok()},
                        Case{"first reply reset", PushReply::reset(), PushReply::ok()},
                        Case{"second reply closed", PushReply::ok(), PushReply::closeBeforeReply()},
                        Case{"second reply reset", PushReply::ok(), PushReply::reset()}}) {
    SCOPED_TRACE(c.name);
    server_->script(6, {c.first});
    server_->script(5, {c.second});
    Outcome un;
    YrkPush::unRegisterDevice(un.onSuccess(), un.onError());
    // Waiting for the exchange to end, and not just for the error, lets a second callback arrive
    // and be counted before the checks.
    waitExchangesDone();
    EXPECT_EQ(un.success, 0);
    EXPECT_EQ(un.error, 1);
  }
  pointAt(closedLoopbackPort(), 20);
  Outcome reg;
  YrkPush::registerDevice(kToken, reg.onSuccess(), reg.onError());
  waitExchangesDone();
  EXPECT_EQ(reg.success, 0);
  EXPECT_EQ(reg.error, 1);
}

// Each kind of reply the server can give, against the register exchange and a two-step exchange.
struct ReplyCase {
  // Also the test's name suffix, so gtest needs it unique and made of letters and digits.
  const char* name;
  PushReply reply;
  int success;
  int error;
  bool recorded;
};

class PushReplyE2E : public PushE2E, public ::testing::WithParamInterface<ReplyCase> {};

// The exchanges' time-out follows the test's clock: an answered exchange is judged on its reply however
// slowly the machine runs it, and a silent one ends when the test moves the clock past the time-out.
TEST_P(PushReplyE2E, RegisterAndTagExchangesJudgeTheReply) {
  const ReplyCase& c = GetParam();
  platform::ScopedManualClock clock;
  const bool silent = c.reply.kind == PushReply::Kind::Silence;
  pointAt(server_->port(), 1.0);
  // The suite's Split entry has an empty body, replaced here by an encoded one so that there is a
  // body to send.
  const std::vector<uint8_t> body = kzoEncode({KzoNode::Int(0, 3), KzoNode::Text(1, "srv")});
  auto reply = c.reply;
  if (reply.kind == PushReply::Kind::Split) reply.body = body;
  server_->script(4, {reply});
  server_->script(15, {reply});
  server_->script(6, {PushReply::result(9)});  // the second message goes whatever the first reply said
  YrkPush::startApp(kAccessId, kAppKey);

  Outcome reg;
  YrkPush::registerDevice(kToken, reg.onSuccess(), reg.onError());
  if (silent) {
    // The clock moves only once the server holds the register frame; moved earlier, the exchange
    // could time out before its message had arrived.
    ASSERT_TRUE(runMainUntil([&] { return server_->frames().size() == 1; }));
    // One second is exactly the 1.0 set by pointAt, so reaching the limit must be enough, without
    // going past it.
    clock.advance(std::chrono::seconds(1));
  }
  waitExchangesDone();
  EXPECT_EQ(reg.success, c.success);
  EXPECT_EQ(reg.error, c.error);
  drainTable();
  EXPECT_EQ(yrk::YrkSqlite::getInstance().loadRegisterModel().has_value(), c.recorded);

  Outcome tag;
  YrkPush::setTag("t", tag.onSuccess(), tag.onError());
  if (silent) {
    // The second message of the two, unanswered; the client sends it from the main queue.
    ASSERT_TRUE(runMainUntil([&] { return server_->frames().size() == 3; }));
    clock.advance(std::chrono::seconds(1));
  }
  waitExchangesDone();
  EXPECT_EQ(tag.success, c.success);
  EXPECT_EQ(tag.error, c.error);
  auto frames = server_->frames();
  // Holds for every reply kind, so the tag exchange still goes out after a registration that
  // failed. Frame 0 is the register.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[1].command, 6);
  EXPECT_EQ(frames[2].command, 15);
}

// Success needs a complete reply with result 0. The 17-byte head alone is enough, while result 3
// fails though nothing is missing, and a body cut off halfway fails though the head arrived. A row
// is recorded just where the register succeeds.
INSTANTIATE_TEST_SUITE_P(
    Replies, PushReplyE2E,
    ::testing::Values(ReplyCase{"ResultZeroWithBody", PushReply::ok({0x00, 0x03}), 1, 0, true},
                      ReplyCase{"ResultThree", PushReply::result(3), 0, 1, false},
                      ReplyCase{"ExactlySeventeenBytes", PushReply::headOnly(), 1, 0, true},
                      ReplyCase{"FewerThanSeventeenThenClose", PushReply::shortReply(), 0, 1, false},
                      ReplyCase{"SplitAcrossTwoWrites", PushReply::split({}), 1, 0, true},
                      ReplyCase{"HalfTheBodyThenClose", PushReply::cutShort({1, 2, 3, 4, 5, 6}), 0, 1, false},
                      ReplyCase{"CloseBeforeReply", PushReply::closeBeforeReply(), 0, 1, false},
                      ReplyCase{"ResetBeforeReply", PushReply::reset(), 0, 1, false},
                      ReplyCase{"Silence", PushReply::silence(), 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuile::test
