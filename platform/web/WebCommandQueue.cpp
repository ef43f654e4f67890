#include "platform/web/WebCommandQueue.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"
#include "platform/text/Ascii.h"
#include "platform/web/BridgeScript.h"
#include "platform/web/WebContainerViewController.h"

namespace platform {

void WebCommandDelegate::sendPluginResult(const PluginResult& result, const std::string& callbackId) {
  if (callbackId.empty()) return;
  evalJs(pluginResultScript(callbackId, result.statusName(), result.message, result.keepCallback));
}

void WebCommandDelegate::evalJs(std::string script) {
  std::weak_ptr<WebContainerViewController> weak = controller_;
  DispatchQueue::main()->async([weak, script = std::move(script)] {
    auto c = weak.lock();
    if (c && c->webView()) c->webView()->stringByEvaluatingJavaScriptFromString(script);
  });
}

std::shared_ptr<WebPlugin> WebCommandDelegate::getCommandInstance(const std::string& service) {
  auto c = controller_.lock();
  return c ? c->getCommandInstance(service) : nullptr;
}

std::optional<std::string> WebCommandDelegate::setting(const std::string& name) const {
  auto c = controller_.lock();
  if (!c) return std::nullopt;
  const std::string key = lowercased(name);
  auto it = c->config().preferences.find(key);
  if (it == c->config().preferences.end()) return std::nullopt;
  return it->second;
}

std::optional<InvokedCommand> WebCommandQueue::parseMessage(std::string_view message, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<InvokedCommand> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (message.size() > kMaxMessageBytes) return fail("page call too large");
  auto parsed = Json::parse(message);
  if (auto* e = std::get_if<Json::ParseError>(&parsed)) {
    return fail("page call is not JSON (offset " + std::to_string(e->offset) + ": " + e->message + ")");
  }
  const Json& v = std::get<Json>(parsed);
  const Json::Array* a = v.asArray();
  if (!a || a->size() != 4) return fail("page call must be [callbackId, service, action, arguments]");
  InvokedCommand c;
  if (const auto* id = (*a)[0].asString()) c.callbackId = *id;
  else if (!(*a)[0].isNull()) return fail("callback id must be text or null");
  const auto* service = (*a)[1].asString();
  const auto* action = (*a)[2].asString();
  if (!service || service->empty() || !action || action->empty()) return fail("service and action must be text");
  if (!(*a)[3].isArray()) return fail("arguments must be an array");
  c.className = *service;
  c.methodName = *action;
  c.arguments = (*a)[3];
  return c;
}

void WebCommandQueue::enqueueMessage(std::string_view message) {
  std::string error;
  auto command = parseMessage(message, &error);
  if (!command) {
    systemLog("ERROR: ignored a page call: " + error);
    return;
  }
  std::weak_ptr<WebContainerViewController> weak = controller_;
  DispatchQueue::main()->async([weak, command = std::move(*command)] {
    auto c = weak.lock();
    if (c) c->commandQueue()->execute(command);
  });
}

bool WebCommandQueue::execute(const InvokedCommand& command) {
  auto c = controller_.lock();
  if (!c) return false;
  auto plugin = c->getCommandInstance(command.className);
  if (!plugin) {
    systemLog("ERROR: no plugin for service '" + command.className + "'");
    c->commandDelegate()->sendPluginResult(PluginResult::error(Json("unknown service")), command.callbackId);
    return false;
  }
  if (!plugin->execute(command)) {
    systemLog("ERROR: plugin '" + command.className + "' has no action '" + command.methodName + "'");
    c->commandDelegate()->sendPluginResult(PluginResult::error(Json("unknown action")), command.callbackId);
    return false;
  }
  return true;
}

}  // namespace platform
