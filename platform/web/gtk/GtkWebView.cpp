#include "platform/web/gtk/GtkWebView.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"
#include "platform/fs/AppFolders.h"
#include "platform/json/Json.h"
#include "platform/log/SystemLog.h"

namespace platform {
namespace {

constexpr const char* kBridgeHandlerName = "kuile";

WebNavigationType navigationType(WebKitNavigationType t) {
  switch (t) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return WebNavigationType::LinkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return WebNavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return WebNavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return WebNavigationType::Reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return WebNavigationType::FormResubmitted;
    default: return WebNavigationType::Other;
  }
}

// WebKit's and GIO's errors in the URL loader's terms, so the container treats a failed load the
// same whichever engine ran it.
UrlError urlErrorOf(const GError* error) {
  UrlError e;
  e.code = UrlError::Unknown;
  e.localizedDescription = error && error->message ? error->message : "load failed";
  if (!error) return e;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: e.code = UrlError::Cancelled; break;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST: e.code = UrlError::FileDoesNotExist; break;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL: e.code = UrlError::UnsupportedUrl; break;
      default: e.code = UrlError::CannotConnectToHost; break;
    }
  } else if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: e.code = UrlError::CannotConnectToHost; break;
      case G_IO_ERROR_TIMED_OUT: e.code = UrlError::TimedOut; break;
      case G_IO_ERROR_HOST_NOT_FOUND: e.code = UrlError::CannotFindHost; break;
      case G_IO_ERROR_NETWORK_UNREACHABLE: e.code = UrlError::NotConnectedToInternet; break;
      case G_IO_ERROR_CANCELLED: e.code = UrlError::Cancelled; break;
      default: e.code = UrlError::NetworkConnectionLost; break;
    }
  } else if (error->domain == G_RESOLVER_ERROR) {
    e.code = UrlError::CannotFindHost;
  }
  return e;
}

GtkWebView* selfOf(gpointer data) { return static_cast<GtkWebView*>(data); }

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) { selfOf(data)->onLoadChanged(event); }

gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  const UrlError e = urlErrorOf(error);
  // A load dropped for another (ours or the page's) is no failure; neither is a navigation the
  // delegate declined.
  const bool cancelled =
      e.code == UrlError::Cancelled || (error && error->domain == WEBKIT_POLICY_ERROR &&
                                        error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  selfOf(data)->onLoadFailed(uri ? uri : "", e, cancelled);
  return TRUE;  // no built-in error page: the container shows its own
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  UrlRequest r;
  if (uri) r.url = Url::parse(uri);
  if (!selfOf(data)->onDecidePolicy(r, navigationType(webkit_navigation_action_get_navigation_type(action)))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;  // WebKit's default: use it
}

// The engine's own menu is a desktop browser's (Back, Forward, Stop, Reload; links, pictures), in
// the engine's language, and its Back led past the app's own pages. A phone's web view has none:
// nothing is shown, but in a text field its own editing, in the app's language.
gboolean contextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  GList* editing = nullptr;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    const char* label = nullptr;
    switch (action) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT: label = "剪切"; break;
      case WEBKIT_CONTEXT_MENU_ACTION_COPY: label = "复制"; break;
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE: label = "粘贴"; break;
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE: label = "删除"; break;
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: label = "全选"; break;
      default: continue;  // emoji, control characters, input methods: not a phone field's
    }
    WebKitContextMenuItem* relabelled = webkit_context_menu_item_new_from_stock_action_with_label(action, label);
    // As the engine offered it: no Cut without a selection, no Paste with nothing to paste.
    GAction* offered = webkit_context_menu_item_get_gaction(item);
    GAction* made = webkit_context_menu_item_get_gaction(relabelled);
    if (offered && made && G_IS_SIMPLE_ACTION(made)) {
      g_simple_action_set_enabled(G_SIMPLE_ACTION(made), g_action_get_enabled(offered));
    }
    editing = g_list_append(editing, relabelled);
  }
  webkit_context_menu_remove_all(menu);
  for (GList* l = editing; l; l = l->next) webkit_context_menu_append(menu, WEBKIT_CONTEXT_MENU_ITEM(l->data));
  g_list_free(editing);
  return webkit_context_menu_get_n_items(menu) == 0;
}

void uriChanged(GObject*, GParamSpec*, gpointer data) { selfOf(data)->onUriChanged(); }

void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) {
    systemLog("ERROR: ignored a page call: not text");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  selfOf(data)->onScriptMessage(message);
}

// An evaluation in flight: the result goes to `done` only while the view lives.
struct Pending {
  std::weak_ptr<View> view;
  GtkWebView::ResultHandler done;
  bool asyncFunction = false;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  auto* webView = WEBKIT_WEB_VIEW(source);
  JSCValue* value = pending->asyncFunction
                        ? webkit_web_view_call_async_javascript_function_finish(webView, result, &error)
                        : webkit_web_view_evaluate_javascript_finish(webView, result, &error);
  std::optional<std::string> json;
  if (value) {
    if (jsc_value_is_undefined(value)) {
      json = "null";
    } else if (gchar* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    } else {
      json = "null";  // a value JSON cannot carry (a function, for instance)
    }
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  if (pending->view.lock() && pending->done) pending->done(std::move(json));
}

// The engine's own data (the pages' web storage, its caches) lives in the app's home, as a phone
// keeps a web view's data inside the app: one context for the home in use. A process whose home
// changes (each test has its own) lets the old context go; it lives on in the views made with it, and
// the engine's helper processes for it end with the last of them.
WebKitWebContext* contextForHome() {
  static std::string keptFor;
  static WebKitWebContext* kept = nullptr;
  const fs::path data = AppFolders::library() / "WebKit";
  const fs::path caches = AppFolders::caches() / "WebKit";
  if (kept && keptFor == data.string()) return kept;
  if (kept) g_object_unref(kept);
  // Made owner-only here; the engine fills them.
  if (!ensureDirectory(data) || !ensureDirectory(caches)) systemLog("ERROR: no folder for the web engine's data");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", caches.c_str(), nullptr);
  kept = webkit_web_context_new_with_website_data_manager(manager);
  keptFor = data.string();
  g_object_unref(manager);
  return kept;
}

}  // namespace

GtkWebView::GtkWebView(Rect frame) : WebView(frame) {
  KUILE_MAIN_THREAD_ONLY();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::kuile", G_CALLBACK(scriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeHandlerName);
  context_ = WEBKIT_WEB_CONTEXT(g_object_ref(contextForHome()));
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  g_object_ref_sink(view_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(contextMenu), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(uriChanged), this);
}

GtkWebView::~GtkWebView() {
  KUILE_MAIN_THREAD_ONLY();
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  g_signal_handlers_disconnect_by_data(content, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  webkit_user_content_manager_unregister_script_message_handler(content, kBridgeHandlerName);
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) {
    gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
  }
  g_object_unref(view_);
  g_object_unref(context_);
}

GtkWidget* GtkWebView::widget() const {
  KUILE_MAIN_THREAD_ONLY();
  return GTK_WIDGET(view_);
}

bool GtkWebView::isLoading() const {
  KUILE_MAIN_THREAD_ONLY();
  return loading_;
}

std::string GtkWebView::uri() const {
  KUILE_MAIN_THREAD_ONLY();
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

std::optional<Url> GtkWebView::currentUrl() const {
  KUILE_MAIN_THREAD_ONLY();
  const std::string u = uri();
  return u.empty() ? std::nullopt : Url::parse(u);
}

void GtkWebView::beginProgrammaticLoad() {
  ++generation_;
  startUntraced_ = false;  // the page's load it replaces is not reported
  loading_ = true;
  failedThisLoad_ = false;
  programmatic_ = true;
}

void GtkWebView::loadRequest(const UrlRequest& request) {
  KUILE_MAIN_THREAD_ONLY();
  if (auto d = delegate(); d && d->shouldStartLoadWithRequest) {
    if (!d->shouldStartLoadWithRequest(*this, request, WebNavigationType::Other)) return;
  }
  beginProgrammaticLoad();
  const uint64_t gen = generation_;
  std::weak_ptr<View> weak = weak_from_this();
  if (!request.url) {
    UrlError e;
    e.code = UrlError::BadUrl;
    e.localizedDescription = "bad URL";
    DispatchQueue::main()->async([weak, gen, e] {
      auto self = std::static_pointer_cast<GtkWebView>(weak.lock());
      if (self && self->generation_ == gen && self->loading_) self->reportFailure("", e);
    });
    return;
  }
  // WebKit keeps one cache policy for the whole view, so the request's own is not applied; its
  // time-out is ours to keep.
  const std::string uri = request.url->absoluteString();
  WebKitURIRequest* r = webkit_uri_request_new(uri.c_str());
  webkit_web_view_load_request(view_, r);
  g_object_unref(r);
  if (request.timeoutInterval > 0) {
    const auto timeout =
        std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(request.timeoutInterval));
    DispatchQueue::main()->after(timeout, [weak, gen, uri] {
      auto self = std::static_pointer_cast<GtkWebView>(weak.lock());
      if (!self || self->generation_ != gen || !self->loading_) return;
      UrlError e;
      e.code = UrlError::TimedOut;
      e.localizedDescription = "The request timed out.";
      self->reportFailure(uri, e);
      webkit_web_view_stop_loading(self->view_);
    });
  }
}

void GtkWebView::loadHTMLString(const std::string& html, const std::optional<Url>& baseUrl) {
  KUILE_MAIN_THREAD_ONLY();
  beginProgrammaticLoad();
  const std::string base = baseUrl ? baseUrl->absoluteString() : "";
  webkit_web_view_load_html(view_, html.c_str(), base.empty() ? nullptr : base.c_str());
}

void GtkWebView::stopLoading() {
  KUILE_MAIN_THREAD_ONLY();
  if (!loading_) return;
  ++generation_;
  loading_ = false;
  startUntraced_ = false;
  webkit_web_view_stop_loading(view_);
}

void GtkWebView::onLoadChanged(int event) {
  KUILE_MAIN_THREAD_ONLY();
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      // Our own load names its page at once; one the page started (a link, its history) still
      // names the page it leaves until the engine moves to the new address, just after.
      startUntraced_ = !programmatic_;
      programmatic_ = false;
      loading_ = true;
      failedThisLoad_ = false;
      if (!startUntraced_ && trace_.loadStarted) trace_.loadStarted(uri());
      if (auto d = delegate(); d && d->webViewDidStartLoad) d->webViewDidStartLoad(*this);
      break;
    }
    case WEBKIT_LOAD_COMMITTED:
      traceStart(uri());
      // The new document has replaced the page, whoever started the load and however it ends;
      // before this the old page still runs and its calls are its own.
      pageReplaced();
      break;
    case WEBKIT_LOAD_FINISHED: {
      // A failed or dropped load ends with FINISHED too; so does one superseded before it started.
      if (failedThisLoad_ || !loading_ || programmatic_) return;
      loading_ = false;
      ++finished_;
      traceStart(uri());
      if (trace_.loadFinished) trace_.loadFinished(uri());
      if (auto d = delegate(); d && d->webViewDidFinishLoad) d->webViewDidFinishLoad(*this);
      break;
    }
    default: break;
  }
}

void GtkWebView::onUriChanged() {
  KUILE_MAIN_THREAD_ONLY();
  if (loading_) traceStart(uri());
}

void GtkWebView::traceStart(const std::string& loadingUri) {
  if (!std::exchange(startUntraced_, false)) return;
  if (trace_.loadStarted) trace_.loadStarted(loadingUri);
}

void GtkWebView::onLoadFailed(const std::string& failedUri, const UrlError& error, bool cancelled) {
  KUILE_MAIN_THREAD_ONLY();
  failedThisLoad_ = true;
  if (cancelled || !loading_ || programmatic_) return;
  reportFailure(failedUri, error);
}

void GtkWebView::reportFailure(const std::string& failedUri, const UrlError& error) {
  traceStart(failedUri);
  failedThisLoad_ = true;
  programmatic_ = false;
  ++generation_;
  loading_ = false;
  ++failed_;
  if (trace_.loadFailed) trace_.loadFailed(failedUri, error);
  if (auto d = delegate(); d && d->didFailLoadWithError) d->didFailLoadWithError(*this, error);
}

bool GtkWebView::onDecidePolicy(const UrlRequest& request, WebNavigationType type) {
  KUILE_MAIN_THREAD_ONLY();
  // Our own loads asked the delegate before they started.
  if (programmatic_) return true;
  auto d = delegate();
  return !(d && d->shouldStartLoadWithRequest) || d->shouldStartLoadWithRequest(*this, request, type);
}

void GtkWebView::onScriptMessage(const std::string& text) {
  KUILE_MAIN_THREAD_ONLY();
  if (bridgeHandler()) bridgeHandler()(text);
}

std::string GtkWebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
  KUILE_MAIN_THREAD_ONLY();
  if (trace_.scriptEvaluated) trace_.scriptEvaluated(script);
  run(script, false, nullptr);
  return "";
}

void GtkWebView::evaluate(const std::string& script, ResultHandler done) {
  KUILE_MAIN_THREAD_ONLY();
  run(script, false, std::move(done));
}

void GtkWebView::evaluateJavaScript(const std::string& script, ScriptResult done) {
  KUILE_MAIN_THREAD_ONLY();
  if (trace_.scriptEvaluated) trace_.scriptEvaluated(script);
  run(script, false, [done = std::move(done)](std::optional<std::string> json) {
    if (!done) return;
    if (!json) return done(std::nullopt);
    auto value = Json::tryParse(*json);
    if (value && value->asString()) return done(*value->asString());
    done(*json == "null" ? std::string() : *json);
  });
}

void GtkWebView::callAsyncFunction(const std::string& body, ResultHandler done) {
  KUILE_MAIN_THREAD_ONLY();
  run(body, true, std::move(done));
}

void GtkWebView::run(const std::string& script, bool asyncFunction, ResultHandler done) {
  KUILE_MAIN_THREAD_ONLY();
  auto* pending = new Pending{weak_from_this(), std::move(done), asyncFunction};
  if (asyncFunction) {
    webkit_web_view_call_async_javascript_function(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                   nullptr, nullptr, nullptr, evaluated, pending);
  } else {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, evaluated, pending);
  }
}

}  // namespace platform
