/*
 * Runs web pages in a window that slides in over the app, with a controller that owns the web view
 * and a kit that owns the window, the navigation bar and the button actions. Web view events go
 * from the controller to the kit, which answers bridge URLs itself and passes other navigations
 * and the errors to its own delegate. Closing can start from the bar button, the page or the
 * caller; the controller reports it at most once per attached delegate, and the kit's window_ and
 * isClosing_ checks absorb repeated calls. The kit must be held by a shared_ptr, because it hands
 * out weak references to itself.
 */
#include "openplatform/VkpWebViewKit.h"

#include <iterator>

#include "openplatform/VkpWebNavigationController.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/UrlEscaping.h"
#include "platform/app/AppResources.h"
#include "platform/device/DeviceProfile.h"
#include "platform/fs/AppFolders.h"
#include "platform/text/Ascii.h"
#include "platform/ui/ViewAnimation.h"

namespace openplatform {
namespace {

// The bundle's local dialog page is a few kilobytes.
constexpr size_t kMaxLocalPageBytes = 1u << 20;

using platform::Rect;

Rect screenBounds() {
  const auto s = platform::Device::screen();
  return Rect::make(0, 0, s.width > 0 ? s.width : 320, s.height > 0 ? s.height : 480);
}

Rect shifted(Rect r, double dx) {
  r.origin.x += dx;
  return r;
}

// Letter case is ignored, so "YES" and "True" count as set; an absent text or another value such
// as "2" gives false.
bool flagFromText(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string t = platform::lowercased(*text);
  return t == "1" || t == "yes" || t == "true";
}

// The host as written in the URL text (parsers lower-case it; method names have upper case).
std::string rawHost(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return "";
  const size_t from = start + 3;
  const size_t end = url.find_first_of("/?#", from);
  return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Empty segments are skipped, so "/a//b" gives two arguments, and an empty argument can't be
// passed between others. The path is split before it is unescaped, so a slash that comes out of
// unescaping stays within its argument.
std::vector<std::optional<std::string>> pathArguments(const platform::Url& url) {
  std::vector<std::optional<std::string>> out;
  const std::string& path = url.path();
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(percentUnescape(path.substr(i, j - i)));
    i = j;
  }
  return out;
}

}  // namespace

// ---- controller ----

VkpWebViewController::VkpWebViewController(std::string url, std::optional<std::string> title,
                                           std::weak_ptr<VkpWebViewControllerDelegate> delegate)
    : webTitle_(std::move(title)), requestURLStr_(std::move(url)), delegate_(std::move(delegate)) {}

VkpWebViewController::~VkpWebViewController() {
  if (webview_) webview_->stopLoading();
}

bool VkpWebViewController::isLocalDialogPage(const std::string& url) {
  // The host must be "localhost" and the last path segment exactly "local.html": "/a/local.html"
  // matches, "/local.html/b" does not. The query plays no part.
  auto u = platform::Url::parse(url);
  if (!u || u->host() != "localhost") return false;
  const std::string& p = u->path();
  const size_t slash = p.rfind('/');
  return p.substr(slash == std::string::npos ? 0 : slash + 1) == "local.html";
}

std::string VkpWebViewController::dialogPageBaseHost() {
  auto host = OpenPlatformSettings::current().mobileApiHost;
  if (host.rfind("http://", 0) == 0) host = "https://" + host.substr(7);
  return host;
}

void VkpWebViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  webview_ = platform::WebView::make(view()->bounds());
  view()->addSubview(webview_);
  webDelegate_ = std::make_shared<platform::WebViewDelegate>();
  // The blocks hold the controller weakly, because it owns the delegate object that stores them;
  // strong references would form a cycle and neither would be freed.
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<VkpWebViewController>(weak.lock()); };
  webDelegate_->webViewDidStartLoad = [self](platform::WebView&) {
    if (auto c = self()) c->indicatorAnimating_ = true;
  };
  webDelegate_->webViewDidFinishLoad = [self](platform::WebView& web) {
    auto c = self();
    if (!c) return;
    c->indicatorAnimating_ = false;
    // Only an absent title is taken from the page (an empty one was chosen); engines may answer later.
    if (c->webTitle_) return;
    web.evaluateJavaScript("document.title", [self](std::optional<std::string> title) {
      // Looked up and checked again when the answer arrives: the controller may be gone by then,
      // or may have been given a title that must not be overwritten.
      auto c = self();
      if (c && !c->webTitle_ && title) c->webTitle_ = std::move(*title);
    });
  };
  webDelegate_->didFailLoadWithError = [self](platform::WebView&, const platform::UrlError& e) {
    auto c = self();
    if (!c) return;
    c->indicatorAnimating_ = false;
    // Kept as well as reported, so that tellClosed can pass it on as the outcome when the page
    // closes.
    c->error_ = e;
    if (auto d = c->delegate_.lock()) d->webViewControllerDidFailLoad(*c, e);
  };
  webDelegate_->shouldStartLoadWithRequest = [self](platform::WebView&, const platform::UrlRequest& r,
                                                    platform::WebNavigationType t) {
    // With the controller gone the navigation is refused; with only its delegate gone it is
    // allowed. The strong references taken here keep controller and kit alive through the call,
    // which matters when a bridge URL closes the window before the call returns.
    auto c = self();
    if (!c) return false;
    auto d = c->delegate_.lock();
    return d ? d->webViewControllerShouldStartLoad(*c, r, t) : true;
  };
  webview_->setDelegate(webDelegate_);
  // Comes after setDelegate, so that the first navigation is already put to the delegate.
  loadURL();
}

void VkpWebViewController::loadURL() {
  // Before the view has loaded there is no web view and the call does nothing; viewDidLoad calls
  // it again with the address set by then.
  if (!webview_) return;
  if (isLocalDialogPage(requestURLStr_)) {
    auto page = platform::AppResources::pathForResource("VornexOpenApi_IOS_Bundle.bundle/local.html");
    std::string html;
    if (page) {
      if (const auto bytes = platform::readFile(*page, kMaxLocalPageBytes)) html.assign(bytes->begin(), bytes->end());
    }
    auto u = platform::Url::parse(requestURLStr_);
    std::string base = dialogPageBaseHost() + "/";
    // The bundled page is loaded under the API host with the query of the requested address: a
    // request ending in "local.html?a=1" gets the base host followed by "/?a=1", where the page's
    // scripts can read it. If the file can't be read, an empty page is loaded.
    if (u && u->query()) base += "?" + *u->query();
    webview_->loadHTMLString(html, platform::Url::parse(base));
    return;
  }
  auto url = platform::Url::parse(requestURLStr_);
  platform::UrlRequest request;
  request.url = url;
  request.cachePolicy = platform::UrlCachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = 30;
  webview_->loadRequest(request);
}

void VkpWebViewController::stopLoad() {
  if (webview_) webview_->stopLoading();
}

void VkpWebViewController::tellClosed() {
  // The delegate is detached before it is told. A close is followed by viewDidDisappear, and the
  // delegate's own reaction can lead back here; both then find no delegate, so the close is
  // reported once.
  auto d = delegate_.lock();
  delegate_.reset();
  if (d) d->webViewControllerDidClose(*this, error_);
}

void VkpWebViewController::doClose() {
  nloadCount_ = 0;
  finished_ = true;
  tellClosed();
}

void VkpWebViewController::viewDidDisappear(bool) { tellClosed(); }

bool VkpWebViewController::shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation o) { return true; }

// ---- kit ----

std::shared_ptr<VkpWebViewKit> VkpWebViewKit::create(std::string url, std::optional<std::string> title,
                                                     std::weak_ptr<VkpWebViewKitDelegate> delegate) {
  std::shared_ptr<VkpWebViewKit> kit(new VkpWebViewKit());
  kit->requestUrl_ = std::move(url);
  kit->webTitle_ = std::move(title);
  kit->delegate_ = std::move(delegate);
  return kit;
}

VkpWebViewKit::~VkpWebViewKit() {
  // A controller given out by getViewController may outlive the kit, so it is detached first.
  if (webViewController_) webViewController_->setDelegate({});
  if (window_) window_->setRootViewController(nullptr);
  // If the kit goes away while it is still open, the app's window would otherwise stay beside the
  // screen. It is set to the full screen bounds, without animation.
  if (movedWindow_) movedWindow_->setFrame(screenBounds());
}

std::shared_ptr<VkpWebViewController> VkpWebViewKit::makeController() {
  // The controller gets a weak reference, since the kit holds the controller strongly.
  // shared_from_this needs an owning shared_ptr, so this can't run from a constructor or
  // destructor.
  std::weak_ptr<VkpWebViewControllerDelegate> me =
      std::static_pointer_cast<VkpWebViewControllerDelegate>(shared_from_this());
  return std::make_shared<VkpWebViewController>(requestUrl_, webTitle_, me);
}

bool VkpWebViewKit::open() {
  if (window_) {
    // An open kit drops its old window without moving the others back.
    if (webViewController_) webViewController_->setDelegate({});
    window_->setRootViewController(nullptr);
    window_.reset();
    windowsArray_.clear();
  }
  keywindow_ = platform::Window::keyWindow();
  const Rect bounds = screenBounds();
  // The window starts one screen width to the left, at x = -320 on a 320 wide screen, and the
  // animation below brings it to 0.
  window_ = std::make_shared<platform::Window>(shifted(bounds, -bounds.size.width));
  webViewController_ = makeController();
  navigation_ = VkpWebNavigationController::create(webViewController_);
  webViewController_->setTitle(webTitle_);
  webViewController_->navigationItem().title = webTitle_;
  auto close = createNavigationBarButton(std::string("关闭"), std::nullopt);
  std::weak_ptr<VkpWebViewKit> weak = shared_from_this();
  // A button made without a script does nothing when tapped, so its action is replaced by one that
  // closes the kit. The weak reference keeps the button from holding the kit that holds it through
  // the navigation controller.
  close->action = [weak] {
    if (auto k = weak.lock()) k->onClickClose();
  };
  webViewController_->navigationItem().leftBarButtonItem = close;
  if (VkpWebViewController::isLocalDialogPage(requestUrl_)) navigation_->navigationBar()->setHidden(true);
  window_->setRootViewController(navigation_);
  window_->makeKeyAndVisible();
  platform::ViewAnimation::beginAnimations(std::string("moveIntoFrame"), nullptr);
  platform::ViewAnimation::setAnimationDuration(kMoveInSeconds);
  window_->setFrame(bounds);
  platform::ViewAnimation::commitAnimations();
  // The web view is the navigation root's view: load it now, as showing the window does.
  webViewController_->view();
  windowsArray_.push_back(window_);
  moveOtherWindowOutOfFrame();
  return true;
}

void VkpWebViewKit::moveOtherWindowOutOfFrame() {
  // The app's key window is the other window the kit slides out of the screen (to the right).
  if (!keywindow_ || keywindow_ == window_) return;
  const Rect bounds = screenBounds();
  const Rect f = keywindow_->frame();
  // A window that lies wholly to the left or right is left where it is. On a reopening this can be
  // the window moved by the first open, now at x = 320; shifting it again would put it at 640,
  // while closing shifts back only once. movedWindow_ still names it, so that one shift returns it
  // to 0.
  const bool offScreen = f.origin.x >= bounds.size.width || f.origin.x + f.size.width <= 0;
  if (offScreen) {
    windowsArray_.push_back(keywindow_);
    return;
  }
  platform::ViewAnimation::beginAnimations(std::string("MoveAllWindowOutOfScreen"), nullptr);
  platform::ViewAnimation::setAnimationDuration(kMoveOutSeconds);
  keywindow_->setFrame(shifted(f, bounds.size.width));
  platform::ViewAnimation::commitAnimations();
  movedWindow_ = keywindow_;
}

void VkpWebViewKit::moveOtherWindowIntoFrame(bool animated) {
  if (!movedWindow_) return;
  if (animated) {
    platform::ViewAnimation::beginAnimations(std::string("MoveAllWindowIntoScreen"), nullptr);
    platform::ViewAnimation::setAnimationDuration(kMoveOutSeconds);
  }
  movedWindow_->setFrame(shifted(movedWindow_->frame(), -screenBounds().size.width));
  if (animated) platform::ViewAnimation::commitAnimations();
  // Forgotten once it is back, so that a second call can't shift it beyond the left edge.
  movedWindow_.reset();
}

void VkpWebViewKit::openWithUrl(std::string url, std::optional<std::string> title,
                                std::weak_ptr<VkpWebViewKitDelegate> delegate) {
  // The three values are stored before open, which builds the controller from them and decides
  // from the address whether to hide the bar.
  requestUrl_ = std::move(url);
  webTitle_ = std::move(title);
  delegate_ = std::move(delegate);
  open();
}

void VkpWebViewKit::loadURL(std::string url, std::optional<std::string> title,
                            std::weak_ptr<VkpWebViewKitDelegate> delegate) {
  requestUrl_ = std::move(url);
  webTitle_ = std::move(title);
  delegate_ = std::move(delegate);
  // Without a window there is nothing to reuse and open does the whole work, including the first
  // load. Otherwise the page changes in place and no window moves.
  if (!webViewController_ || !window_) {
    open();
    return;
  }
  webViewController_->setWebTitle(webTitle_);
  // A controller drops its delegate once it has reported a close, so it is attached again; without
  // it the new page's navigations and closing wouldn't reach the kit.
  webViewController_->setDelegate(std::static_pointer_cast<VkpWebViewControllerDelegate>(shared_from_this()));
  webViewController_->setRequestURL(requestUrl_);
  webViewController_->loadURL();
}

std::shared_ptr<VkpWebViewController> VkpWebViewKit::getViewController(std::string url,
                                                                       std::optional<std::string> title,
                                                                       std::weak_ptr<VkpWebViewKitDelegate> delegate) {
  requestUrl_ = std::move(url);
  webTitle_ = std::move(title);
  delegate_ = std::move(delegate);
  // No window is made, so for a kit used only this way doClose and closeWindow return at once and
  // the presenter has to remove the controller.
  webViewController_ = makeController();
  return webViewController_;
}

void VkpWebViewKit::doClose() {
  // isClosing_ stays set until closeWindow runs at the end of the animation. Without it a second
  // call in between would start another slide and another stop callback.
  if (!window_ || isClosing_) return;
  isClosing_ = true;
  moveOtherWindowIntoFrame(true);
  windowsArray_.clear();
  std::weak_ptr<VkpWebViewKit> weak = shared_from_this();
  platform::ViewAnimation::beginAnimations(std::string("moveOutOfFrame"), nullptr);
  platform::ViewAnimation::setAnimationDuration(kMoveOutSeconds);
  platform::ViewAnimation::setAnimationDelegate(std::static_pointer_cast<void>(shared_from_this()));
  platform::ViewAnimation::setAnimationDidStopSelector([weak](const std::optional<std::string>&, bool, void*) {
    if (auto k = weak.lock()) k->closeWindow();
  });
  window_->setFrame(shifted(screenBounds(), -screenBounds().size.width));
  platform::ViewAnimation::commitAnimations();
}

void VkpWebViewKit::doCloseWithNotAnimation() {
  if (!window_ || isClosing_) return;
  isClosing_ = true;
  moveOtherWindowIntoFrame(false);
  windowsArray_.clear();
  window_->setFrame(shifted(screenBounds(), -screenBounds().size.width));
  closeWindow();
}

void VkpWebViewKit::closeWindow() {
  if (!window_) return;
  auto self = shared_from_this();  // the delegate told below may drop its last reference
  if (keywindow_) {
    keywindow_->makeKeyAndVisible();
    keywindow_.reset();
  }
  // Window and controller are moved into locals before the controller reports below. That report
  // leads back into doClose, which finds window_ empty and returns, while the locals keep both
  // objects alive to the end.
  auto window = std::move(window_);
  window->setHidden(true);
  window->setRootViewController(nullptr);
  windowsArray_.clear();
  navigation_.reset();
  auto controller = std::move(webViewController_);
  isClosing_ = false;
  // Removing the root controller makes it disappear, which reports the page's fate.
  if (controller) {
    // Loading stops first. If the close was already reported, as after a tap on the close button,
    // viewDidDisappear finds no delegate and nothing is told twice.
    controller->stopLoad();
    controller->viewDidDisappear(false);
  }
}

void VkpWebViewKit::setNavigationTitle(const std::optional<std::string>& title) {
  if (!webViewController_) return;
  webViewController_->navigationItem().title = title;
}

std::shared_ptr<VkpBarButton> VkpWebViewKit::createNavigationBarButton(const std::optional<std::string>& title,
                                                                       const std::optional<std::string>& js) {
  auto b = std::make_shared<VkpBarButton>();
  b->title = title;
  // Two titles select a special kind; another title, or none, gives a bordered button.
  b->kind = title == "取消"   ? VkpBarButton::Kind::Cancel
            : title == "完成" ? VkpBarButton::Kind::Done
                              : VkpBarButton::Kind::Bordered;
  b->bindingJS = js;
  std::weak_ptr<VkpWebViewKit> weak = shared_from_this();
  // The action is stored in the button itself, so a strong reference to the button would keep it
  // alive for good.
  std::weak_ptr<VkpBarButton> wb = b;
  b->action = [weak, wb] {
    auto k = weak.lock();
    auto button = wb.lock();
    if (k && button) k->onClickBarButton(*button);
  };
  return b;
}

void VkpWebViewKit::setLeftNavigationBarButton(const std::optional<std::string>& title,
                                               const std::optional<std::string>& js) {
  if (webViewController_) webViewController_->navigationItem().leftBarButtonItem = createNavigationBarButton(title, js);
}

void VkpWebViewKit::setRightNavigationBarButton(const std::optional<std::string>& title,
                                                const std::optional<std::string>& js) {
  if (webViewController_)
    webViewController_->navigationItem().rightBarButtonItem = createNavigationBarButton(title, js);
}

void VkpWebViewKit::setNavigationBarHidden(const std::optional<std::string>& hidden,
                                           const std::optional<std::string>&) {
  // Only the first argument counts; the change is made without animation whatever the second one
  // says.
  if (navigation_) navigation_->navigationBar()->setHidden(flagFromText(hidden));
}

void VkpWebViewKit::onClickClose() {
  auto self = shared_from_this();
  // The controller reports the close, and through webViewControllerDidClose this already starts
  // the kit's doClose. The call after it then returns at the isClosing_ check, but still closes
  // the window if the controller had no delegate left to tell.
  if (webViewController_) webViewController_->doClose();
  doClose();
}

void VkpWebViewKit::onClickBarButton(const VkpBarButton& button) {
  if (!button.bindingJS || !webViewController_ || !webViewController_->webView()) return;
  webViewController_->webView()->stringByEvaluatingJavaScriptFromString(*button.bindingJS);
}

bool VkpWebViewKit::runBridgeCall(const std::string& text) {
  auto url = platform::Url::parse(text);
  if (!url) return false;
  // The page writes '-' where the method name has ':'. A host
  // "setLeftNavigationBarButton-bindingJS-" with path "/Back/go()" becomes
  // "setleftnavigationbarbutton:bindingjs:" with "Back" as the title and "go()" as the script.
  std::string method = rawHost(text);
  for (char& c : method) {
    if (c == '-') c = ':';
  }
  method = platform::lowercased(method);
  auto args = pathArguments(*url);
  // A missing argument is passed as absent, and surplus ones are ignored.
  auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::nullopt; };
  // The page methods, and nothing else: a page (or a page it navigated to) reaches only these.
  if (method == "setnavigationtitle:") {
    setNavigationTitle(arg(0));
  } else if (method == "setleftnavigationbarbutton:bindingjs:") {
    setLeftNavigationBarButton(arg(0), arg(1));
  } else if (method == "setrightnavigationbarbutton:bindingjs:") {
    setRightNavigationBarButton(arg(0), arg(1));
  } else if (method == "setnavigationbarhidden:animated:") {
    setNavigationBarHidden(arg(0), arg(1));
  } else if (method == "doclose") {
    doClose();
  } else if (method == "doclosewithnotanimation") {
    doCloseWithNotAnimation();
  } else {
    return false;
  }
  return true;
}

void VkpWebViewKit::webViewControllerDidClose(VkpWebViewController&, const std::optional<platform::UrlError>& error) {
  // The delegate may release its last reference to the kit while it is told, and doClose still
  // needs the kit afterwards.
  auto self = shared_from_this();
  if (auto d = delegate_.lock()) d->webViewKitDidFinished(*this, error);
  doClose();
}

void VkpWebViewKit::webViewControllerDidFailLoad(VkpWebViewController&, const platform::UrlError& error) {
  auto d = delegate_.lock();
  if (!d) return;
  // The order of the cases matters only in that both special codes come before the general one.
  // WebKit raises the interrupted code when a policy decision stops a load, as happens when a
  // navigation is refused, so it isn't passed on as a failure.
  if (error.code == platform::UrlError::Cancelled) {
    d->webViewKitDidLoadWithContentError(*this, error);
  } else if (error.code == kWebKitErrorFrameLoadInterrupted) {
    return;
  } else {
    d->webViewKitDidLoadWithNetworkError(*this, error);
  }
}

bool VkpWebViewKit::webViewControllerShouldStartLoad(VkpWebViewController&, const platform::UrlRequest& request,
                                                     platform::WebNavigationType type) {
  const std::string text = request.url ? request.url->absoluteString() : "";
  // A bridge URL is a call and not a page: the navigation is refused even when runBridgeCall knows
  // no such method, and the delegate isn't asked. Other requests are allowed if there is no
  // delegate.
  if (request.url && request.url->scheme() == platform::lowercased(kBridgeScheme)) {
    runBridgeCall(text);
    return false;
  }
  auto d = delegate_.lock();
  return d ? d->webViewKitShouldStartLoad(*this, request, type) : true;
}

}  // namespace openplatform
