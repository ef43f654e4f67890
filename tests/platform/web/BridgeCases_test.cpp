// The shared bridge table against the headless engine: the test plays the page.

#include <gtest/gtest.h>

#include <map>

#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/Reachability.h"
#include "platform/web/HeadlessWebView.h"
#include "platform/web/WebContainerViewController.h"
#include "tests/peers/WebFolder.h"
#include "tests/platform/web/BridgeCases.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;
using kuile::test::BridgeEchoPlugin;

TEST(HeadlessBridge, PassesTheSharedTableOfBridgeCases) {
  kuile::test::TempHome home;
  kuile::test::WebFolder web{kuile::test::WebFolder::DefaultConfig() + BridgeEchoPlugin::kConfig};
  PluginRegistry::registerClass(BridgeEchoPlugin::kClass, [] { return std::make_shared<BridgeEchoPlugin>(); });
  Reachability::setOverrideForTesting(ReachabilityOverride::online());
  {
    auto controller = std::make_shared<WebContainerViewController>();
    controller->view();
    auto* view = static_cast<HeadlessWebView*>(controller->webView().get());
    ASSERT_TRUE(MainQueue::runUntil([&] { return !view->isLoading(); }, 10s));

    const auto cases = kuile::test::bridgeCases();
    std::map<std::string, std::size_t> caseOf;  // callback id -> case
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      if (c.raw) {
        view->pageMessage(*c.raw);
      } else {
        const std::string id = c.service + std::to_string(i);
        caseOf[id] = i;
        // As the bridge script writes it, with the arguments' text as it stands.
        view->pageMessage("[" + Json(id).dump() + "," + Json(c.service).dump() + "," + Json(c.action).dump() + "," +
                          c.arguments + "]");
      }
    }
    view->pageCall("end", "Echo", "echo", {Json("end")});
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
          const auto r = view->results();
          return !r.empty() && r.back().callbackId == "end";
        },
        10s));

    // The page's callbacks as the bridge script calls them: OK to success, ERROR to failure,
    // nothing for NO_RESULT, and none after a result that does not keep the callback.
    std::vector<std::vector<std::string>> got(cases.size());
    std::map<std::string, bool> closed;
    for (const auto& r : view->results()) {
      auto it = caseOf.find(r.callbackId);
      if (it == caseOf.end() || closed[r.callbackId]) continue;
      if (!r.keepCallback) closed[r.callbackId] = true;
      if (r.status == "OK" || r.status == "ERROR") {
        got[it->second].push_back(kuile::test::bridgeAnswer(r.status, r.message ? r.message->dump() : "null"));
      }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> want;
      for (const auto& e : cases[i].expected) {
        const auto space = e.find(' ');
        want.push_back(kuile::test::bridgeAnswer(e.substr(0, space), e.substr(space + 1)));
      }
      EXPECT_EQ(got[i], want) << cases[i].name;
    }
  }
  PluginRegistry::unregisterClass(BridgeEchoPlugin::kClass);
  Reachability::setOverrideForTesting(std::nullopt);
  Application::resetForTesting();
  MainQueue::resetForTesting();
}

}  // namespace
