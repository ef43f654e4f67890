#pragma once
// The desktop web engine's web view: a WebKitGTK view behind the container's web-view interface.
// Loads report start, finish and failure from GTK's loop (one loop with the main queue, see
// GtkMainLoop.h); the page reaches native through the script message handler "kuile", which
// carries the same JSON text the headless engine takes; scripts run in the page in the order
// given. The engine keeps its data (web storage, caches) under the app's home, in Library/WebKit
// and Library/Caches/WebKit. As a phone's web view, it shows no menu of its own but a text field's
// editing, in the app's language. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/web/WebView.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace platform {

class GtkWebView : public WebView {
 public:
  explicit GtkWebView(Rect frame = {});
  ~GtkWebView() override;

  void loadRequest(const UrlRequest& request) override;
  void loadHTMLString(const std::string& html, const std::optional<Url>& baseUrl) override;
  // The engine runs scripts asynchronously (in order): this returns "" at once. Use evaluate() for
  // a script's result.
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script) override;
  // The script's result as text (a string's own text, any other value as JSON), later.
  void evaluateJavaScript(const std::string& script, ScriptResult done) override;
  void stopLoading() override;
  bool isLoading() const override;
  std::optional<Url> currentUrl() const override;

  // Runs `script` and hands its result, as JSON text, to `done` on the main thread; nullopt when
  // the script threw or the page went away. `done` is dropped if the view goes first.
  using ResultHandler = std::function<void(std::optional<std::string> json)>;
  void evaluate(const std::string& script, ResultHandler done);
  // The same for the body of an async function: its awaited result (a page callback that resolves
  // a promise, for instance).
  void callAsyncFunction(const std::string& body, ResultHandler done);

  // What the engine does, for a console: each slot is optional.
  struct Trace {
    std::function<void(const std::string& url)> loadStarted;
    std::function<void(const std::string& url)> loadFinished;
    std::function<void(const std::string& url, const UrlError& error)> loadFailed;
    std::function<void(const std::string& script)> scriptEvaluated;
  };
  void setTrace(Trace trace) { trace_ = std::move(trace); }

  GtkWidget* widget() const;
  std::size_t finishedLoads() const { return finished_; }
  std::size_t failedLoads() const { return failed_; }

  // The address of the view's page as WebKit reports it ("" when none).
  std::string uri() const;

  // Signal handlers (called by GTK).
  void onLoadChanged(int event);
  void onLoadFailed(const std::string& uri, const UrlError& error, bool cancelled);
  void onUriChanged();
  bool onDecidePolicy(const UrlRequest& request, WebNavigationType type);
  void onScriptMessage(const std::string& text);

 private:
  void beginProgrammaticLoad();
  void reportFailure(const std::string& uri, const UrlError& error);
  // The trace's start line of a load started by the page, once its address is known.
  void traceStart(const std::string& loadingUri);
  void run(const std::string& script, bool asyncFunction, ResultHandler done);

  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;  // held until the view is gone
  bool loading_ = false;
  bool failedThisLoad_ = false;  // FINISHED follows a failure: it is not a finished load
  bool programmatic_ = false;    // the next navigation decision is our own load, already asked
  bool startUntraced_ = false;   // a load the page started, whose start line waits for its address
  uint64_t generation_ = 0;
  std::size_t finished_ = 0, failed_ = 0;
  Trace trace_;
};

}  // namespace platform
