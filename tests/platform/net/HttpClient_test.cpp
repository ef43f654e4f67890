#include "platform/net/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log/SystemLog.h"
#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/peers/SlowLookup.h"
#include "tests/support/Bounded.h"

namespace {

using kuile::test::HttpPeerReply;
using kuile::test::ScriptedHttpPeer;
using platform::HttpClient;
using platform::HttpClientEvents;
using platform::HttpClientRequest;
using namespace std::chrono_literals;

std::vector<uint8_t> bytes(std::size_t n) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<uint8_t> data;
  bool ended = false;

  HttpClientEvents events_(std::function<void()> onHead = nullptr) {
    HttpClientEvents e;
    e.didReceiveResponse = [this, onHead](const platform::UrlResponse& r) {
      add("head " + std::to_string(r.statusCode));
      if (onHead) onHead();
    };
    e.didReceiveData = [this](std::vector<uint8_t> d) {
      std::lock_guard lock(m);
      if (events.empty() || events.back() != "data") events.push_back("data");
      data.insert(data.end(), d.begin(), d.end());
    };
    e.didFinishLoading = [this] { add("finished", true); };
    e.didFailWithError = [this](const platform::UrlError& err) { add("failed " + std::to_string(err.code), true); };
    return e;
  }
  // Notifies under the lock: the waiting test may destroy this object as soon as it sees the end.
  void add(std::string s, bool end = false) {
    std::lock_guard lock(m);
    events.push_back(std::move(s));
    ended = ended || end;
    cv.notify_all();
  }
  bool waitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return ended; });
  }
};

// The two ways an exchange runs: on a transfer thread, or on the event queue's own thread.
enum class Runner { Threads, Queue };

class HttpClientTest : public ::testing::TestWithParam<Runner> {
 protected:
  std::shared_ptr<platform::HttpConnection> start(HttpClientRequest request, HttpClientEvents events,
                                                  const std::shared_ptr<platform::DispatchQueue>& queue) {
    if (GetParam() == Runner::Threads) return HttpClient::start(std::move(request), std::move(events), queue);
    if (!client_ || client_->queue() != queue) client_ = std::make_unique<platform::HttpQueueClient>(queue);
    return client_->start(std::move(request), std::move(events));
  }

  std::unique_ptr<platform::HttpQueueClient> client_;
};

INSTANTIATE_TEST_SUITE_P(Runners, HttpClientTest, ::testing::Values(Runner::Threads, Runner::Queue),
                         [](const auto& info) { return info.param == Runner::Threads ? "Threads" : "Queue"; });

HttpClientRequest post(const ScriptedHttpPeer& peer, std::vector<uint8_t> body) {
  HttpClientRequest r;
  r.url = "http://" + peer.address() + ":" + std::to_string(peer.port()) + "/p";
  r.body = std::move(body);
  r.timeoutSeconds = 10;
  return r;
}

TEST_P(HttpClientTest, EventsComeInOrderOnTheChosenQueue) {
  ScriptedHttpPeer peer;
  peer.script({HttpPeerReply::answer(200, bytes(200000))});
  auto queue = platform::DispatchQueue::create("http events");
  Seen seen;
  start(post(peer, bytes(3000)), seen.events_(), queue);
  ASSERT_TRUE(seen.waitEnd());
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 200", "data", "finished"}));
  EXPECT_EQ(seen.data, bytes(200000));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].body, bytes(3000));
  EXPECT_EQ(peer.requests()[0].headers.count("expect"), 0u);
}

// The head cancels the exchange from its event: nothing of it comes after, though the body was on its
// way. The head comes late, as on a loaded machine: the test waits for the work, not for a time, for
// the client to let go of the exchange's events (no event of it can start after that), and only then
// looks.
TEST_P(HttpClientTest, NoEventAfterCancelReturnsOnTheEventQueue) {
  ScriptedHttpPeer peer;
  peer.script({HttpPeerReply::answer(200, bytes(200000)).after(400ms)});
  auto queue = platform::DispatchQueue::create("http events");
  Seen seen;
  std::shared_ptr<platform::HttpConnection> connection;
  std::mutex m;
  std::unique_lock hold(m);  // the head waits until the connection is known
  auto events = seen.events_([&] {
    std::lock_guard lock(m);
    connection->cancel();
    connection.reset();  // the test's own hold on the exchange (the queue client's keeps its events)
  });
  // Set once the last copy of the events is gone: the client holds them until it is done with the
  // exchange.
  struct Released {
    std::promise<void> done;
    ~Released() { done.set_value(); }
  };
  auto released = std::make_shared<Released>();
  auto allReleased = released->done.get_future();
  events.didFinishLoading = [finished = std::move(events.didFinishLoading), released = std::move(released)] {
    finished();
  };
  connection = start(post(peer, bytes(10)), std::move(events), queue);
  hold.unlock();
  ASSERT_EQ(allReleased.wait_for(10s), std::future_status::ready);
  std::lock_guard lock(seen.m);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 200"}));
}

// An event that throws fails as an item of its queue fails (platform/dispatch/Dispatch.h, rule 6):
// logged, and the client goes on. The rest of its exchange is delivered, whether it waited on the
// queue together with the event that threw or came after it (read once the socket was watched
// again), and the next exchange reports.
TEST_P(HttpClientTest, AnEventThatThrowsIsLoggedAndTheClientGoesOn) {
  struct Case {
    const char* name;
    bool bodyLater;  // the peer sends the body only once the head's event has run
  };
  for (const Case& c : {Case{"the body with the head", false}, Case{"the body after the head's event", true}}) {
    SCOPED_TRACE(c.name);
    kuile::test::Gate headHeard;  // before the peer, which waits at it
    ScriptedHttpPeer peer;
    auto reply = HttpPeerReply::answer(200, bytes(40));
    if (c.bodyLater) {
      // A second later: what libcurl itself still has to do for the exchange by then is done, so
      // only the socket's watch can bring the body in.
      reply = std::move(reply).withBodyAfter([&] {
        if (!headHeard.wait()) return false;
        std::this_thread::sleep_for(1s);
        return true;
      });
    }
    peer.script({std::move(reply), HttpPeerReply::answer(200, bytes(30))});
    auto queue = platform::DispatchQueue::create("http events");
    platform::SystemLogCapture log;
    kuile::test::Gate delivered;
    if (!c.bodyLater && GetParam() == Runner::Threads) {
      // The queue is held until the transfer thread is done with the exchange, so that its three
      // events wait there together, to be handed on in one turn.
      queue->async([&] { EXPECT_TRUE(delivered.wait()); });
    }
    Seen first;
    auto request = post(peer, bytes(8));
    request.timeoutSeconds = 60;  // the exchange's own timer never brings the body in within the test's wait
    auto connection = start(std::move(request), first.events_([&] {
      headHeard.open();
      throw std::runtime_error("the head is refused");
    }),
                            queue);
    if (!c.bodyLater && GetParam() == Runner::Threads) {
      // Done with it, the transfer thread lets go of the exchange: then only the test and the one
      // delivery waiting on the queue hold it.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (connection.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(connection.use_count(), 2);
      delivered.open();
    }
    ASSERT_TRUE(first.waitEnd());
    EXPECT_EQ(first.events, (std::vector<std::string>{"head 200", "data", "finished"}));
    EXPECT_EQ(first.data, bytes(40));
    queue->sync([] {});
    EXPECT_NE(log.text().find("dispatch: work on queue 'http events' threw: the head is refused"), std::string::npos)
        << log.text();

    Seen second;
    start(post(peer, bytes(9)), second.events_(), queue);
    ASSERT_TRUE(second.waitEnd());
    EXPECT_EQ(second.events, (std::vector<std::string>{"head 200", "data", "finished"}));
    EXPECT_EQ(second.data, bytes(30));
    client_.reset();
  }
}

// A server whose name is being looked up, as a lookup that hangs (with the slow-lookup library,
// tests/peers/SlowLookup.h, for minutes).
HttpClientRequest toHungLookup(double timeoutSeconds) {
  HttpClientRequest r;
  r.url = "http://collector.lookup-hangs.invalid:8080/p";
  r.body = bytes(10);
  r.timeoutSeconds = timeoutSeconds;
  return r;
}

// Nothing waits for a lookup that hangs: an exchange cancelled meanwhile is let go at once (its
// events released, its client free to go), and one whose time-out falls due fails with it then.
TEST_P(HttpClientTest, NothingWaitsForAHungLookup) {
  if (!kuile::test::runsWithSlowLookups()) return;
  auto queue = platform::DispatchQueue::create("http events");
  {
    struct Released {
      std::promise<void> done;
      ~Released() { done.set_value(); }
    };
    auto released = std::make_shared<Released>();
    auto allReleased = released->done.get_future();
    HttpClientEvents events;
    events.didFailWithError = [released = std::move(released)](const platform::UrlError&) {};
    auto connection = start(toHungLookup(600), std::move(events), queue);
    ASSERT_TRUE(kuile::test::waitForLookupsBegun(1));
    connection->cancel();
    connection.reset();  // the test's own hold (the queue client's connection is part of the exchange)
    // The queue client lets go of a cancelled exchange at its next exchange, or when it goes.
    ASSERT_TRUE(kuile::test::goesWithin(std::shared_ptr<platform::HttpQueueClient>(std::move(client_)), 30s));
    ASSERT_EQ(allReleased.wait_for(30s), std::future_status::ready);
  }
  Seen seen;
  start(toHungLookup(1), seen.events_(), queue);
  ASSERT_TRUE(seen.waitEnd(30s));
  {
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"failed " + std::to_string(platform::UrlError::TimedOut)}));
  }
  ASSERT_TRUE(kuile::test::goesWithin(std::shared_ptr<platform::HttpQueueClient>(std::move(client_)), 30s));
}

// A server that keeps its connections serves an exchange that asks for reuse on the connection of
// the one before; one that does not ask gets a connection of its own.
TEST_P(HttpClientTest, ReuseAsksForTheKeptConnection) {
  for (const bool reuse : {true, false}) {
    ScriptedHttpPeer peer;
    peer.keepConnections();
    peer.script({HttpPeerReply::answer(200, bytes(50))});
    auto queue = platform::DispatchQueue::create("http events");
    for (int i = 0; i < 3; ++i) {
      Seen seen;
      auto request = post(peer, bytes(20 + i));
      request.reuseConnection = reuse;
      start(std::move(request), seen.events_(), queue);
      ASSERT_TRUE(seen.waitEnd());
      EXPECT_EQ(seen.events, (std::vector<std::string>{"head 200", "data", "finished"}));
      EXPECT_EQ(seen.data, bytes(50));
    }
    EXPECT_EQ(peer.connectionCount(), reuse ? 1u : 3u) << (reuse ? "reused" : "fresh");
    ASSERT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(peer.requests()[2].body, bytes(22));
  }
}

// Failures reach the caller as errors in both runners: a refused connect, a cut answer, a body over
// the cap, a scheme we do not speak.
TEST_P(HttpClientTest, FailuresEndWithTheirError) {
  ScriptedHttpPeer peer;
  auto queue = platform::DispatchQueue::create("http events");
  struct Case {
    HttpPeerReply reply;
    std::size_t cap;
    bool badScheme;
    int code;
  };
  const Case cases[] = {
      {HttpPeerReply::close(), 1000, false, platform::UrlError::NetworkConnectionLost},
      {HttpPeerReply::answer(200, bytes(1000)), 100, false, platform::UrlError::DataLengthExceedsMaximum},
      {HttpPeerReply::answer(200), 100, true, platform::UrlError::UnsupportedUrl},
  };
  for (const auto& c : cases) {
    peer.script({c.reply});
    Seen seen;
    auto request = post(peer, bytes(8));
    request.maxBodyBytes = c.cap;
    if (c.badScheme) request.url = "ftp://127.0.0.1/x";
    start(std::move(request), seen.events_(), queue);
    ASSERT_TRUE(seen.waitEnd());
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.events.back(), "failed " + std::to_string(c.code));
  }
}

// An exchange started from an event on the queue (the next packet sent from the reply to the one
// before) runs in turn, on the kept connection; an exchange started on the queue never reports from
// inside the call that starts it.
TEST(HttpQueueClientTest, ExchangesChainFromEventsOnTheQueue) {
  ScriptedHttpPeer peer;
  peer.keepConnections();
  peer.script({HttpPeerReply::answer(200, bytes(40))});
  auto queue = platform::DispatchQueue::create("http events");
  platform::HttpQueueClient client(queue);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool insideStart = false, done = false;
  std::function<void(int)> next = [&](int left) {
    HttpClientEvents e;
    e.didReceiveResponse = [&](const platform::UrlResponse& r) {
      EXPECT_TRUE(queue->isCurrent());
      EXPECT_FALSE(insideStart);
      seen.push_back("head " + std::to_string(r.statusCode));
    };
    e.didReceiveData = [&](std::vector<uint8_t> d) { seen.push_back("data " + std::to_string(d.size())); };
    e.didFinishLoading = [&, left] {
      seen.push_back("finished");
      if (left > 1) {
        next(left - 1);
        return;
      }
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    };
    e.didFailWithError = [&](const platform::UrlError& err) {
      seen.push_back("failed " + std::to_string(err.code));
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    };
    auto request = post(peer, bytes(10 + left));
    request.reuseConnection = true;
    insideStart = true;
    client.start(std::move(request), std::move(e));
    insideStart = false;
  };
  queue->async([&] { next(3); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
  }
  queue->sync([] {});
  const std::vector<std::string> one = {"head 200", "data 40", "finished"};
  std::vector<std::string> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
  EXPECT_EQ(seen, three);
  EXPECT_EQ(peer.connectionCount(), 1u);
  ASSERT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(peer.requests()[2].body, bytes(11));
}

// An exchange started inside a caller's sync that ends at once (here refused before anything is
// sent) reports as an item of the client's queue once that sync is over, and its event may sync
// back onto the queue the caller runs on.
TEST(HttpQueueClientTest, AnExchangeEndedInsideASyncReportsAfterItAndMaySyncBackOntoTheCaller) {
  auto caller = platform::DispatchQueue::create("caller");
  auto queue = platform::DispatchQueue::create("http events");
  platform::HttpQueueClient client(queue);
  std::vector<std::string> order;
  bool onQueue = false;
  auto back = platform::SyncResult::Refused;
  std::promise<void> reported;
  HttpClientEvents e;
  e.didFailWithError = [&](const platform::UrlError& err) {
    onQueue = queue->isCurrent();
    back = caller->sync([&] { order.push_back("back on the caller"); });
    order.push_back("failed " + std::to_string(err.code));
    reported.set_value();
  };
  HttpClientRequest request;
  request.url = "ftp://127.0.0.1/x";
  caller->async([&] {
    EXPECT_EQ(queue->sync([&] {
      client.start(request, e);
      order.push_back("started");
    }),
              platform::SyncResult::Ok);
    order.push_back("sync over");
  });
  ASSERT_EQ(reported.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(back, platform::SyncResult::Ok);
  EXPECT_EQ(order, (std::vector<std::string>{"started", "sync over", "back on the caller",
                                             "failed " + std::to_string(platform::UrlError::UnsupportedUrl)}));
}

// One client's handles keep their options from one exchange to the next: each exchange still sends
// exactly its own method, address, headers and body, and its head names its own address.
TEST(HttpQueueClientTest, EachExchangeSendsItsOwnRequestOnAKeptHandle) {
  ScriptedHttpPeer peer;
  peer.keepConnections();
  peer.script({HttpPeerReply::answer(200, bytes(30))});
  auto queue = platform::DispatchQueue::create("http events");
  platform::HttpQueueClient client(queue);
  struct Case {
    std::string method, path;
    platform::HttpHeaders headers;
    std::size_t body;
    double timeout;
  };
  const Case cases[] = {
      {"POST", "/p", {{"X-One", "1"}}, 12, 10},
      {"POST", "/p", {{"X-One", "1"}}, 13, 10},  // the same but the body
      {"POST", "/p", {}, 14, 10},                // a header dropped
      {"GET", "/q", {}, 0, 10},                  // another method and address
      {"PUT", "/q", {{"X-Two", "2"}}, 15, 10},
      {"POST", "/p", {}, 16, 5},  // another time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto request = post(peer, bytes(c.body));
    request.url = "http://" + peer.address() + ":" + std::to_string(peer.port()) + c.path;
    request.method = c.method;
    request.headers = c.headers;
    request.timeoutSeconds = c.timeout;
    request.reuseConnection = true;
    Seen seen;
    std::string named;
    auto events = seen.events_();
    auto head = std::move(events.didReceiveResponse);
    events.didReceiveResponse = [&, head](const platform::UrlResponse& r) {
      named = r.url.absoluteString();
      head(r);
    };
    client.start(std::move(request), std::move(events));
    ASSERT_TRUE(seen.waitEnd());
    queue->sync([] {});
    EXPECT_EQ(seen.events, (std::vector<std::string>{"head 200", "data", "finished"}));
    EXPECT_EQ(named, "http://" + peer.address() + ":" + std::to_string(peer.port()) + c.path);
    const auto sent = peer.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.body, bytes(c.body));
    EXPECT_EQ(sent.headers.count("x-one"), c.headers.size() == 1 && c.headers[0].first == "X-One" ? 1u : 0u);
    EXPECT_EQ(sent.headers.count("x-two"), c.headers.size() == 1 && c.headers[0].first == "X-Two" ? 1u : 0u);
  }
  EXPECT_EQ(peer.connectionCount(), 1u);
}

// A client that goes while its exchange waits for an answer reports nothing more.
TEST(HttpQueueClientTest, NoEventAfterTheClientGoes) {
  ScriptedHttpPeer peer;
  peer.script({HttpPeerReply::silence()});
  auto queue = platform::DispatchQueue::create("http events");
  Seen seen;
  auto client = std::make_unique<platform::HttpQueueClient>(queue);
  client->start(post(peer, bytes(5)), seen.events_());
  ASSERT_TRUE(peer.waitForRequests(1, 10s));
  client.reset();
  queue->sync([] {});
  queue->sync([] {});
  std::lock_guard lock(seen.m);
  EXPECT_TRUE(seen.events.empty());
}

TEST(HttpClientSyncTest, SynchronousPostGivesStatusBodyOrError) {
  ScriptedHttpPeer peer;
  peer.script({HttpPeerReply::answer(404, bytes(5)), HttpPeerReply::close()});
  auto r = HttpClient::sendSynchronous(post(peer, bytes(4)));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 404);
  EXPECT_EQ(r.data, bytes(5));
  EXPECT_FALSE(r.error);
  r = HttpClient::sendSynchronous(post(peer, bytes(4)));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, platform::UrlError::NetworkConnectionLost);

  auto big = post(peer, {});
  big.maxBodyBytes = 100;
  peer.script({HttpPeerReply::answer(200, bytes(1000))});
  r = HttpClient::sendSynchronous(big);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, platform::UrlError::DataLengthExceedsMaximum);
}

// A synchronous exchange its caller gives up while the server stays silent ends as cancelled, long
// before its own time-out.
TEST(HttpClientSyncTest, GivenUpWhileTheServerIsSilentEndsCancelled) {
  ScriptedHttpPeer peer;
  peer.script({HttpPeerReply::silence()});
  auto request = post(peer, bytes(4));
  request.timeoutSeconds = 600;
  std::atomic<bool> givenUp{false};
  auto exchange = std::async(std::launch::async,
                             [&] { return HttpClient::sendSynchronous(request, [&] { return givenUp.load(); }); });
  ASSERT_TRUE(peer.waitForRequests(1, 10s));
  givenUp = true;
  ASSERT_EQ(exchange.wait_for(60s), std::future_status::ready);
  const auto r = exchange.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, platform::UrlError::Cancelled);
}

// A synchronous exchange its caller gives up while the server's name is being looked up ends as
// cancelled at once: the lookup, hung for minutes, is left to itself.
TEST(HttpClientSyncTest, GivenUpDuringAHungLookupEndsCancelledAtOnce) {
  if (!kuile::test::runsWithSlowLookups()) return;
  auto givenUp = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::promise<platform::HttpClientResult>>();
  auto exchange = result->get_future();
  std::thread([givenUp, result] {
    result->set_value(HttpClient::sendSynchronous(toHungLookup(600), [givenUp] { return givenUp->load(); }));
  }).detach();
  ASSERT_TRUE(kuile::test::waitForLookupsBegun(1));
  *givenUp = true;
  ASSERT_EQ(exchange.wait_for(30s), std::future_status::ready);
  const auto r = exchange.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, platform::UrlError::Cancelled);
}

}  // namespace
