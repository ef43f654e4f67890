/*
 * Compares the scripts that native code sends into a page as exact text for opened URLs, and by
 * writing and parsing back for plugin results and page events.
 */
#include "platform/web/BridgeScript.h"

#include <gtest/gtest.h>

namespace {
using namespace platform;

TEST(BridgeScript, OpenedUrlReachesThePageAsOneStringLiteral) {
  struct Case {
    std::string url, script;
  } cases[] = {
      {"myapp://x?a=1", R"(handleOpenURL("myapp://x?a=1");)"},
      {"myapp://x\");alert(1);//", R"(handleOpenURL("myapp://x\");alert(1);//");)"},
      {"a\\b", R"(handleOpenURL("a\\b");)"},
      {"a\nb\r", R"(handleOpenURL("a\nb\r");)"},
      {"x</script><script>y", R"(handleOpenURL("x<\/script><script>y");)"},
      {"x\xE2\x80\xA8y", R"(handleOpenURL("x\u2028y");)"},
  };
  for (const auto& c : cases) EXPECT_EQ(handleOpenURLScript(c.url), c.script) << c.url;
}

TEST(BridgeScript, ResultsAndEventsReadBack) {
  // The message is a string whose text is itself JSON, so its inner quotes must be escaped and
  // unescaped exactly once to compare equal.
  const auto script = pluginResultScript("Auth1", "ERROR", Json("{\"status\":\"-3\"}"), true);
  auto r = parsePluginResultScript(script);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->callbackId, "Auth1");
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_EQ(r->message, Json("{\"status\":\"-3\"}"));
  EXPECT_TRUE(r->keepCallback);
  // Naming the function is not enough: a call with an empty object gives no result.
  EXPECT_FALSE(parsePluginResultScript("kuile.nativeResult({});"));
  EXPECT_EQ(parsePageEventScript(pageEventScript("resume")), "resume");
  EXPECT_EQ(htmlEscape("<b>&'\""), "&lt;b&gt;&amp;'\"");
}

}  // namespace
