#pragma once
// The container's command delegate and command queue. The queue turns each page message into a
// command and runs it on the main queue; the delegate carries plugin results back to the page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/web/WebPlugin.h"

namespace platform {

class WebContainerViewController;

class WebCommandDelegate {
 public:
  explicit WebCommandDelegate(std::weak_ptr<WebContainerViewController> controller)
      : controller_(std::move(controller)) {}

  // Evaluates the bridge's result script for `callbackId` on the main queue, in the page that made
  // the call (`page`, the call's InvokedCommand::page; 0: the page shown). Once another page has
  // taken that page's place the result has nowhere to go: it is dropped, and the drop logged with
  // the callback id (a new page may number its calls as the old one did). Results for an empty
  // callback id go nowhere.
  void sendPluginResult(const PluginResult& result, const std::string& callbackId, uint64_t page);
  // Evaluates `script` in the page on the main queue.
  void evalJs(std::string script);
  std::shared_ptr<WebPlugin> getCommandInstance(const std::string& service);
  // A preference of the configuration (name in any case).
  std::optional<std::string> setting(const std::string& name) const;

 private:
  // Evaluates `script` on the main queue in the page numbered `page` (0: the page shown); a page
  // replaced by then gets nothing, and `droppedNote` goes to the system log.
  void evalIn(uint64_t page, std::string script, std::string droppedNote);

  std::weak_ptr<WebContainerViewController> controller_;
};

class WebCommandQueue {
 public:
  static constexpr std::size_t kMaxMessageBytes = 4u * 1024 * 1024;

  explicit WebCommandQueue(std::weak_ptr<WebContainerViewController> controller) : controller_(std::move(controller)) {}

  // Why a page message is no call, and where its answer goes.
  struct Refusal {
    std::string reason;                // what was wrong, as the page's failure callback hears it
    std::optional<std::size_t> where;  // the byte the JSON reader stopped at, for the log
    std::string callbackId;            // empty when none could be read: then only logged
  };

  // One message of the page's bridge: the JSON array [callbackId, service, action, arguments],
  // from the page numbered `page` (WebView::pageNumber as it came). A well-formed call is queued on
  // the main queue. A malformed one is logged, and answered with an ERROR result saying what was
  // wrong when its callback id can still be read (the first element as JSON text, also in a
  // message too large or not JSON as a whole): the page would otherwise wait for ever.
  void enqueueMessage(std::string_view message, uint64_t page);
  static std::variant<InvokedCommand, Refusal> readMessage(std::string_view message);

  // Runs a command now. False when its service or action is unknown; the page then gets an ERROR.
  bool execute(const InvokedCommand& command);

 private:
  std::weak_ptr<WebContainerViewController> controller_;
};

}  // namespace platform
