#include "login/transport/SocketNetworkAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/dispatch/Clock.h"
#include "tests/login/transport/AdapterRecorder.h"
#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/peers/SlowLookup.h"
#include "tests/peers/TcpPeer.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingBytes.h"
#include "tests/support/TempHome.h"

namespace {

using kuile::test::AdapterRecorder;
using kuile::test::countingBytes;
using kuile::test::HttpPeerReply;
using kuile::test::ScriptedHttpPeer;
using kuile::test::TcpPeer;
using kuile::test::TcpPeerStep;
using sorvel::RemortServerList;
using sorvel::SocketNetworkAdapter;
using sorvel::SorvTransportSettings;
using namespace std::chrono_literals;

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel::sorvel_innerlog_ctl = 0;
    sorvel::sorvel_login_level = 0;  // the failures these tests provoke are logged at level 1
    auto engine = std::make_shared<std::mt19937>(7);
    RemortServerList::Sources sources;
    sources.random = [engine] { return static_cast<uint32_t>((*engine)()); };
    sources.netState = [] { return 2; };
    sources.carrier = "Unknown";
    list = std::make_shared<RemortServerList>(sources);
    queue = platform::DispatchQueue::create("login run queue");
    recorder = std::make_shared<AdapterRecorder>();
    adapter = SocketNetworkAdapter::initWithDelegate(recorder, list);
    adapter->setSocketDispatchQueue(queue);
  }

  void TearDown() override {
    adapter.reset();
    sorvel::sorvel_login_level = 2;
    SorvTransportSettings::setCurrent(std::nullopt);
    sorvel::ResetSorvelPlatformInfoForTesting();
  }

  // HTTP exchanges post to `port`, whatever port the list gives.
  void useHttp(uint16_t port) {
    auto s = SorvTransportSettings::builtIn();
    s.httpPort = port;
    ASSERT_TRUE(SorvTransportSettings::setCurrent(s));
    if (list->wNetworkType() == 0) list->switchNetworkType();
  }

  // What the protocol engine does for one exchange, in one go on its run queue (so no event comes
  // between the calls): connect, write, read the 16-byte head.
  void exchange(const std::string& host, uint16_t port, double timeout = 10) {
    bool connected = false;
    queue->sync([&] {
      connected = adapter->connectToHost(host, port, timeout);
      adapter->writeData(countingBytes(20), timeout, sorvel::SorvParamDict{{"cmd", "wtlogin.login"}}, 1);
      adapter->readDataToLength(16, timeout, 1);
    });
    ASSERT_TRUE(connected);
  }

  // The engine's second read, asked inside the first delivery.
  void readRestInside(uint32_t rest) {
    recorder->setOnRead([this, rest](SocketNetworkAdapter& a, int32_t tag) {
      if (tag != 1) return;
      a.readDataToLength(rest, 10, 2);
      recorder->add("read call returned");
    });
  }

  kuile::test::TempHome home;
  std::shared_ptr<RemortServerList> list;
  std::shared_ptr<platform::DispatchQueue> queue;
  std::shared_ptr<AdapterRecorder> recorder;
  std::shared_ptr<SocketNetworkAdapter> adapter;
};

// ----- HTTP

TEST_F(AdapterTest, HttpReplyServesHeadAtFinishAndRestInsideTheReadThenNextHost) {
  ScriptedHttpPeer a("127.0.0.2");
  ScriptedHttpPeer b("127.0.0.3", a.port());
  a.script({HttpPeerReply::answer(200, countingBytes(120))});
  b.script({HttpPeerReply::answer(200, countingBytes(40, 9))});
  useHttp(a.port());
  readRestInside(104);

  queue->sync([&] {
    ASSERT_TRUE(adapter->connectToHost("127.0.0.2", 443, 10));
    EXPECT_FALSE(adapter->isConnected()) << "prepared only: nothing on the wire yet";
    adapter->writeData(countingBytes(20), 10, std::nullopt, 1);
    EXPECT_TRUE(adapter->isConnected());
    adapter->readDataToLength(16, 10, 1);
  });
  ASSERT_TRUE(recorder->waitFor(4));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"connected 127.0.0.2:" + std::to_string(a.port()),
                                                          "read 1 16", "read 2 104", "read call returned"}));
  EXPECT_FALSE(adapter->isConnected());
  EXPECT_EQ(recorder->data()[0], countingBytes(16));
  EXPECT_EQ(recorder->data()[1], countingBytes(104, 17));
  ASSERT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(a.requests()[0].method, "POST");
  EXPECT_EQ(a.requests()[0].path, "/cgi-bin/sorv_proxy_login");
  EXPECT_EQ(a.requests()[0].body, countingBytes(20));

  // The next exchange goes to another host of the list; the connected call shows it.
  readRestInside(24);
  exchange("127.0.0.3", 443);
  ASSERT_TRUE(recorder->waitFor(8));
  auto events = recorder->events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{"connected 127.0.0.3:" + std::to_string(a.port()), "read 1 16", "read 2 24",
                                      "read call returned"}));
  EXPECT_EQ(b.requests().size(), 1u);
}

struct HttpFailureCase {
  const char* name;
  HttpPeerReply reply;
  bool connectedFirst;
  int code;
  std::string message;  // empty: not checked
};

TEST_F(AdapterTest, HttpFailuresEndInOneErrorAfterTheConnectedCall) {
  HttpPeerReply shortBody = HttpPeerReply::answer(200, countingBytes(10));
  HttpPeerReply announcedMore = HttpPeerReply::answer(200, countingBytes(10));
  announcedMore.announcedLength = 120;
  const std::vector<HttpFailureCase> cases = {
      {"404", HttpPeerReply::answer(404, countingBytes(30)), true, -310, "HTTP Response Status Code : 404 Error"},
      {"short body", shortBody, true, -390, "Do not have enough data, datalen=10, readLen=16"},
      {"body cut by the peer", announcedMore, true, platform::UrlError::NetworkConnectionLost, ""},
      {"longer than a frame", HttpPeerReply::answer(200, countingBytes(70000)), true,
       platform::UrlError::DataLengthExceedsMaximum, ""},
      {"closed without answer", HttpPeerReply::close(), false, platform::UrlError::NetworkConnectionLost, ""},
      {"reset", HttpPeerReply::reset(), false, platform::UrlError::NetworkConnectionLost, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpPeer peer("127.0.0.2");
    peer.script({c.reply});
    useHttp(peer.port());
    recorder = std::make_shared<AdapterRecorder>();
    adapter->setDelegate(recorder);
    exchange("127.0.0.2", 443);
    const std::size_t n = c.connectedFirst ? 2 : 1;
    ASSERT_TRUE(recorder->waitFor(n));
    std::this_thread::sleep_for(50ms);
    auto events = recorder->events();
    ASSERT_EQ(events.size(), n) << ::testing::PrintToString(events);
    if (c.connectedFirst) {
      EXPECT_EQ(events[0], "connected 127.0.0.2:" + std::to_string(peer.port()));
    }
    const auto error = recorder->errors().at(0);
    EXPECT_EQ(error.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error.domain, "com.vornex.sorvelsdk");
      EXPECT_EQ(error.localizedDescription, c.message);
    }
    EXPECT_FALSE(adapter->isConnected());
    queue->sync([&] { EXPECT_EQ(adapter->pendingReadCount(), 0u) << "the pending reads are emptied"; });
  }
}

TEST_F(AdapterTest, HttpFinishWithNoReadPendingFailsAndKeepsTheBodyUntilTheNextHead) {
  ScriptedHttpPeer peer("127.0.0.2");
  peer.script({HttpPeerReply::answer(200, countingBytes(120)).after(50ms), HttpPeerReply::answer(404)});
  useHttp(peer.port());
  // Written on the adapter's queue, as the protocol engine does: nothing reads after it.
  queue->sync([&] {
    ASSERT_TRUE(adapter->connectToHost("127.0.0.2", 443, 10));
    adapter->writeData(countingBytes(20), 10, std::nullopt, 1);
  });
  ASSERT_TRUE(recorder->waitFor(2));
  EXPECT_EQ(recorder->events()[1], "error -375 status error. rspDatalen=120, but rspReadArray=nil");
  queue->sync([&] { EXPECT_EQ(adapter->rspDataLength(), 120u); });

  // A read asked afterwards is served from the kept body, inside the call.
  adapter->readDataToLength(16, 10, 5);
  EXPECT_EQ(recorder->events().back(), "read 5 16");

  // The next response head empties the buffer.
  exchange("127.0.0.2", 443);
  ASSERT_TRUE(recorder->waitFor(5));
  queue->sync([&] { EXPECT_EQ(adapter->rspDataLength(), 0u); });
}

// A caller off the adapter's queue that writes and then reads in two calls: the reply may be
// arriving, or have ended, before its read comes. Either way the read gets it, with no -375.
TEST_F(AdapterTest, HttpWriteThenReadFromAnotherThreadGetsTheReply) {
  ScriptedHttpPeer peer("127.0.0.2");
  peer.script({HttpPeerReply::answer(200, countingBytes(120))});
  useHttp(peer.port());
  readRestInside(104);
  // Until the response has ended (its exchange is no longer in flight); bounded.
  auto waitForEnd = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (adapter->isConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return !adapter->isConnected();
  };
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(adapter->connectToHost("127.0.0.2", 443, 10));
    adapter->writeData(countingBytes(20), 10, std::nullopt, 1);
    if (round == 0) {
      // The reply has surely ended before this read: it was held for it.
      ASSERT_TRUE(recorder->waitFor(1));
      ASSERT_TRUE(waitForEnd());
    }
    adapter->readDataToLength(16, 10, 1);
    ASSERT_TRUE(recorder->waitFor(4 * (round + 1)));
  }
  const auto events = recorder->events();
  for (const auto& line : events) EXPECT_FALSE(line.starts_with("error")) << line;
  EXPECT_EQ(recorder->data().back(), countingBytes(104, 17));

  // A reply its caller never reads ends with -375 when the caller starts its next exchange.
  recorder->setOnRead(nullptr);
  adapter->writeData(countingBytes(20), 10, std::nullopt, 1);
  ASSERT_TRUE(recorder->waitFor(events.size() + 1));  // connected
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(adapter->connectToHost("127.0.0.2", 443, 10));
  ASSERT_TRUE(recorder->waitFor(events.size() + 2));
  EXPECT_EQ(recorder->events().back(), "error -375 status error. rspDatalen=120, but rspReadArray=nil");
}

TEST_F(AdapterTest, HttpSilenceEndsInExactlyOneTimeoutAndNoLateEvent) {
  platform::ScopedManualClock clock;
  ScriptedHttpPeer peer("127.0.0.2");
  // The answer comes, but only once the adapter has given up: the peer holds it until then.
  std::promise<void> gaveUp;
  std::shared_future<void> released = gaveUp.get_future().share();
  peer.setHandler([released](const kuile::test::HttpPeerRequest&) {
    released.wait_for(10s);
    return HttpPeerReply::answer(200, countingBytes(120));
  });
  useHttp(peer.port());
  exchange("127.0.0.2", 443, 10);
  ASSERT_TRUE(peer.waitForRequests(1, 5s));
  clock.advance(9s);
  queue->sync([] {});
  EXPECT_TRUE(recorder->events().empty());
  clock.advance(1s);
  const bool timedOut = recorder->waitFor(1);
  gaveUp.set_value();
  ASSERT_TRUE(timedOut);
  clock.advance(30s);  // a cancelled timer never fires again
  // Room for the late answer to reach the client; none of its events may come through.
  std::this_thread::sleep_for(500ms);
  queue->sync([] {});
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"error -288 HTTP Response Timeout"}));
  EXPECT_FALSE(adapter->isConnected());
  queue->sync([&] { EXPECT_FALSE(adapter->hasAdapterTimer()); });
}

// The timer of an answered exchange may still run after it; the next exchange times out at its own
// deadline, not the one before's, and once.
TEST_F(AdapterTest, HttpTimeoutCountsFromEachExchangesOwnStart) {
  platform::ScopedManualClock clock;
  // Declared before the peer, whose handler counts in it until the peer is gone.
  std::atomic<int> requests{0};
  ScriptedHttpPeer peer("127.0.0.2");
  std::promise<void> gaveUp;
  std::shared_future<void> released = gaveUp.get_future().share();
  peer.setHandler([released, &requests](const kuile::test::HttpPeerRequest&) {
    if (requests++ > 0) released.wait_for(10s);  // the second answer comes too late
    return HttpPeerReply::answer(200, countingBytes(120));
  });
  useHttp(peer.port());
  readRestInside(104);
  exchange("127.0.0.2", 443, 10);
  ASSERT_TRUE(recorder->waitFor(4));
  clock.advance(5s);
  const std::size_t before = recorder->events().size();
  exchange("127.0.0.2", 443, 10);
  ASSERT_TRUE(peer.waitForRequests(2, 5s));
  clock.advance(9s);  // past the first exchange's deadline
  queue->sync([] {});
  EXPECT_EQ(recorder->events().size(), before);
  clock.advance(1s);
  const bool timedOut = recorder->waitFor(before + 1);
  gaveUp.set_value();
  ASSERT_TRUE(timedOut);
  clock.advance(30s);
  queue->sync([] {});
  ASSERT_EQ(recorder->events().size(), before + 1);
  EXPECT_EQ(recorder->events().back(), "error -288 HTTP Response Timeout");
}

// An exchange whose server's name is being looked up, a lookup that hangs (for minutes, with the
// slow-lookup library, tests/peers/SlowLookup.h), times out at the adapter's deadline as a silent one
// does, and nothing waits for the lookup: the next exchange goes at once, and the adapter can go.
TEST_F(AdapterTest, HttpLookupThatHangsHoldsUpNothing) {
  if (!kuile::test::runsWithSlowLookups()) return;
  platform::ScopedManualClock clock;
  ScriptedHttpPeer peer("127.0.0.2");
  peer.script({HttpPeerReply::answer(200, countingBytes(120))});
  useHttp(peer.port());
  exchange("login.lookup-hangs.invalid", 443, 10);
  ASSERT_TRUE(kuile::test::waitForLookupsBegun(1));
  clock.advance(10s);
  ASSERT_TRUE(recorder->waitFor(1));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"error -288 HTTP Response Timeout"}));

  // Posted, not synced: the queue would hold the test as long as it is held itself.
  readRestInside(104);
  queue->async([this] {
    adapter->connectToHost("127.0.0.2", 443, 10);
    adapter->writeData(countingBytes(20), 10, std::nullopt, 1);
    adapter->readDataToLength(16, 10, 1);
  });
  ASSERT_TRUE(recorder->waitFor(5, 30s));
  const auto events = recorder->events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{"connected 127.0.0.2:" + std::to_string(peer.port()), "read 1 16", "read 2 104",
                                      "read call returned"}));
  ASSERT_TRUE(kuile::test::goesWithin(std::move(adapter), 30s));
  ASSERT_TRUE(kuile::test::endsWithin([queue = queue] { queue->sync([] {}); }, 30s));
}

TEST_F(AdapterTest, WithoutAQueueEverythingRunsOnOnePrivateQueue) {
  auto own = SocketNetworkAdapter::initWithDelegate(recorder, list);
  own->setSocketDispatchQueue(nullptr);  // ignored
  EXPECT_EQ(own->loginQueue(), nullptr);
  ScriptedHttpPeer peer("127.0.0.2");
  peer.script({HttpPeerReply::answer(200, countingBytes(120))});
  useHttp(peer.port());
  std::vector<std::string> labels;
  std::mutex m;
  recorder->setOnRead([&](SocketNetworkAdapter& a, int32_t tag) {
    {
      std::lock_guard lock(m);
      labels.push_back(platform::DispatchQueue::current() ? platform::DispatchQueue::current()->label() : "none");
    }
    if (tag == 1) a.readDataToLength(104, 10, 2);
  });
  bool connected = false;
  own->perform([&] {
    connected = own->connectToHost("127.0.0.2", 443, 10);
    own->writeData(countingBytes(20), 10, std::nullopt, 1);
    own->readDataToLength(16, 10, 1);
  });
  ASSERT_TRUE(connected);
  ASSERT_TRUE(recorder->waitFor(3));
  // The hook notes its queue after the recorder has the line: the queue's next turn comes after it.
  own->perform([] {});
  std::lock_guard lock(m);
  EXPECT_EQ(labels, (std::vector<std::string>{"com.sorvel.adapter", "com.sorvel.adapter"}));
}

TEST_F(AdapterTest, OwnerMayReleaseTheAdapterFromInsideItsEvents) {
  ScriptedHttpPeer peer("127.0.0.2");
  peer.script({HttpPeerReply::answer(200, countingBytes(120)), HttpPeerReply::answer(404)});
  useHttp(peer.port());
  // A read served at once from a kept body, whose event lets the adapter go inside the read call.
  queue->sync([&] {
    ASSERT_TRUE(adapter->connectToHost("127.0.0.2", 443, 10));
    adapter->writeData(countingBytes(20), 10, std::nullopt, 1);
  });
  ASSERT_TRUE(recorder->waitFor(2));  // connected, then -375: the body stays
  recorder->setOnRead([this](SocketNetworkAdapter&, int32_t) { adapter.reset(); });
  adapter->readDataToLength(16, 10, 5);
  EXPECT_EQ(adapter, nullptr);
  EXPECT_EQ(recorder->events().back(), "read 5 16");

  // The same from a failure event.
  struct Releaser : AdapterRecorder {
    std::shared_ptr<SocketNetworkAdapter>* owner = nullptr;
    void onSocket(SocketNetworkAdapter& a, const sorvel::SorvNetworkError& e) override {
      AdapterRecorder::onSocket(a, e);
      owner->reset();
    }
    using AdapterRecorder::onSocket;
  };
  auto releaser = std::make_shared<Releaser>();
  releaser->owner = &adapter;
  adapter = SocketNetworkAdapter::initWithDelegate(releaser, list);
  adapter->setSocketDispatchQueue(queue);
  exchange("127.0.0.2", 443);
  ASSERT_TRUE(releaser->waitFor(2));
  queue->sync([] {});
  EXPECT_EQ(adapter, nullptr);
  EXPECT_EQ(releaser->events().back(), "error -310 HTTP Response Status Code : 404 Error");
}

TEST_F(AdapterTest, HostThatCannotStandInAUrlIsRefused) {
  useHttp(8080);
  for (const std::string& host : std::vector<std::string>{"", "evil.example/x?", "a@b", std::string(32, 'a')}) {
    EXPECT_FALSE(adapter->connectToHost(host, 443, 10)) << host;
  }
  EXPECT_TRUE(adapter->connectToHost(std::string(31, 'a'), 443, 10));
}

// ----- TCP

// The server's end is a failure, whether the reply's rest is still asked for or the reply was read
// whole; only the adapter's own disconnect is clean (below).
TEST_F(AdapterTest, TcpExchangeThenPeerCloseOrReset) {
  struct Case {
    const char* name;
    std::size_t sent;  // of the 120-byte reply
    TcpPeerStep end;
    std::string last;
  };
  const std::string closed = "error 7 Socket closed by remote peer", reset = "error 104 Connection reset by peer";
  for (const auto& c : {Case{"clean close after the reply", 120, TcpPeerStep::close(), closed},
                        Case{"reset after the reply", 120, TcpPeerStep::reset(), reset},
                        Case{"clean close while the rest is read", 60, TcpPeerStep::close(), closed},
                        Case{"reset while the rest is read", 60, TcpPeerStep::reset(), reset}}) {
    SCOPED_TRACE(c.name);
    TcpPeer peer("127.0.0.2");
    peer.script({TcpPeerStep::read(20), TcpPeerStep::send(countingBytes(c.sent)), TcpPeerStep::waitFor(100ms), c.end});
    recorder = std::make_shared<AdapterRecorder>();
    adapter->setDelegate(recorder);
    readRestInside(104);
    exchange("127.0.0.2", peer.port());
    std::vector<std::string> expected{"connected 127.0.0.2:" + std::to_string(peer.port()), "read 1 16",
                                      "read call returned"};
    if (c.sent == 120) expected.emplace_back("read 2 104");
    expected.push_back(c.last);
    ASSERT_TRUE(recorder->waitFor(expected.size()));
    EXPECT_EQ(recorder->events(), expected);
    EXPECT_EQ(peer.received().at(0), countingBytes(20));
    EXPECT_FALSE(adapter->isConnected());
  }
}

TEST_F(AdapterTest, TcpConnectedUntilDisconnect) {
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::silence()});
  ASSERT_TRUE(adapter->connectToHost("127.0.0.2", peer.port(), 10));
  ASSERT_TRUE(recorder->waitFor(1));
  EXPECT_TRUE(adapter->isConnected());
  EXPECT_FALSE(adapter->connectToHost("127.0.0.2", peer.port(), 10)) << "already connected";
  adapter->disconnect();
  EXPECT_FALSE(adapter->isConnected());
  ASSERT_TRUE(recorder->waitFor(2));
  EXPECT_EQ(recorder->events().back(), "disconnected");
}

TEST_F(AdapterTest, SwitchingTheNetworkTypeBetweenExchangesChangesTheTransport) {
  TcpPeer tcp("127.0.0.2");
  tcp.script({TcpPeerStep::read(20), TcpPeerStep::send(countingBytes(16)), TcpPeerStep::silence()});
  ScriptedHttpPeer http("127.0.0.3");
  http.script({HttpPeerReply::answer(200, countingBytes(16))});

  exchange("127.0.0.2", tcp.port());
  ASSERT_TRUE(recorder->waitFor(2));
  adapter->disconnect();
  ASSERT_TRUE(recorder->waitFor(3));

  useHttp(http.port());  // switches the list to HTTP
  exchange("127.0.0.3", 443);
  ASSERT_TRUE(recorder->waitFor(5));
  EXPECT_EQ(recorder->events(),
            (std::vector<std::string>{"connected 127.0.0.2:" + std::to_string(tcp.port()), "read 1 16", "disconnected",
                                      "connected 127.0.0.3:" + std::to_string(http.port()), "read 1 16"}));
  EXPECT_EQ(tcp.connectionCount(), 1u);
  EXPECT_EQ(http.requests().size(), 1u);
}

}  // namespace
