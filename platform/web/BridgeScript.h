#pragma once
// The native side of the page bridge: the scripts the container evaluates in the page. Their page
// side is www/bridge.js, which defines `kuile.nativeResult` and `kuile.fireEvent`; pages without
// the bridge ignore them.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

namespace platform {

// `text` as a double-quoted JavaScript string literal: quotes, backslashes, line breaks, control
// characters and "</script>" are escaped, so the page receives exactly `text` and nothing runs.
std::string javaScriptStringLiteral(std::string_view text);

// handleOpenURL("<url>"); with the URL escaped as above.
std::string handleOpenURLScript(std::string_view absoluteUrl);

// Delivers a plugin result to the page's callbacks.
std::string pluginResultScript(const std::string& callbackId, std::string_view status,
                               const std::optional<Json>& message, bool keepCallback);

// Fires a page event ("resign", "pause", "resume", "active").
std::string pageEventScript(std::string_view event);

// Reading those scripts back, for engines that let a test play the page.
struct BridgeResult {
  std::string callbackId;
  std::string status;  // "OK", "ERROR" or "NO_RESULT"
  std::optional<Json> message;
  bool keepCallback = false;
};
std::optional<BridgeResult> parsePluginResultScript(std::string_view script);
std::optional<std::string> parsePageEventScript(std::string_view script);

// Escapes &, < and > for HTML text content (quotes are left as they are: text, not attributes).
std::string htmlEscape(std::string_view text);

}  // namespace platform
