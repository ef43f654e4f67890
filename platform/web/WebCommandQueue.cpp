/*
 * Carries calls from the page to plugins and answers back. A message is read and checked where it
 * arrives, then a command or a refusal is posted to the main queue; execute finds the plugin
 * there, and answers travel through the delegate as scripts. Each call carries the number of its
 * page, which is compared again just before the answer is evaluated. Posted work holds the
 * controller weakly, so work that outlives the controller does nothing.
 */
#include "platform/web/WebCommandQueue.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"
#include "platform/text/Ascii.h"
#include "platform/web/BridgeScript.h"
#include "platform/web/WebContainerViewController.h"

namespace platform {

void WebCommandDelegate::sendPluginResult(const PluginResult& result, const std::string& callbackId, uint64_t page) {
  if (callbackId.empty()) return;
  // The note for a dropped answer is composed now, while the id and status are at hand, since the
  // queued task sees only the finished script.
  evalIn(page, pluginResultScript(callbackId, result.statusName(), result.message, result.keepCallback),
         "dropped the answer to page call " + callbackId + " (" + std::string(result.statusName()) +
             "): its page has been replaced");
}

// Page 0 switches off the page check, so the script runs in whatever page is shown by then and
// needs no note.
void WebCommandDelegate::evalJs(std::string script) { evalIn(0, std::move(script), {}); }

void WebCommandDelegate::evalIn(uint64_t page, std::string script, std::string droppedNote) {
  std::weak_ptr<WebContainerViewController> weak = controller_;
  // Judged when it is evaluated: the page may be replaced between now and then.
  DispatchQueue::main()->async([weak, page, script = std::move(script), droppedNote = std::move(droppedNote)] {
    auto c = weak.lock();
    // The strong pointer taken above keeps the controller alive until the script has been
    // evaluated.
    WebView* view = c ? c->webView().get() : nullptr;
    if (!view) return;
    if (page != 0 && page != view->pageNumber()) return systemLog(droppedNote);
    view->stringByEvaluatingJavaScriptFromString(script);
  });
}

std::shared_ptr<WebPlugin> WebCommandDelegate::getCommandInstance(const std::string& service) {
  auto c = controller_.lock();
  return c ? c->getCommandInstance(service) : nullptr;
}

std::optional<std::string> WebCommandDelegate::setting(const std::string& name) const {
  auto c = controller_.lock();
  if (!c) return std::nullopt;
  // Preference names are stored in lower case when the configuration is parsed, so the name asked
  // for must be lowered to match.
  const std::string key = lowercased(name);
  auto it = c->config().preferences.find(key);
  if (it == c->config().preferences.end()) return std::nullopt;
  return it->second;
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The callback id of a message that is no call, read from its start alone: "[", then the id as a
// JSON string. So a message too large, or one that is not JSON further on (a name that is not
// UTF-8, arguments too deep), still gets its answer. Nothing when the id itself cannot be read.
std::string leadingCallbackId(std::string_view message) {
  std::size_t i = 0;
  while (i < message.size() && isJsonSpace(message[i])) ++i;
  if (i == message.size() || message[i] != '[') return "";
  ++i;
  while (i < message.size() && isJsonSpace(message[i])) ++i;
  if (i == message.size() || message[i] != '"') return "";
  // A backslash skips the character after it too, so an escaped quote does not end the id. That
  // step can pass the end of the message, which is why the next test uses >= and not ==.
  std::size_t end = i + 1;
  while (end < message.size() && message[end] != '"') end += message[end] == '\\' ? 2 : 1;
  if (end >= message.size()) return "";
  // The slice includes both quotes, making it a JSON document of its own: escapes are decoded, and
  // a malformed string gives an empty id.
  const auto id = Json::tryParse(message.substr(i, end - i + 1));
  return id && id->asString() ? *id->asString() : "";
}

}  // namespace

std::variant<InvokedCommand, WebCommandQueue::Refusal> WebCommandQueue::readMessage(std::string_view message) {
  // Tested before parsing, so an oversized message is only scanned for its id. The limit is 4 *
  // 1024 * 1024 = 4194304 bytes, and a message of exactly that size is still read.
  if (message.size() > kMaxMessageBytes) {
    return Refusal{"page call too large (" + std::to_string(message.size()) + " bytes, over the limit of " +
                       std::to_string(kMaxMessageBytes) + ")",
                   std::nullopt, leadingCallbackId(message)};
  }
  auto parsed = Json::parse(message);
  if (auto* e = std::get_if<Json::ParseError>(&parsed)) {
    return Refusal{"page call is not JSON: " + e->message, e->offset, leadingCallbackId(message)};
  }
  const Json& v = std::get<Json>(parsed);
  const Json::Array* a = v.asArray();
  const Json* first = v.at(0);
  // A callback id that is not text goes nowhere; an id that is text is answered whatever follows.
  std::string callbackId = first && first->asString() ? *first->asString() : "";
  // Moves the id into the refusal, so it may be called only once, as the last thing before
  // returning.
  auto refuse = [&](std::string why) { return Refusal{std::move(why), std::nullopt, std::move(callbackId)}; };
  if (!a || a->size() != 4) return refuse("page call must be [callbackId, service, action, arguments]");
  // A null id is accepted and leaves callbackId empty: the call runs, but results sent for it are
  // discarded.
  if (!first->asString() && !first->isNull()) return refuse("callback id must be text or null");
  const auto* service = (*a)[1].asString();
  const auto* action = (*a)[2].asString();
  if (!service || service->empty() || !action || action->empty()) return refuse("service and action must be text");
  if (!(*a)[3].isArray()) return refuse("arguments must be an array");
  InvokedCommand c;
  c.callbackId = std::move(callbackId);
  c.className = *service;
  c.methodName = *action;
  c.arguments = (*a)[3];
  return c;
}

void WebCommandQueue::enqueueMessage(std::string_view message, uint64_t page) {
  auto read = readMessage(message);
  if (auto* refusal = std::get_if<Refusal>(&read)) {
    // Only a JSON syntax error has a byte position; it goes to the log and not into the answer.
    const std::string where = refusal->where ? " (at byte " + std::to_string(*refusal->where) + ")" : "";
    if (refusal->callbackId.empty()) {
      systemLog("ERROR: ignored a page call: " + refusal->reason + where);
      return;
    }
    systemLog("ERROR: refused page call " + refusal->callbackId + ": " + refusal->reason + where);
    // Answered from the main queue, as a call that ran would be.
    std::weak_ptr<WebContainerViewController> weak = controller_;
    // The refusal is moved away here, so the log lines that read it have to come first.
    DispatchQueue::main()->async([weak, page, refusal = std::move(*refusal)] {
      if (auto c = weak.lock()) {
        c->commandDelegate()->sendPluginResult(PluginResult::error(Json(refusal.reason)), refusal.callbackId, page);
      }
    });
    return;
  }
  auto& command = std::get<InvokedCommand>(read);
  // readMessage sees only text, so the page number is added here, before the command is queued;
  // answers are matched against it later.
  command.page = page;
  std::weak_ptr<WebContainerViewController> weak = controller_;
  DispatchQueue::main()->async([weak, command = std::move(command)] {
    auto c = weak.lock();
    if (c) c->commandQueue()->execute(command);
  });
}

bool WebCommandQueue::execute(const InvokedCommand& command) {
  auto c = controller_.lock();
  if (!c) return false;
  // Looked up for every call by the service name the page used, which the command holds as
  // className.
  auto plugin = c->getCommandInstance(command.className);
  if (!plugin) {
    systemLog("ERROR: no plugin for service '" + command.className + "'");
    c->commandDelegate()->sendPluginResult(PluginResult::error(Json("unknown service")), command.callbackId,
                                           command.page);
    return false;
  }
  // False from the plugin is taken to mean an unknown action, and the error is sent from here; a
  // plugin that returns false after answering would make the page hear twice.
  if (!plugin->execute(command)) {
    systemLog("ERROR: plugin '" + command.className + "' has no action '" + command.methodName + "'");
    c->commandDelegate()->sendPluginResult(PluginResult::error(Json("unknown action")), command.callbackId,
                                           command.page);
    return false;
  }
  return true;
}

}  // namespace platform
