/*
 * Takes a web view from configuration to a loaded page and reacts to how each load ends.
 * Construction copies the shared setup, reads the configuration and subscribes to notifications;
 * viewDidLoad then tests connectivity, and startWithPage resolves the page, wires delegate and
 * bridge, makes start-up plugins and loads. The delegate's callbacks lead back here, where a
 * failure either runs viewDidLoad again or turns to an error page. tryCount and loadingErrorPage_
 * carry the state from one attempt to the next. A shared_ptr must own the controller before it
 * starts, because starting calls shared_from_this.
 */
#include "platform/web/WebContainerViewController.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "platform/app/AppResources.h"
#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/net/Reachability.h"
#include "platform/web/BridgeScript.h"

namespace platform {
namespace {

constexpr double kLoadTimeoutSeconds = 20;

std::mutex& setupMutex() {
  static std::mutex m;
  return m;
}
// Callers hold setupMutex while they touch the returned reference; the slot has no lock of its
// own.
WebContainerSetup& setupSlot() {
  static WebContainerSetup s;
  return s;
}

// Accepts exactly "#RRGGBB" in either letter case; a short form such as "#fff" has four characters
// and gives nullopt.
std::optional<Color> parseHexColor(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 1; i < 7; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  // The digits were shifted in from the left, so red ends up in the top byte: "#FF8000" gives
  // 0xFF8000, hence red 255/255 = 1, green 128/255 = about 0.5 and blue 0, fully opaque.
  return Color{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, 1};
}

}  // namespace

void WebContainerViewController::setDefaultSetup(WebContainerSetup setup) {
  std::lock_guard lock(setupMutex());
  setupSlot() = std::move(setup);
}

// Returns a copy made while the lock is held, so a later setDefaultSetup changes only controllers
// made after it.
WebContainerSetup WebContainerViewController::defaultSetup() {
  std::lock_guard lock(setupMutex());
  return setupSlot();
}

WebContainerViewController::WebContainerViewController() {
  const WebContainerSetup setup = defaultSetup();
  wwwFolderName_ = setup.wwwFolderName;
  std::filesystem::path file;
  // An explicit file wins without a test that it exists. Otherwise the web folder's own config.xml
  // is used, unless that folder is an address, and the resource folder's is the last resort.
  if (setup.configFile) {
    file = *setup.configFile;
  } else if (auto inWeb = AppResources::pathForResource("config.xml", wwwFolderName_);
             inWeb && wwwFolderName_.find("://") == std::string::npos) {
    file = *inWeb;
  } else {
    file = AppResources::resourcePath() / "config.xml";
  }
  auto loaded = WebContainerConfig::load(file);
  if (auto* c = std::get_if<WebContainerConfig>(&loaded)) {
    config_ = std::move(*c);
    for (const auto& problem : config_.pluginProblems()) systemLog("ERROR: " + problem);
  } else {
    // A configuration that fails to load does not stop construction: config_ stays
    // default-constructed, and the reason is kept for configError().
    configError_ = std::get<std::string>(loaded);
    systemLog("ERROR: " + *configError_);
  }
  // The start page gets its default first; the error page has none.
  startPage_ = setup.startPageOverride ? *setup.startPageOverride : config_.startPage.value_or("index.html");
  errorPage = config_.errorPage;
  observeNotifications();
}

WebContainerViewController::~WebContainerViewController() {
  for (const auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
}

void WebContainerViewController::observeNotifications() {
  auto& center = NotificationCenter::defaultCenter();
  // The controller removes these in its destructor, so `this` is valid whenever they run.
  observers_.push_back(
      center.addObserver(kWebContainerPluginHandleOpenURLNotification, nullptr, [this](const Notification& n) {
        // any_cast on a pointer gives null when userInfo holds another type, so such a
        // notification is ignored instead of throwing.
        const Url* url = std::any_cast<Url>(&n.userInfo);
        if (!url) return;
        // Plugins hear of the URL at once, but the page gets it at the next finished load. A
        // second URL arriving before then replaces the first.
        openURL_ = *url;
        for (auto& [name, plugin] : pluginObjects_) plugin->handleOpenURL(*url);
      }));
  observers_.push_back(center.addObserver(kApplicationWillResignActiveNotification, nullptr,
                                          [this](const Notification&) { firePageEvent("resign"); }));
  observers_.push_back(center.addObserver(kApplicationDidEnterBackgroundNotification, nullptr,
                                          [this](const Notification&) { firePageEvent("pause"); }));
  observers_.push_back(center.addObserver(kApplicationWillEnterForegroundNotification, nullptr,
                                          [this](const Notification&) { firePageEvent("resume"); }));
  observers_.push_back(center.addObserver(kApplicationDidBecomeActiveNotification, nullptr,
                                          [this](const Notification&) { firePageEvent("active"); }));
  observers_.push_back(center.addObserver(kApplicationWillTerminateNotification, nullptr, [this](const Notification&) {
    // Plugins are told before the folder is emptied, so onAppTerminate runs ahead of that removal.
    for (auto& [name, plugin] : pluginObjects_) plugin->onAppTerminate();
    emptyTemporaryFolder();
  }));
}

void WebContainerViewController::firePageEvent(const char* event) {
  // Events that arrive before the first start have no page to go to and are dropped.
  if (webView_) webView_->stringByEvaluatingJavaScriptFromString(pageEventScript(event));
}

// Only what the app made there: a home the user chose may keep their own files in tmp.
void WebContainerViewController::emptyTemporaryFolder() { removeTmpFilesMade(); }

// Made on first use and not in the constructor, where shared_from_this has no owner yet and would
// throw. Plugins hold the result weakly, so this member is what keeps it alive for them.
const std::shared_ptr<WebCommandDelegate>& WebContainerViewController::commandDelegate() {
  if (!commandDelegate_) {
    commandDelegate_ =
        std::make_shared<WebCommandDelegate>(std::static_pointer_cast<WebContainerViewController>(shared_from_this()));
  }
  return commandDelegate_;
}

const std::shared_ptr<WebCommandQueue>& WebContainerViewController::commandQueue() {
  if (!commandQueue_) {
    commandQueue_ =
        std::make_shared<WebCommandQueue>(std::static_pointer_cast<WebContainerViewController>(shared_from_this()));
  }
  return commandQueue_;
}

bool WebContainerViewController::connectedToNetwork() { return isConnectedToNetwork(); }

bool isConnectedToNetwork() {
  // The zero address: "is there any route out", asked of the routing state without sending.
  sockaddr_in zero;
  std::memset(&zero, 0, sizeof zero);
  zero.sin_family = AF_INET;
  auto reachability = Reachability::withAddress(reinterpret_cast<const sockaddr*>(&zero), sizeof zero);
  // A reachability object that could not be made and flags that could not be read both end as
  // nullopt, and so take the same offline path.
  const auto flags = reachability ? reachability->flags() : std::nullopt;
  if (!flags) {
    systemLog("Error. Could not recover network reachability flags");
    return false;
  }
  const bool reachable = (*flags & kReachabilityFlagsReachable) != 0;
  const bool needsConnection = (*flags & kReachabilityFlagsConnectionRequired) != 0;
  return reachable && !needsConnection;
}

// Also the retry entry: webView() calls it after a failed load, so an override runs once per
// attempt and connectivity is tested afresh each time.
void WebContainerViewController::viewDidLoad() {
  if (!connectedToNetwork()) {
    // Returns before the base handler because viewLoadErrorPage calls it itself; otherwise it
    // would run twice in one attempt.
    viewLoadErrorPage();
    return;
  }
  ViewController::viewDidLoad();
  loadingErrorPage_ = false;
  startWithPage(startPage_);
}

void WebContainerViewController::viewLoadErrorPage() {
  ViewController::viewDidLoad();
  // Set before the load starts, since the failure handler reads it to tell a failed error page
  // from a failed start page.
  loadingErrorPage_ = true;
  startWithPage(errorPage);
}

// Tries three readings in order: the page as a full address, the page under an address folder,
// then a file in the resources. An empty page leaves both url and errorText unset, which
// startWithPage takes as "show an empty page".
WebContainerViewController::PageAddress WebContainerViewController::resolvePage(const std::string& page,
                                                                                const std::string& folder) {
  PageAddress out;
  if (page.empty()) return out;
  if (page.find("://") != std::string::npos) {
    out.url = Url::parse(page);
    if (!out.url) out.errorText = "ERROR: Start Page '" + page + "' is not a valid address.";
    return out;
  }
  if (folder.find("://") != std::string::npos) {
    out.url = Url::parse(folder + "/" + page);
    if (!out.url) out.errorText = "ERROR: Start Page '" + folder + "/" + page + "' is not a valid address.";
    return out;
  }
  // Query and fragment are not part of the file name: "index.html?x=1#top" is looked up as
  // "index.html", and "?x=1#top" is put back on the file's address.
  const auto cut = page.find_first_of("?#");
  const std::string path = page.substr(0, cut);
  // The test for npos is needed, as substr throws when its start lies past the end.
  const std::string suffix = cut == std::string::npos ? "" : page.substr(cut);
  if (auto file = AppResources::pathForResource(path, folder)) {
    out.url = Url::parse(Url::fileUrl(std::filesystem::absolute(*file)).absoluteString() + suffix);
  }
  if (out.url) return out;
  // A page that is there but cannot be reached (its folder closed to the app, say) is told as such,
  // with the system's reason: "not found" would send the person looking for a missing file.
  std::error_code ec;
  const auto relative = std::filesystem::path(folder) / path;
  // Asks the system only for the reason of the failure; the status itself is discarded. An
  // absolute path is left out because joining it would replace the resource folder, and it is then
  // reported as not found.
  if (!relative.is_absolute()) (void)std::filesystem::status(AppResources::resourcePath() / relative, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    out.unreadable = ec.message();
    out.errorText = "ERROR: Start Page at '" + folder + "/" + page + "' cannot be read: " + *out.unreadable + ".";
  } else {
    out.errorText = "ERROR: Start Page at '" + folder + "/" + page + "' was not found.";
  }
  return out;
}

// Runs for every attempt, retries included. The web view is made once and reused, while the
// delegate and bridge handler are set anew. The view must exist before preferences and plugins use
// it, and all of them come before the load so that they are in place when the page runs.
void WebContainerViewController::startWithPage(const std::string& page) {
  const PageAddress address = resolvePage(page);
  if (address.errorText) systemLog(*address.errorText);

  if (!webView_) {
    webView_ = WebView::make(view()->bounds());
    view()->addSubview(webView_);
  }
  // A fresh delegate for this start; the web view holds it weakly.
  auto delegate = std::make_shared<WebViewDelegate>();
  // The controller owns the delegate, so a strong pointer in these callbacks would form a cycle
  // and keep both alive.
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<WebContainerViewController>(weak.lock()); };
  delegate->webViewDidStartLoad = [self](WebView& wv) {
    if (auto c = self()) c->webViewDidStartLoad(wv);
  };
  delegate->webViewDidFinishLoad = [self](WebView& wv) {
    if (auto c = self()) c->webViewDidFinishLoad(wv);
  };
  delegate->didFailLoadWithError = [self](WebView& wv, const UrlError& e) {
    if (auto c = self()) c->webView(wv, e);
  };
  // The web view's own reference is weak; without this member the delegate would die at the end of
  // this method and no load would be reported.
  webViewDelegate_ = delegate;
  webView_->setDelegate(delegate);
  // Weak for the same reason: the view stores this handler, and a strong pointer to the view would
  // make it keep itself alive.
  std::weak_ptr<WebCommandQueue> queue = commandQueue();
  std::weak_ptr<WebView> view = webView_;
  webView_->setBridgeHandler([queue, view](const std::string& message) {
    auto q = queue.lock();
    auto v = view.lock();
    // The page is told by the one shown as its message comes: its answers go to it alone.
    if (q && v) q->enqueueMessage(message, v->pageNumber());
  });
  applyPreferences();
  loadStartupPlugins();

  // Set before the load call, because the finish and failure handlers clear it; set afterwards, it
  // could stay locked if a load ended within the call.
  userAgentLocked_ = true;
  if (address.url) {
    webView_->loadRequest(UrlRequest(*address.url, UrlCachePolicy::UseProtocolCachePolicy, kLoadTimeoutSeconds));
  } else if (address.errorText) {
    // The message contains the configured page name, so it is escaped to show as text and not be
    // read as markup.
    webView_->loadHTMLString("<html><body> " + htmlEscape(*address.errorText) + " </body></html>", std::nullopt);
  } else {
    // No page configured: an empty page, which finishes and so never feeds the failed-load retry.
    webView_->loadHTMLString("", std::nullopt);
  }
}

void WebContainerViewController::applyPreferences() {
  if (auto it = config_.preferences.find("backgroundcolor"); it != config_.preferences.end()) {
    // A colour that does not parse leaves the background unchanged.
    if (auto c = parseHexColor(it->second)) webView_->setBackgroundColor(*c);
  }
}

void WebContainerViewController::loadStartupPlugins() {
  for (const auto& entry : config_.plugins) {
    // On a retry the plugin made earlier is found again, so it is not initialised twice. A service
    // whose class is unknown is passed over.
    if (entry.onload) getCommandInstance(entry.service);
  }
}

std::shared_ptr<WebPlugin> WebContainerViewController::getCommandInstance(const std::string& service) {
  const WebPluginEntry* entry = config_.pluginForService(service);
  if (!entry) return nullptr;
  // Objects are kept by class name, so two services mapped to one class share a single plugin.
  if (auto it = pluginObjects_.find(entry->className); it != pluginObjects_.end()) return it->second;
  auto plugin = PluginRegistry::make(entry->className);
  if (!plugin) return nullptr;
  plugin->webView = webView_;
  plugin->viewController = std::static_pointer_cast<WebContainerViewController>(shared_from_this());
  plugin->commandDelegate = commandDelegate();
  // Stored before pluginInitialize, so that a lookup of the same service from inside it finds this
  // object instead of making another.
  pluginObjects_[entry->className] = plugin;
  plugin->pluginInitialize();
  return plugin;
}

bool WebContainerViewController::pluginsAwaitingAnswers() const {
  for (const auto& [name, plugin] : pluginObjects_) {
    if (plugin && plugin->awaitingAnswers()) return true;
  }
  return false;
}

void WebContainerViewController::webViewDidStartLoad(WebView&) {
  Application::shared().setNetworkActivityIndicatorVisible(true);
}

void WebContainerViewController::webViewDidFinishLoad(WebView& wv) {
  tryCount = 0;
  userAgentLocked_ = false;
  Application::shared().setNetworkActivityIndicatorVisible(false);
  if (openURL_) {
    const std::string script = handleOpenURLScript(openURL_->absoluteString());
    // Cleared before the script runs, so a load that finishes as a result of it cannot replay the
    // same URL.
    openURL_.reset();
    wv.stringByEvaluatingJavaScriptFromString(script);
  }
  // Posted last: observers meet a page that has already been handed the opened URL.
  NotificationCenter::defaultCenter().post(kWebContainerPageDidLoadNotification, &wv);
}

void WebContainerViewController::webView(WebView& wv, const UrlError& error) {
  userAgentLocked_ = false;
  Application::shared().setNetworkActivityIndicatorVisible(false);
  if (loadingErrorPage_) {
    // The error page itself failed (a remote one, offline): retrying would restart the start page
    // and fail again at once, for ever. Show the failure as a generated page, which always loads.
    loadingErrorPage_ = false;
    tryCount = 0;
    const std::string text = "ERROR: Error Page '" + errorPage + "' failed to load.";
    systemLog(text);
    wv.loadHTMLString("<html><body> " + htmlEscape(text) + " </body></html>", std::nullopt);
    systemLog("Failed to load webpage with error: " + error.localizedDescription);
    return;
  }
  // Failures 1 and 2 start the start page again; the third makes tryCount 3 and shows the error
  // page, so a failing start page is loaded three times at most. If the network is gone at a
  // retry, viewDidLoad goes to the error page sooner.
  ++tryCount;
  if (tryCount < 3) {
    viewDidLoad();
  } else {
    viewLoadErrorPage();
    tryCount = 0;
  }
  systemLog("Failed to load webpage with error: " + error.localizedDescription);
}

}  // namespace platform
