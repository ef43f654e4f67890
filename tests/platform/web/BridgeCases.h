#pragma once
// One table of page-to-native cases that every web engine passes alike: what the page does (a call
// through the bridge script's kuile.exec, or a raw bridge message) and what the page's callbacks
// receive. The headless engine plays the page from the test; the desktop engine runs the same steps
// as script in a real page (bridgePageScript).

#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.h"
#include "platform/web/WebPlugin.h"

namespace kuile::test {

// The plugin behind the table's "Echo" service.
struct BridgeEchoPlugin : platform::WebPlugin {
  BridgeEchoPlugin() {
    using platform::InvokedCommand;
    using platform::Json;
    using platform::PluginResult;
    registerAction("echo", [this](const InvokedCommand& c) {
      const Json* first = c.argument(0);
      commandDelegate.lock()->sendPluginResult(PluginResult::ok(first ? *first : Json()), c.callbackId, c.page);
    });
    registerAction("fail", [this](const InvokedCommand& c) {
      const Json* first = c.argument(0);
      commandDelegate.lock()->sendPluginResult(PluginResult::error(first ? *first : Json()), c.callbackId, c.page);
    });
    registerAction("silent", [this](const InvokedCommand& c) {
      commandDelegate.lock()->sendPluginResult(PluginResult::noResult(), c.callbackId, c.page);
    });
    registerAction("progress", [this](const InvokedCommand& c) {
      auto first = PluginResult::ok(Json("working"));
      first.keepCallback = true;
      commandDelegate.lock()->sendPluginResult(first, c.callbackId, c.page);
      commandDelegate.lock()->sendPluginResult(PluginResult::ok(Json("done")), c.callbackId, c.page);
    });
  }
  static constexpr const char* kClass = "BridgeEchoPlugin";
  static constexpr const char* kConfig = R"(<plugin name="Echo" class="BridgeEchoPlugin"/>)";
};

struct BridgeCase {
  std::string name;
  // A call: service, action and the arguments as JSON text (written into the call as they stand,
  // so they may be what the reader refuses); or a raw message posted as it stands.
  std::string service, action, arguments = "[]";
  std::optional<std::string> raw;
  // What the page's callbacks get, in order: "OK <json>" or "ERROR <json>".
  std::vector<std::string> expected;
};

inline std::vector<BridgeCase> bridgeCases() {
  return {
      {"TextComesBackExactly",
       "Echo",
       "echo",
       R"(["quote \" back \\ line\n</script> \u2028 é 😀"])",
       {},
       {R"(OK "quote \" back \\ line\n</script> \u2028 é 😀")"}},
      {"ObjectsComeBackWhole",
       "Echo",
       "echo",
       R"([{"k":[1,2,{"n":null}],"t":true,"s":"x"}])",
       {},
       {R"(OK {"k":[1,2,{"n":null}],"s":"x","t":true})"}},
      {"NoArgumentIsNull", "Echo", "echo", "[]", {}, {"OK null"}},
      {"ErrorsReachTheFailureCallback", "Echo", "fail", R"(["boom"])", {}, {R"(ERROR "boom")"}},
      {"NoResultCallsNothing", "Echo", "silent", "[]", {}, {}},
      {"KeptCallbackHearsEveryResult", "Echo", "progress", "[]", {}, {R"(OK "working")", R"(OK "done")"}},
      {"UnknownActionIsAnError", "Echo", "nosuch", "[]", {}, {R"(ERROR "unknown action")"}},
      {"UnknownServiceIsAnError", "Nobody", "echo", "[]", {}, {R"(ERROR "unknown service")"}},
      // Calls the page makes that are no calls still get one answer that says what was wrong.
      {"ArgumentsMustBeAnArray", "Echo", "echo", R"("x")", {}, {R"(ERROR "arguments must be an array")"}},
      {"ALoneSurrogateIsAnswered",
       "Echo",
       "echo",
       R"(["\ud800"])",
       {},
       {R"js(ERROR "page call is not JSON: a lone surrogate (\\u escape without its pair)")js"}},
      {"NestingTooDeepIsAnswered",
       "Echo",
       "echo",
       std::string(65, '[') + std::string(65, ']'),
       {},
       {R"(ERROR "page call is not JSON: nesting too deep")"}},
      {"MalformedMessagesAreDropped", "", "", "", std::string("not json at all"), {}},
      {"NoCallbackIdGetsNoAnswer", "", "", "", std::string(R"([null,"Echo","echo",["x"]])"), {}},
  };
}

// "<status> <json>" with the JSON in one normal form, so texts from either side compare.
inline std::string bridgeAnswer(const std::string& status, const std::string& json) {
  const auto v = platform::Json::tryParse(json);
  return status + " " + (v ? v->dump() : "unparsable:" + json);
}

// The page's side of the table for engines that run script: each step in turn, every callback
// logged as [caseIndex, status, JSON text] in window.bridgeLog, and `window.bridgeDone` set once a
// closing call (case index -1) has come back.
inline std::string bridgePageScript(const std::vector<BridgeCase>& cases) {
  std::string s =
      "window.bridgeLog = []; window.bridgeDone = false;\n"
      "function bridgeCall(i, service, action, args) {\n"
      "  kuile.exec(function (m) { bridgeLog.push([i, 'OK', JSON.stringify(m === undefined ? null : m)]); },\n"
      "             function (m) { bridgeLog.push([i, 'ERROR', JSON.stringify(m === undefined ? null : m)]); },\n"
      "             service, action, args);\n"
      "}\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.raw) {
      s += "window.webkit.messageHandlers.kuile.postMessage(" + platform::Json(*c.raw).dump() + ");\n";
    } else {
      s += "bridgeCall(" + std::to_string(i) + ", " + platform::Json(c.service).dump() + ", " +
           platform::Json(c.action).dump() + ", " + c.arguments + ");\n";
    }
  }
  s += "kuile.exec(function () { window.bridgeDone = true; }, null, 'Echo', 'echo', ['end']);\n";
  return s;
}

}  // namespace kuile::test
