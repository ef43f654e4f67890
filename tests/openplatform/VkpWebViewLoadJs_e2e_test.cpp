// The local-storage loader against a loopback static host in the headless web view.
#include <gtest/gtest.h>

#include <chrono>

#include "openplatform/VkpWebViewLoadJs.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/web/HeadlessWebView.h"
#include "tests/peers/OpenPlatformPeer.h"

namespace openplatform {
namespace {

using kuile::test::HttpReply;
using kuile::test::OpenPlatformPeer;
using platform::MainQueue;
using namespace std::chrono_literals;

class LoadJsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::resetForTesting();
    peer.serve("/", HttpReply::ok("<html>static</html>"));
    VkpWebViewLoadJs::setStaticHost(peer.host().substr(std::string("http://").size()));
  }
  // The loader is one shared instance, so its view and the host override are dropped before the
  // queue is drained; otherwise they would reach the next test.
  void TearDown() override {
    VkpWebViewLoadJs::clear();
    VkpWebViewLoadJs::setStaticHost(std::nullopt);
    MainQueue::runUntilIdle();
    MainQueue::resetForTesting();
  }
  // Null both when the loader holds no view and when the view is of another class.
  std::shared_ptr<platform::HeadlessWebView> view() {
    return std::dynamic_pointer_cast<platform::HeadlessWebView>(VkpWebViewLoadJs::getInstance()->webView());
  }
  OpenPlatformPeer peer;
};

TEST_F(LoadJsE2E, LoadsTheRootPageAndStoresTheValueOnceItHasLoaded) {
  auto loader = VkpWebViewLoadJs::getInstance();
  // The open id and the value carry a quote, an apostrophe, a backslash and a newline, characters
  // that could break an unescaped script literal.
  loader->loadJS("app1", "open\"1", "v'al\\ue\n");
  auto v = view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->frame().size.width, 0);
  ASSERT_TRUE(MainQueue::runUntil([&] { return v->finishedLoads() == 1; }, 20s));
  EXPECT_EQ(peer.callCount("/"), 1u);
  ASSERT_EQ(v->evaluatedScripts().size(), 1u);
  // storageScript takes the open id before the app id, the reverse of loadJS.
  EXPECT_EQ(v->evaluatedScripts()[0],
            VkpWebViewLoadJs::storageScript(VkpWebViewLoadJs::staticHost(), "open\"1", "app1", "v'al\\ue\n"));
  EXPECT_FALSE(v->delegate());

  // A second call replaces the hidden view.
  loader->loadJS("app1", "o2", "k2");
  // v still owns the first view, so the new one cannot reuse its address and the pointers must
  // differ.
  EXPECT_NE(view(), v);
}

TEST_F(LoadJsE2E, MissingArgumentLoadsNothingAndOtherHostsRunNoScript) {
  auto loader = VkpWebViewLoadJs::getInstance();
  loader->loadJS("app", std::nullopt, "k");
  loader->loadJS(std::nullopt, "o", "k");
  loader->loadJS("app", "o", std::nullopt);
  EXPECT_FALSE(loader->webView());

  // The static host sends the view on to another host: the page shown there gets no script.
  OpenPlatformPeer other;
  other.serve("/", HttpReply::ok("<html>other</html>"));
  HttpReply moved = HttpReply::withStatus(302);
  moved.headers.push_back({"Location", other.url("/")});
  peer.serve("/", moved);
  loader->loadJS("app", "o", "k");
  auto v = view();
  // Counting failures too ends the wait as soon as the load is over either way; the next check
  // then tells which it was.
  ASSERT_TRUE(MainQueue::runUntil([&] { return v->finishedLoads() + v->failedLoads() == 1; }, 20s));
  EXPECT_EQ(v->finishedLoads(), 1u);
  EXPECT_EQ(other.callCount("/"), 1u);
  EXPECT_TRUE(v->evaluatedScripts().empty());
}

}  // namespace
}  // namespace openplatform
