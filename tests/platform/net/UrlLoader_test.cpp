/*
 * Drives the loader, both blocking and asynchronous, against an HTTP peer, local files and a host
 * name whose lookup hangs. A test registers replies by path, loads them through the fixture's
 * request helper, then checks the result or the peer's record of what it was asked. Loads use the
 * process-wide cache and cookie storage, so the fixture resets both around each test. Asynchronous
 * results arrive on the main queue, which the test itself has to run while it waits.
 */
#include "platform/net/UrlLoader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/net/HttpCookieStorage.h"
#include "platform/net/UrlCache.h"
#include "tests/peers/HttpPeer.h"
#include "tests/peers/SlowLookup.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;
using kuile::test::HttpPeer;
using kuile::test::HttpReply;

// The members are built before SetUp and destroyed after TearDown, so the shared cache is
// installed once the temporary home exists and let go while it is still there.
class UrlLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UrlCache::setShared(std::make_shared<UrlCache>(1 << 20, 1 << 22, "loader-cache"));
    HttpCookieStorage::shared().deleteAllCookies();
    // The policy is process-wide too, so it is set here rather than relying on what an earlier
    // test left; the cookie test needs the peer's cookie accepted.
    HttpCookieStorage::shared().setCookieAcceptPolicy(HttpCookieAcceptPolicy::Always);
  }
  void TearDown() override {
    UrlCache::setShared(nullptr);
    HttpCookieStorage::shared().deleteAllCookies();
    MainQueue::resetForTesting();
  }
  UrlRequest request(const std::string& path, UrlCachePolicy policy = UrlCachePolicy::UseProtocolCachePolicy,
                     double timeout = 5) {
    return UrlRequest(*Url::parse(peer.url(path)), policy, timeout);
  }

  kuile::test::TempHome home;
  HttpPeer peer;
};

TEST_F(UrlLoaderTest, LoadsOverHttpWithStatusHeadersAndType) {
  // The one header is split in two: the type without its parameters, and the charset in lower case
  // as the encoding name.
  HttpReply reply = HttpReply::ok("<p>hi</p>", "text/html; charset=UTF-8");
  reply.headers.emplace_back("X-Test", "yes");
  peer.serve("/page", reply);
  peer.serve("/missing", HttpReply::withStatus(404, "no"));

  const auto r = UrlLoader::sendSynchronousRequest(request("/page"));
  ASSERT_FALSE(r.error) << r.error->localizedDescription;
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(r.response->mimeType, "text/html");
  EXPECT_EQ(r.response->textEncodingName, "utf-8");
  EXPECT_EQ(findHeader(r.response->headers, "x-test"), "yes");
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "<p>hi</p>");

  // An error status is an answer, not a failed load.
  const auto missing = UrlLoader::sendSynchronousRequest(request("/missing"));
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.response->statusCode, 404);
}

TEST_F(UrlLoaderTest, FailuresCarryTheirCode) {
  peer.serve("/drop", HttpReply::dropped());
  // Never answered within the test (the peer cuts the wait short when it goes): the time-out is the
  // only way the load can end, however long the machine keeps the client from running.
  HttpReply slow = HttpReply::ok("late");
  slow.delay = std::chrono::minutes(10);
  peer.serve("/slow", slow);

  EXPECT_EQ(UrlLoader::sendSynchronousRequest(request("/drop")).error->code, UrlError::NetworkConnectionLost);
  EXPECT_EQ(
      UrlLoader::sendSynchronousRequest(request("/slow", UrlCachePolicy::UseProtocolCachePolicy, 0.3)).error->code,
      UrlError::TimedOut);
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // instead of running into the time-out.
  UrlRequest closed(*Url::parse("http://127.0.0.1:1/"));
  EXPECT_EQ(UrlLoader::sendSynchronousRequest(closed).error->code, UrlError::CannotConnectToHost);
  // A default request has no usable URL, while the ftp one parses but has a scheme the loader does
  // not handle, so the two give different codes.
  EXPECT_EQ(UrlLoader::sendSynchronousRequest(UrlRequest()).error->code, UrlError::BadUrl);
  EXPECT_EQ(UrlLoader::sendSynchronousRequest(UrlRequest(*Url::parse("ftp://h/x"))).error->code,
            UrlError::UnsupportedUrl);
}

TEST_F(UrlLoaderTest, LoadsFiles) {
  const auto path = home.root() / "page.html";
  std::ofstream(path) << "<html/>";
  auto r = UrlLoader::sendSynchronousRequest(UrlRequest(Url::fileUrl(path)));
  ASSERT_FALSE(r.error);
  // No server states a type here, so it has to be worked out from the file itself.
  EXPECT_EQ(r.response->mimeType, "text/html");
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "<html/>");
  EXPECT_EQ(UrlLoader::sendSynchronousRequest(UrlRequest(Url::fileUrl(home.root() / "none.html"))).error->code,
            UrlError::FileDoesNotExist);
  // One the system cannot reach says why.
  const auto loop = home.root() / "loop.html";
  // A link to itself is present in the folder but can't be resolved: opening it fails with ELOOP.
  // That must not be reported as a missing file, and the message carries the system's own text for
  // the error.
  std::filesystem::create_symlink(loop, loop);
  const auto unreachable = UrlLoader::sendSynchronousRequest(UrlRequest(Url::fileUrl(loop)));
  ASSERT_TRUE(unreachable.error);
  EXPECT_EQ(unreachable.error->code, UrlError::NoPermissionsToReadFile);
  EXPECT_EQ(unreachable.error->localizedDescription, "The file could not be read: Too many levels of symbolic links.");
}

TEST_F(UrlLoaderTest, AsynchronousLoadsReportOnTheMainQueueUnlessCancelled) {
  peer.serve("/a", HttpReply::ok("A"));
  std::optional<UrlLoadResult> got;
  bool onMain = false;
  // The callback writes to locals by reference, so the test has to wait for it before going on.
  // The wait ends as soon as the result is in; 60 seconds is only the upper bound.
  UrlLoader::load(request("/a"), [&](UrlLoadResult r) {
    onMain = DispatchQueue::main()->isCurrent();
    got = std::move(r);
  });
  ASSERT_TRUE(MainQueue::runUntil([&] { return got.has_value(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "A");

  HttpReply slow = HttpReply::ok("B");
  slow.delay = std::chrono::milliseconds(300);
  peer.serve("/b", slow);
  bool called = false;
  auto connection = UrlLoader::load(request("/b"), [&](UrlLoadResult) { called = true; });
  // The peer holds the reply for 300 ms, so the cancel comes while the load is still under way.
  connection->cancel();
  // A condition that is never true keeps the queue running for the full 600 ms, twice the reply's
  // delay, so a callback that slipped past the cancel would have time to show up.
  MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_FALSE(called);
}

TEST_F(UrlLoaderTest, CachePolicyDecidesWhetherTheNetworkIsAsked) {
  peer.serve("/c", HttpReply::ok("cached"));
  ASSERT_FALSE(UrlLoader::sendSynchronousRequest(request("/c")).error);
  // The peer's count is the real evidence in this test: it rises only when a load reaches the
  // network, whatever the result says of itself.
  EXPECT_EQ(peer.requestCount("/c"), 1u);

  // No freshness given: the protocol policy asks again; "else load" takes the stored copy.
  UrlLoader::sendSynchronousRequest(request("/c"));
  EXPECT_EQ(peer.requestCount("/c"), 2u);
  auto fromCache = UrlLoader::sendSynchronousRequest(request("/c", UrlCachePolicy::ReturnCacheDataElseLoad));
  EXPECT_TRUE(fromCache.fromCache);
  EXPECT_EQ(std::string(fromCache.data.begin(), fromCache.data.end()), "cached");
  EXPECT_EQ(peer.requestCount("/c"), 2u);

  HttpReply fresh = HttpReply::ok("fresh");
  // With ten minutes of freshness the second load under the same protocol policy is answered from
  // the cache, and the count stays at 1.
  fresh.headers.emplace_back("Cache-Control", "max-age=600");
  peer.serve("/f", fresh);
  UrlLoader::sendSynchronousRequest(request("/f"));
  EXPECT_TRUE(UrlLoader::sendSynchronousRequest(request("/f")).fromCache);
  EXPECT_EQ(peer.requestCount("/f"), 1u);

  HttpReply noStore = HttpReply::ok("secret");
  noStore.headers.emplace_back("Cache-Control", "no-store");
  peer.serve("/n", noStore);
  UrlLoader::sendSynchronousRequest(request("/n"));
  // This policy may not go to the network, so the failure shows that the no-store reply was not
  // kept by the load before.
  EXPECT_EQ(UrlLoader::sendSynchronousRequest(request("/n", UrlCachePolicy::ReturnCacheDataDontLoad)).error->code,
            UrlError::ResourceUnavailable);
}

TEST_F(UrlLoaderTest, CookiesGoBackToTheServer) {
  HttpReply set = HttpReply::ok("x");
  set.headers.emplace_back("Set-Cookie", "sid=abc; Path=/");
  peer.serve("/login", set);
  peer.serve("/next", HttpReply::ok("y"));
  UrlLoader::sendSynchronousRequest(request("/login"));
  UrlLoader::sendSynchronousRequest(request("/next"));
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The loads block, so the order is certain: index 0 is /login and index 1 is /next. Only the
  // name and value go back, without the Path attribute. The count check gives an empty string for
  // a missing header, where at() would throw.
  EXPECT_EQ(seen[1].headers.count("cookie") ? seen[1].headers.at("cookie") : "", "sid=abc");

  UrlRequest without = request("/next");
  without.httpShouldHandleCookies = false;
  UrlLoader::sendSynchronousRequest(without);
  EXPECT_EQ(peer.requests().back().headers.count("cookie"), 0u);
}

// Nothing waits for a lookup that hangs (with the slow-lookup library, tests/peers/SlowLookup.h, for
// minutes): a load cancelled meanwhile ends at once, and one whose time-out falls due fails with it
// then.
TEST_F(UrlLoaderTest, NothingWaitsForAHungLookup) {
  // Without the slow-lookup library the test returns here and counts as passed.
  if (!kuile::test::runsWithSlowLookups()) return;
  const Url hung = *Url::parse("http://pictures.lookup-hangs.invalid/p.png");
  auto connection = std::make_shared<UrlConnection>();
  auto result = std::make_shared<std::promise<UrlLoadResult>>();
  auto cancelled = result->get_future();
  // The thread is detached and may outlast the test if an assertion leaves early, so it shares
  // ownership of the connection and the promise and touches no locals. Its limit of 600 is far
  // beyond the 30 second wait below, so a time-out can't be mistaken for the cancel.
  std::thread([hung, connection, result] {
    result->set_value(UrlLoader::sendSynchronousRequest(
        UrlRequest(hung, UrlCachePolicy::ReloadIgnoringLocalCacheData, 600), connection.get()));
  }).detach();
  // Cancelling before the lookup has begun would test only an early exit, so wait until it is
  // really hanging.
  ASSERT_TRUE(kuile::test::waitForLookupsBegun(1));
  connection->cancel();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const UrlLoadResult gone = cancelled.get();
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->code, UrlError::Cancelled);

  std::optional<UrlLoadResult> timedOut;
  // The lookup hangs for minutes, so a result within 30 seconds shows that the limit of 1 is
  // enforced during the lookup as well.
  UrlLoader::load(UrlRequest(hung, UrlCachePolicy::ReloadIgnoringLocalCacheData, 1),
                  [&](UrlLoadResult r) { timedOut = std::move(r); });
  ASSERT_TRUE(MainQueue::runUntil([&] { return timedOut.has_value(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(timedOut->error);
  EXPECT_EQ(timedOut->error->code, UrlError::TimedOut);
}

}  // namespace
