#include "platform/net/HttpClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/peers/ScriptedHttpPeer.h"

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
  void add(std::string s, bool end = false) {
    {
      std::lock_guard lock(m);
      events.push_back(std::move(s));
      ended = ended || end;
    }
    cv.notify_all();
  }
  bool waitEnd() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return ended; });
  }
};

HttpClientRequest post(const ScriptedHttpPeer& peer, std::vector<uint8_t> body) {
  HttpClientRequest r;
  r.url = "http://" + peer.address() + ":" + std::to_string(peer.port()) + "/p";
  r.body = std::move(body);
  r.timeoutSeconds = 10;
  return r;
}

TEST(HttpClientTest, EventsComeInOrderOnTheChosenQueue) {
  ScriptedHttpPeer peer;
  peer.script({HttpPeerReply::answer(200, bytes(200000))});
  auto queue = platform::DispatchQueue::create("http events");
  Seen seen;
  HttpClient::start(post(peer, bytes(3000)), seen.events_(), queue);
  ASSERT_TRUE(seen.waitEnd());
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 200", "data", "finished"}));
  EXPECT_EQ(seen.data, bytes(200000));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].body, bytes(3000));
  EXPECT_EQ(peer.requests()[0].headers.count("expect"), 0u);
}

TEST(HttpClientTest, NoEventAfterCancelReturnsOnTheEventQueue) {
  ScriptedHttpPeer peer;
  peer.script({HttpPeerReply::answer(200, bytes(200000))});
  auto queue = platform::DispatchQueue::create("http events");
  Seen seen;
  std::shared_ptr<platform::HttpConnection> connection;
  std::mutex m;
  std::unique_lock hold(m);  // the head waits until the connection is known
  connection = HttpClient::start(post(peer, bytes(10)), seen.events_([&] {
                                   std::lock_guard lock(m);
                                   connection->cancel();
                                 }),
                                 queue);
  hold.unlock();
  std::this_thread::sleep_for(300ms);
  queue->sync([] {});
  std::lock_guard lock(seen.m);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 200"}));
}

// A server that keeps its connections serves an exchange that asks for reuse on the connection of
// the one before; one that does not ask gets a connection of its own.
TEST(HttpClientTest, ReuseAsksForTheKeptConnection) {
  for (const bool reuse : {true, false}) {
    ScriptedHttpPeer peer;
    peer.keepConnections();
    peer.script({HttpPeerReply::answer(200, bytes(50))});
    auto queue = platform::DispatchQueue::create("http events");
    for (int i = 0; i < 3; ++i) {
      Seen seen;
      auto request = post(peer, bytes(20 + i));
      request.reuseConnection = reuse;
      HttpClient::start(std::move(request), seen.events_(), queue);
      ASSERT_TRUE(seen.waitEnd());
      EXPECT_EQ(seen.events, (std::vector<std::string>{"head 200", "data", "finished"}));
      EXPECT_EQ(seen.data, bytes(50));
    }
    EXPECT_EQ(peer.connectionCount(), reuse ? 1u : 3u) << (reuse ? "reused" : "fresh");
    ASSERT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(peer.requests()[2].body, bytes(22));
  }
}

TEST(HttpClientTest, SynchronousPostGivesStatusBodyOrError) {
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

}  // namespace
