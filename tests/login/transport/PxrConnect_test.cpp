/*
 * Sends requests through the stand-alone channel to a scripted local HTTP server and checks what
 * its delegate hears. The first test plugs in plain callbacks and covers a whole body and a lost
 * connection. The second plugs in the adapter's own delegate, so an answer passes from the channel
 * through the adapter to a recorder, where it must serve the waiting read or become an error. Both
 * depend on the fixture, which points the process-wide settings at the peer before a channel is
 * made.
 */
#include "login/transport/PxrConnect.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SocketNetworkAdapter.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/log/SystemLog.h"
#include "tests/login/transport/AdapterRecorder.h"
#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/support/CountingBytes.h"
#include "tests/support/TempHome.h"

namespace {

using kuile::test::AdapterRecorder;
using kuile::test::countingBytes;
using kuile::test::HttpPeerReply;
using kuile::test::ScriptedHttpPeer;
using sorvel::PxrConnect;
using sorvel::PxrConnectProtocol;
using sorvel::SorvTransportSettings;
using namespace std::chrono_literals;

class PxrConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel::sorvel_innerlog_ctl = 0;
    sorvel::sorvel_login_level = 0;
    // The channel's fixed address is the default login server on the HTTP port.
    auto s = SorvTransportSettings::builtIn();
    s.defaultHost.acHostName = "127.0.0.2";
    // The port is taken from the running peer. As a member, the peer is constructed before SetUp
    // runs, so the port is known here.
    s.httpPort = peer.port();
    ASSERT_TRUE(SorvTransportSettings::setCurrent(s));
  }
  void TearDown() override {
    SorvTransportSettings::setCurrent(std::nullopt);
    sorvel::ResetSorvelPlatformInfoForTesting();
    sorvel::sorvel_login_level = 2;
  }

  kuile::test::TempHome home;
  ScriptedHttpPeer peer{"127.0.0.2"};
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("channel events");
};

TEST_F(PxrConnectTest, PostsToTheDefaultServerAndReportsTheWholeBody) {
  // One reply for each send below, in order: a full body, then a reset in place of an answer.
  peer.script({HttpPeerReply::answer(200, countingBytes(120)), HttpPeerReply::reset()});
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Notifies under the lock: the test may end, and these go, as soon as it has seen the events.
  auto add = [&](std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  auto delegate = std::make_shared<PxrConnectProtocol>();
  delegate->didConnectToHost = [&](PxrConnect&, const std::string& host, uint16_t port, const auto& param) {
    // The suffix would show a parameter handed to the connect callback. The first send passes one,
    // yet the expected line has no suffix, so this callback must come without it.
    add("connected " + host + ":" + std::to_string(port) + (param ? " param" : ""));
  };
  delegate->didReceiveData = [&](PxrConnect&, const std::vector<uint8_t>& data, const auto&) {
    add("data " + std::to_string(data.size()));
  };
  delegate->didFailWithError = [&](PxrConnect&, const sorvel::SorvNetworkError& e, const auto&) {
    add("failed " + std::to_string(e.code));
  };
  auto channel = PxrConnect::init(queue);
  EXPECT_EQ(channel->sendData(countingBytes(20), 10, sorvel::SorvParamDict{{"cmd", "x"}}, delegate), 0);
  {
    std::unique_lock lock(m);
    // The count covers both sends: two events from the first, then a third from the second. The
    // list compared below also shows that the reset request reports its failure without a
    // "connected" before it.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() >= 2; }));
  }
  EXPECT_EQ(channel->sendData(countingBytes(20), 10, std::nullopt, delegate), 0);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() >= 3; }));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"connected 127.0.0.2:" + std::to_string(peer.port()), "data 120",
                                              "failed " + std::to_string(platform::UrlError::NetworkConnectionLost)}));
  // The request that was reset must have reached the peer too, so the failure came after sending
  // and not from a refused connection.
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[0].path, "/cgi-bin/sorv_proxy_login");
  EXPECT_EQ(peer.requests()[0].body, countingBytes(20));
  channel->cancel(3);  // only a trace line
}

TEST_F(PxrConnectTest, AdapterAnswersServeThePendingReadOrFail) {
  // The fixed seed makes the sequence repeatable. The engine is shared by pointer because copying
  // a std::function copies its captures; copies of the source would otherwise each replay the same
  // numbers.
  auto engine = std::make_shared<std::mt19937>(3);
  sorvel::RemortServerList::Sources sources;
  sources.random = [engine] { return static_cast<uint32_t>((*engine)()); };
  sources.netState = [] { return 2; };
  sources.carrier = "Unknown";
  auto list = std::make_shared<sorvel::RemortServerList>(sources);
  list->switchNetworkType();

  struct Case {
    std::vector<uint8_t> body;
    bool readPending;
    std::string last;
  };
  // A read of 16 bytes is served from a body of 120, and fails with -495 when only 10 arrive. With
  // no read waiting, even a full body is an error, -479. These are the channel's codes, not the
  // -375 and -390 of the adapter's own exchange.
  const std::vector<Case> cases = {
      {countingBytes(120), true, "read 1 16"},
      {countingBytes(120), false, "error -479 status error. rspDatalen=120, but rspReadArray=nil"},
      {countingBytes(10), true, "error -495 Do not have enough data, datalen=10, readLen=16"},
  };
  // The channel's answers log at their own levels; its failures are not the adapter's exchange.
  sorvel::sorvel_login_level = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    // Captures anew for each case, so the search at the end of the loop sees just this case's
    // output.
    platform::SystemLogCapture log;
    // A fresh adapter each time: what is left of a body stays in the buffer.
    auto recorder = std::make_shared<AdapterRecorder>();
    auto adapter = sorvel::SocketNetworkAdapter::initWithDelegate(recorder, list);
    adapter->setSocketDispatchQueue(queue);
    peer.script({HttpPeerReply::answer(200, c.body)});
    // Must come before the send: the read has to be waiting when the response ends, or the case
    // would turn into the one without a reader.
    if (c.readPending) adapter->readDataToLength(16, 10, 1);
    auto channel = PxrConnect::init(queue);
    channel->sendData(countingBytes(20), 10, std::nullopt, adapter->pxrDelegate());
    // Two lines complete a case: the connection, and then either the read or the error.
    ASSERT_TRUE(recorder->waitFor(2));
    EXPECT_EQ(recorder->events(),
              (std::vector<std::string>{"connected 127.0.0.2:" + std::to_string(peer.port()), c.last}));
    // The count is looked up on the queue that the adapter was given, not on the test's thread. It
    // must be 0 after the short body too, so a read that failed is dropped and does not stay to
    // take bytes from a later response.
    queue->sync([&] { EXPECT_EQ(adapter->pendingReadCount(), 0u); });
    EXPECT_EQ(log.text().find("HTTP requestFailed"), std::string::npos) << log.text();
  }
}

}  // namespace
