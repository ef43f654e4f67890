/*
 * Builds the scripts that native code evaluates in the page and reads two of them back. Every
 * value entering a script goes through JSON quoting or dumping, so the fixed text around it stays
 * intact. The readers undo the builders by cutting off the same head and tail constants and
 * parsing what lies between, so a change to a constant reaches both directions at once.
 */
#include "platform/web/BridgeScript.h"

namespace platform {
namespace {

constexpr std::string_view kResultHead = "window.kuile && kuile.nativeResult(";
constexpr std::string_view kEventHead = "window.kuile && kuile.fireEvent(";
constexpr std::string_view kTail = ");";

// The size test keeps head and tail from overlapping, so the length computed for the middle part
// cannot wrap below zero.
std::optional<Json> argumentOf(std::string_view script, std::string_view head) {
  if (script.size() < head.size() + kTail.size() || script.substr(0, head.size()) != head ||
      script.substr(script.size() - kTail.size()) != kTail) {
    return std::nullopt;
  }
  return Json::tryParse(script.substr(head.size(), script.size() - head.size() - kTail.size()));
}

}  // namespace

std::string javaScriptStringLiteral(std::string_view text) { return jsonQuote(text); }

std::string handleOpenURLScript(std::string_view absoluteUrl) {
  return "handleOpenURL(" + javaScriptStringLiteral(absoluteUrl) + ");";
}

std::string pluginResultScript(const std::string& callbackId, std::string_view status,
                               const std::optional<Json>& message, bool keepCallback) {
  Json::Object o{{"callbackId", Json(callbackId)}, {"status", Json(status)}, {"keepCallback", Json(keepCallback)}};
  // Without a message the key is left out altogether, and the reader then leaves its own message
  // unset.
  if (message) o["message"] = *message;
  return std::string(kResultHead) + Json(std::move(o)).dump() + std::string(kTail);
}

std::string pageEventScript(std::string_view event) {
  return std::string(kEventHead) + javaScriptStringLiteral(event) + std::string(kTail);
}

std::optional<BridgeResult> parsePluginResultScript(std::string_view script) {
  auto arg = argumentOf(script, kResultHead);
  if (!arg) return std::nullopt;
  const Json* id = arg->find("callbackId");
  const Json* status = arg->find("status");
  const Json* keep = arg->find("keepCallback");
  // All three fields must be there with the right type; only the message may be missing.
  if (!id || !id->asString() || !status || !status->asString() || !keep || !keep->asBool()) return std::nullopt;
  BridgeResult r{*id->asString(), *status->asString(), std::nullopt, *keep->asBool()};
  if (const Json* m = arg->find("message")) r.message = *m;
  return r;
}

std::optional<std::string> parsePageEventScript(std::string_view script) {
  auto arg = argumentOf(script, kEventHead);
  if (!arg || !arg->asString()) return std::nullopt;
  return *arg->asString();
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  // One pass over the input, so the ampersand of an entity just written is not escaped again: a<b
  // becomes a&lt;b.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace platform
