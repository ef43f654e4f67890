/*
 * Checks the text of the script that stores a value in a page's local storage, first the quoting
 * of a single literal and then a whole script built from such literals, without loading a page.
 */
#include "openplatform/VkpWebViewLoadJs.h"

#include <gtest/gtest.h>

#include "platform/json/Json.h"

namespace openplatform {
namespace {

TEST(VkpWebViewLoadJsScript, LiteralsCarryAnyTextUnchanged) {
  // Every literal is also valid JSON text, so a JSON reader shows what the script engine will read.
  for (std::string text : {std::string("plain"), std::string("q\"uo'te\\back"), std::string("line\nbreak\r\t"),
                           std::string("</script><script>x()"), std::string("sep\xE2\x80\xA8para\xE2\x80\xA9"),
                           std::string("nul\0ctl\x01", 8), std::string("中文")}) {
    SCOPED_TRACE(text);
    const std::string lit = VkpWebViewLoadJs::scriptLiteral(text);
    // A raw newline would end the string literal early, and "</" could close an enclosing script
    // element, so neither may appear.
    EXPECT_EQ(lit.find('\n'), std::string::npos);
    EXPECT_EQ(lit.find("</"), std::string::npos);
    auto parsed = platform::Json::tryParse(lit);
    ASSERT_TRUE(parsed && parsed->asString());
    EXPECT_EQ(*parsed->asString(), text);
  }
}

TEST(VkpWebViewLoadJsScript, StoresUnderOpenIdAndAppIdWithTheDomainWithoutPort) {
  // "static.example:8080" loses ":8080" because document.domain takes a host name without a port.
  EXPECT_EQ(VkpWebViewLoadJs::storageScript("static.example:8080", "o\"", "a", "v"),
            "try{if(window.localStorage){document.domain=\"static.example\";window.localStorage.setItem("
            "\"o\\\"\"+\"_\"+\"a\",encodeURIComponent(\"v\"));}}catch(e){}");
}

}  // namespace
}  // namespace openplatform
