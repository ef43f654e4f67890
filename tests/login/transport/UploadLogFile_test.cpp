/*
 * Checks log uploads against a log server peer run by the test: what a package holds, which keys
 * encipher it, and how uploads are ordered and reported. The fixture points the transport settings
 * at the peer, and the tests build packages with makeLogPkg, then either hand them to the peer to
 * decode or send them with uploadLogPkg. Settings and upload queue are static state shared by the
 * whole process, so both are reset after each test. Uploads finish on the queue, so a test has to
 * wait before it reads the outcomes.
 */
#include "login/transport/UploadLogFile.h"

#include <gtest/gtest.h>

#include "login/core/MemSig.h"
#include "login/core/SorvLog.h"
#include "login/transport/SorvTransportSettings.h"
#include "tests/peers/LogServerPeer.h"
#include "tests/peers/TcpPeer.h"
#include "tests/support/CountingBytes.h"
#include "tests/support/EventLines.h"

namespace {

using kuile::test::countingBytes;
using kuile::test::LogServerPeer;
using kuile::test::TeaKey;
using sorvel::SorvTransportSettings;
using sorvel::UploadLogFile;
using namespace std::chrono_literals;

// Sixteen consecutive bytes from `first`: key(40) is 40 to 55, so key(40) and key(100) share no
// byte.
TeaKey key(uint8_t first) {
  TeaKey k;
  for (std::size_t i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// Outcomes of uploads, in the order their selectors ran.
using Outcomes = kuile::test::EventLines;

class UploadLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel::sorvel_innerlog_ctl = 0;
    sorvel::sorvel_login_level = 0;
    pointAt(peer.baseUrl());
  }
  void TearDown() override {
    UploadLogFile::resetQueueForTesting();
    SorvTransportSettings::setCurrent(std::nullopt);
    sorvel::sorvel_login_level = 2;
  }
  static void pointAt(const std::string& base) {
    // Starts from the built-in settings, so a call also puts back whatever other field an earlier
    // setCurrent changed.
    auto s = SorvTransportSettings::builtIn();
    s.logServerBaseUrl = base;
    ASSERT_TRUE(SorvTransportSettings::setCurrent(s));
  }
  // Waits for the upload queue to run what it has.
  static void drain() {
    // The empty block takes its place behind the uploads already queued, so sync returns only
    // after they have run.
    UploadLogFile::uploadQueue()->sync([] {});
  }

  LogServerPeer peer{"127.0.0.2"};
};

TEST_F(UploadLogFileTest, PackageWithoutTicketDeciphersUnderTheBuiltInKey) {
  auto tool = UploadLogFile::init();
  EXPECT_EQ(tool->urlRequest_().url, peer.baseUrl() + "/cgi-bin/sorv_proxy_log");
  const auto pkg = tool->makeLogPkg(1, countingBytes(100), 12345, 16, nullptr, 1388923200);
  ASSERT_TRUE(pkg);
  const auto seen = peer.decode(*pkg);
  ASSERT_TRUE(seen.outerOk);
  EXPECT_EQ(seen.uin, 12345u);
  EXPECT_EQ(seen.appid, 16u);
  EXPECT_TRUE(seen.ticket.empty());
  ASSERT_TRUE(seen.innerOk);
  EXPECT_TRUE(seen.builtInKey);
  // The length counts 33 bytes besides the data: 100 + 33 = 133.
  EXPECT_EQ(seen.length, 133u);
  EXPECT_EQ(seen.innerUin, 12345u);
  EXPECT_EQ(seen.innerAppid, 16u);
  EXPECT_EQ(seen.createTime, 1388923200u);
  EXPECT_EQ(seen.type, 1);
  EXPECT_EQ(seen.data, countingBytes(100));
  // A fresh outer key each time.
  const auto again = tool->makeLogPkg(1, countingBytes(100), 12345, 16, nullptr, 1388923200);
  // The package opens with the 16 bytes of its outer key, so equal arguments still give different
  // packages.
  EXPECT_NE(std::vector<uint8_t>(pkg->begin(), pkg->begin() + 16),
            std::vector<uint8_t>(again->begin(), again->begin() + 16));
}

TEST_F(UploadLogFileTest, PackageWithTicketUsesTheTicketKey) {
  auto st = std::make_shared<sorvel::MemSig>();
  st->sigName = "ST";
  st->sig = countingBytes(24, 7);
  const TeaKey k = key(40);
  st->sigKey = std::vector<uint8_t>(k.begin(), k.end());
  // The peer looks the inner key up by the ticket's bytes, so the pair has to be registered before
  // decode.
  peer.addTicketKey(*st->sig, k);
  const auto pkg = UploadLogFile::init()->makeLogPkg(0, countingBytes(5), 9, 8, st, 1);
  ASSERT_TRUE(pkg);
  const auto seen = peer.decode(*pkg);
  EXPECT_EQ(seen.ticket, countingBytes(24, 7));
  EXPECT_TRUE(seen.innerOk);
  EXPECT_FALSE(seen.builtInKey);
  EXPECT_EQ(seen.type, 0);

  st->sigKey = countingBytes(15);
  EXPECT_FALSE(UploadLogFile::init()->makeLogPkg(0, countingBytes(5), 9, 8, st, 1)) << "a key that is not 16 bytes";
}

TEST_F(UploadLogFileTest, BuiltInInnerKeyIsASetting) {
  // Taken from current(), not builtIn(), so the peer's address set by SetUp stays in force.
  auto s = SorvTransportSettings::current();
  const TeaKey other = key(100);
  s.logInnerKey = other;
  ASSERT_TRUE(SorvTransportSettings::setCurrent(s));
  const auto pkg = UploadLogFile::init()->makeLogPkg(1, countingBytes(10), 1, 2, nullptr, 3);
  EXPECT_FALSE(peer.decode(*pkg).innerOk) << "not under the shipped key any more";
  // Only the peer's key changes here. The same package now opens, which shows that it was
  // enciphered under `other`.
  peer.setBuiltInKey(other);
  EXPECT_TRUE(peer.decode(*pkg).innerOk);
}

TEST_F(UploadLogFileTest, UploadsRunInOrderEachAfterThePreviousResponseAndReportByStatus) {
  // 299 and 300 stand on either side of the limit: the first still counts as success, the second
  // as failure. The last 200 shows that failures do not stop the queue.
  peer.scriptStatus({299, 300, 404, 200});
  // The delay makes an overlap visible: a request sent before the previous answer would arrive
  // less than 100 ms after the one before it.
  peer.setAnswerDelay(100ms);
  auto tool = UploadLogFile::init();
  Outcomes outcomes;
  auto delegate = std::make_shared<int>(0);
  for (int i = 0; i < 4; ++i) {
    tool->uploadLogPkg(
        *tool->makeLogPkg(1, countingBytes(10, static_cast<uint8_t>(i)), 1, 2, nullptr, 3), delegate,
        [&, i] { outcomes.add("succ " + std::to_string(i)); }, [&, i] { outcomes.add("fail " + std::to_string(i)); });
  }
  ASSERT_TRUE(outcomes.waitFor(4));
  EXPECT_EQ(outcomes.snapshot(), (std::vector<std::string>{"succ 0", "fail 1", "fail 2", "succ 3"}));
  const auto packages = peer.packages();
  ASSERT_EQ(packages.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(packages[i].data, countingBytes(10, static_cast<uint8_t>(i)));
    if (i > 0) {
      EXPECT_GE(packages[i].arrival - packages[i - 1].arrival, 100ms) << "sent before the previous answer";
    }
  }
}

TEST_F(UploadLogFileTest, UnreachableServerFailsAndMissingSelectorsAreNotCalled) {
  pointAt("http://127.0.0.1:" + std::to_string(kuile::test::closedLoopbackPort()));

  auto tool = UploadLogFile::init();
  Outcomes outcomes;
  auto delegate = std::make_shared<int>(0);
  const auto pkg = *tool->makeLogPkg(1, countingBytes(10), 1, 2, nullptr, 3);
  tool->uploadLogPkg(
      pkg, delegate, [&] { outcomes.add("succ"); }, [&] { outcomes.add("fail"); });
  // Without the failure selector, or without a delegate, nothing is called.
  tool->uploadLogPkg(
      pkg, delegate, [&] { outcomes.add("succ"); }, nullptr);
  tool->uploadLogPkg(
      pkg, nullptr, [&] { outcomes.add("succ"); }, [&] { outcomes.add("fail"); });
  // Two of the three uploads must report nothing, which cannot be waited for by count, so the
  // queue is run empty first.
  drain();
  EXPECT_EQ(outcomes.snapshot(), (std::vector<std::string>{"fail"}));
}

}  // namespace
