/*
 * Plays a web engine without drawing: a load asks the delegate, starts through begin, and ends in
 * finish or fail, which store the outcome and report it. The generation number ties the late
 * callbacks to the load that queued them, so callbacks of a load since replaced or stopped do
 * nothing. Callbacks hold weak pointers and so do not keep the view alive. Evaluated scripts are
 * only recorded, and the results and events sent to the page are recovered by parsing that record.
 */
#include "platform/web/HeadlessWebView.h"

#include <mutex>

#include "platform/dispatch/Dispatch.h"

namespace platform {
namespace {

// A function-local static is built on first use, so a factory can be set even while other statics
// are still being initialised.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
WebView::Factory& factorySlot() {
  static WebView::Factory f;
  return f;
}

}  // namespace

void WebView::setFactory(Factory factory) {
  std::lock_guard lock(factoryMutex());
  factorySlot() = std::move(factory);
}

std::shared_ptr<WebView> WebView::make(Rect frame) {
  // The factory is copied under the lock and called outside it, so a slow factory blocks nobody
  // and one that calls setFactory does not deadlock.
  Factory f;
  {
    std::lock_guard lock(factoryMutex());
    f = factorySlot();
  }
  if (f) {
    // A factory may decline by returning null; the headless view is then made instead.
    if (auto view = f(frame)) return view;
  }
  return std::make_shared<HeadlessWebView>(frame);
}

HeadlessWebView::~HeadlessWebView() {
  if (connection_) connection_->cancel();
}

void HeadlessWebView::begin(const std::string& shownUrl) {
  redirects_ = 0;
  if (connection_) connection_->cancel();
  connection_.reset();
  // From here on, callbacks carrying an older number are ignored, even if cancelling came too late
  // to stop them.
  ++generation_;
  loading_ = true;
  requested_.push_back(shownUrl);
  if (trace_.loadStarted) trace_.loadStarted(shownUrl);
  // Reported from the loop, as an engine reports it, never from inside the load call.
  std::weak_ptr<View> weak = weak_from_this();
  const uint64_t gen = generation_;
  DispatchQueue::main()->async([weak, gen] {
    auto self = std::static_pointer_cast<HeadlessWebView>(weak.lock());
    if (!self || self->generation_ != gen) return;
    if (auto d = self->delegate(); d && d->webViewDidStartLoad) d->webViewDidStartLoad(*self);
  });
}

void HeadlessWebView::loadRequest(const UrlRequest& request) {
  // Asked before begin, so a refusal leaves a load already in progress and the list of requested
  // addresses untouched.
  if (auto d = delegate(); d && d->shouldStartLoadWithRequest) {
    if (!d->shouldStartLoadWithRequest(*this, request, WebNavigationType::Other)) return;
  }
  const std::string shown = request.url ? request.url->absoluteString() : "";
  begin(shown);
  const uint64_t gen = generation_;
  std::weak_ptr<View> weak = weak_from_this();
  if (!request.url) {
    UrlError e;
    e.code = UrlError::BadUrl;
    e.localizedDescription = "bad URL";
    DispatchQueue::main()->async([weak, gen, e] {
      if (auto self = std::static_pointer_cast<HeadlessWebView>(weak.lock())) self->fail(gen, e, "");
    });
    return;
  }
  UrlRequest sent = request;
  // The loader must hand back the 3xx response itself, or the delegate would never be asked about
  // the target. The callback keeps the unmodified request, on which the next hop is based.
  sent.followsRedirects = false;
  connection_ = UrlLoader::load(sent, [weak, gen, shown, request](UrlLoadResult result) {
    auto self = std::static_pointer_cast<HeadlessWebView>(weak.lock());
    if (!self) return;
    if (result.error) {
      self->fail(gen, *result.error, shown);
      return;
    }
    // A redirect is a navigation of its own: the delegate is asked about its target, as an engine
    // asks before following one.
    if (result.response && result.response->statusCode >= 300 && result.response->statusCode < 400) {
      // A 3xx response without a Location header falls through and finishes as an ordinary page.
      if (auto location = findHeader(result.response->headers, "Location")) {
        self->redirect(gen, request, *location, shown);
        return;
      }
    }
    std::optional<Url> url = result.response ? std::optional<Url>(result.response->url) : std::nullopt;
    self->finish(gen, std::move(url), std::string(result.data.begin(), result.data.end()));
  });
}

void HeadlessWebView::redirect(uint64_t generation, const UrlRequest& request, const std::string& location,
                               const std::string& from) {
  if (generation != generation_ || !loading_) return;
  std::string target = location;
  if (!target.empty() && target.front() == '/' && request.url) {
    const Url& u = *request.url;
    target = u.scheme() + "://" + u.host() + (u.port() ? ":" + std::to_string(*u.port()) : "") + target;
  }
  auto url = Url::parse(target);
  // The count goes up only for a target that parsed. With the limit at 20, the twentieth redirect
  // is followed and the twenty-first fails.
  if (!url || ++redirects_ > kMaxRedirects) {
    UrlError e;
    e.code = url ? UrlError::Code(-1007) : UrlError::BadServerResponse;  // too many redirects
    e.localizedDescription = url ? "too many redirects" : "bad redirect";
    e.failingUrl = target;
    fail(generation, e, from);
    return;
  }
  // The hop is closed before the next is offered, so if the delegate refuses the target the view
  // is left idle rather than loading.
  connection_.reset();
  loading_ = false;
  UrlRequest next = request;
  next.url = std::move(url);
  // loadRequest runs begin, which sets the count to zero, so it is saved and put back. At the
  // third redirect it goes 3, 0, 3, and the next one makes it 4; without this the limit would
  // never be reached.
  const std::size_t count = redirects_;
  loadRequest(next);
  redirects_ = count;
}

void HeadlessWebView::loadHTMLString(const std::string& html, const std::optional<Url>& baseUrl) {
  const std::string shown = baseUrl ? baseUrl->absoluteString() : "about:blank";
  begin(shown);
  const uint64_t gen = generation_;
  std::weak_ptr<View> weak = weak_from_this();
  DispatchQueue::main()->async([weak, gen, html, url = baseUrl ? baseUrl : Url::parse("about:blank")] {
    if (auto self = std::static_pointer_cast<HeadlessWebView>(weak.lock())) self->finish(gen, url, html);
  });
}

void HeadlessWebView::finish(uint64_t generation, std::optional<Url> url, std::string content) {
  // The loading flag is tested as well as the number, because finishing does not change the
  // number; a load is thus reported as ended at most once.
  if (generation != generation_ || !loading_) return;
  connection_.reset();
  loading_ = false;
  currentUrl_ = std::move(url);
  content_ = std::move(content);
  pageReplaced();
  // State is complete before the trace and the delegate hear of it, so a delegate may read the new
  // page or start another load from its callback.
  ++finished_;
  if (trace_.loadFinished) trace_.loadFinished(currentUrl_ ? currentUrl_->absoluteString() : "");
  if (auto d = delegate(); d && d->webViewDidFinishLoad) d->webViewDidFinishLoad(*this);
}

void HeadlessWebView::fail(uint64_t generation, const UrlError& error, const std::string& url) {
  // A failed load leaves the address and text of the previous page in place.
  if (generation != generation_ || !loading_) return;
  connection_.reset();
  loading_ = false;
  ++failed_;
  if (trace_.loadFailed) trace_.loadFailed(url, error);
  if (auto d = delegate(); d && d->didFailLoadWithError) d->didFailLoadWithError(*this, error);
}

void HeadlessWebView::stopLoading() {
  if (!loading_) return;
  if (connection_) connection_->cancel();
  connection_.reset();
  // Strands what the load has already queued, including its start report; neither the delegate nor
  // the trace is told of the stop.
  ++generation_;
  loading_ = false;
}

std::string HeadlessWebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
  // The order of this list is the order that results and firedEvents return.
  scripts_.push_back(script);
  if (trace_.scriptEvaluated) trace_.scriptEvaluated(script);
  return "";
}

void HeadlessWebView::pageCall(const std::string& callbackId, const std::string& service, const std::string& action,
                               Json::Array arguments) {
  pageMessage(Json(Json::Array{Json(callbackId), Json(service), Json(action), Json(std::move(arguments))}).dump());
}

void HeadlessWebView::pageMessage(const std::string& message) {
  if (bridgeHandler()) bridgeHandler()(message);
}

std::vector<BridgeResult> HeadlessWebView::results() const {
  std::vector<BridgeResult> out;
  for (const auto& s : scripts_) {
    // Scripts of other kinds do not parse as a result and are passed over.
    if (auto r = parsePluginResultScript(s)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<std::string> HeadlessWebView::firedEvents() const {
  std::vector<std::string> out;
  for (const auto& s : scripts_) {
    if (auto e = parsePageEventScript(s)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace platform
