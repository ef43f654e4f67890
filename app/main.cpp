// kuile: runs the app. On a desktop (a display present, and the program built with WebKitGTK) the
// pages show in a window, in a real web engine; elsewhere (servers, CI) they run in the headless
// engine. Either way page loads, failures and evaluated scripts are printed on standard output, and
// standard input plays the system and the page, one command a line (see `help`).
//
// Built twice: `kuile` has the headless engine only, and hands a desktop run to `kuile_desktop`
// (the same program with the WebKitGTK engine, beside it) by executing it in its place, so a
// headless run or `--help` never loads GTK or WebKit (some 180 libraries, half of a start).

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/AGAppDelegate.h"
#include "app/AnalyticsHooks.h"
#include "app/AppFolderCheck.h"
#include "app/AppHooks.h"
#include "app/LoginSettings.h"
#include "app/OpenPlatformHooks.h"
#include "app/PushHooks.h"
#include "app/ShareHooks.h"
#include "platform/app/AppResources.h"
#include "platform/app/Application.h"
#include "platform/app/StandardOutput.h"
#include "platform/app/TerminationSignals.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/json/Json.h"
#include "platform/net/Reachability.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/settings/Settings.h"
#include "platform/share/ShareSheet.h"
#include "platform/text/Hex.h"
#include "platform/text/ShownText.h"
#include "platform/text/Utf8.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/web/HeadlessWebView.h"
#include "platform/web/WebCommandQueue.h"
#include "platform/web/WebContainerConfig.h"
#include "platform/web/WebContainerViewController.h"
#ifdef KUILE_HAVE_DESKTOP
#include "platform/web/gtk/DesktopEngine.h"
#include "platform/web/gtk/GtkShareSheet.h"
#endif

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr const char* kUsage =
    "usage: kuile [--engine desktop|headless] [--web DIR|URL] [--config FILE] [--start-page PAGE] [--home DIR]\n"
    "             [--network on|off] [--wait SECONDS]\n"
    "  --engine      desktop: a window with the pages in WebKitGTK (default when a display is present);\n"
    "                headless: no window, the page played from standard input (default elsewhere)\n"
    "  --web         the web folder (default: the source tree's www/), or an address its pages live under\n"
    "  --config      the container's configuration (default: config.xml in the web folder)\n"
    "  --start-page  a page name or address in place of the configured start page\n"
    "  --home        the app's home folder (default: $KUILE_HOME, else the XDG data folder)\n"
    "  --network     force the network state the app sees (default: the machine's)\n"
    "  --wait        how long a console line waits for page loads and plugin answers still on their\n"
    "                way before the next line runs (default 60)\n";

constexpr const char* kHelp =
    "commands:\n"
    "  call SERVICE ACTION [JSON-ARRAY]  the page calls a plugin action\n"
    "  network on|off|auto               force the network state, or use the machine's\n"
    "  open URL                          the system opens the app with URL\n"
    "  background | foreground           the app leaves or comes back to the screen\n"
    "  memory-warning                    the system is short of memory\n"
    "  token HEX                         the system hands the app its device token\n"
    "  share [N|cancel]                  list the share sheet's targets, press target N (from 1), or cancel\n"
    "  alert [N]                         list the buttons of the alert on top, or press its button N (from 1)\n"
    "  page                              print the page shown as HTML (headless: as it was loaded)\n"
    "  eval SCRIPT                       desktop: run SCRIPT in the page and print its result\n"
    "  quit                              the system terminates the app (also at end of input when\n"
    "                                    headless; on the desktop closing the window ends it)\n";

void say(const std::string& line) { printOut(line + "\n"); }

std::weak_ptr<HeadlessWebView>& engine() {
  static std::weak_ptr<HeadlessWebView> view;
  return view;
}

// The web view shown, whichever engine made it.
std::weak_ptr<WebView>& shownView() {
  static std::weak_ptr<WebView> view;
  return view;
}

// How long one console line waits for what it started (--wait).
std::chrono::milliseconds& settleLimit() {
  static std::chrono::milliseconds limit = std::chrono::seconds(60);
  return limit;
}

#ifdef KUILE_HAVE_DESKTOP
std::shared_ptr<GtkWebView> desktopView() { return std::dynamic_pointer_cast<GtkWebView>(shownView().lock()); }

// Scripts the console ran in the page whose completion has not come back yet. A page call posts
// its message while its script runs, and the engine answers scripts in order, so when a later
// script has come back the call has reached native. Main thread.
int& desktopScriptsOut() {
  static int n = 0;
  return n;
}
void desktopRoundTrip(GtkWebView& view) {
  // Counted until the answer comes back, or the engine drops it with the page.
  std::shared_ptr<void> out(nullptr, [](void*) { --desktopScriptsOut(); });
  ++desktopScriptsOut();
  view.evaluate("0", [out](std::optional<std::string>) {});
}

// The page itself makes the call, through its bridge script, and its callback prints the answer.
void desktopCall(GtkWebView& view, const std::string& service, const std::string& action, const Json::Array& args) {
  const std::string body =
      "return await new Promise(function (resolve) {\n"
      "  var id = kuile.exec(function (m) { resolve([id, 'OK', m === undefined ? null : m]); },\n"
      "                      function (m) { resolve([id, 'ERROR', m === undefined ? null : m]); },\n"
      "                      " +
      Json(service).dump() + ", " + Json(action).dump() + ", " + Json(args).dump() +
      ");\n"
      "});";
  view.callAsyncFunction(body, [](std::optional<std::string> json) {
    const auto answer = json ? Json::tryParse(*json) : std::nullopt;
    const Json::Array* a = answer ? answer->asArray() : nullptr;
    if (!a || a->size() != 3 || !(*a)[0].asString() || !(*a)[1].asString()) return say("[callback] none");
    say("[callback] " + *(*a)[0].asString() + " " + *(*a)[1].asString() + " " + (*a)[2].dump());
  });
  desktopRoundTrip(view);
}
#endif

void setNetwork(const std::string& state) {
  if (state == "on") Reachability::setOverrideForTesting(ReachabilityOverride::online());
  else if (state == "off") Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  else if (state == "auto") Reachability::setOverrideForTesting(std::nullopt);
  else return say("[console] network: on, off or auto");
  say("[console] network " + state);
}

// `alert [N]`: the alert on top (the last shown that is still up), as a person sees its buttons.
void pressAlertButton(std::istringstream& in) {
  const auto alerts = AlertView::visibleAlerts();
  if (alerts.empty()) return say("[alert] none shown");
  const auto& alert = alerts.back();
  const auto& titles = alert->buttonTitles();
  std::string arg;
  in >> arg;
  if (arg.empty()) {
    for (std::size_t i = 0; i < titles.size(); ++i) say("[alert] " + std::to_string(i + 1) + " " + titles[i]);
    return;
  }
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), index);
  if (ec != std::errc() || end != arg.data() + arg.size() || index == 0 || index > titles.size()) {
    return say("[alert] no button " + arg);
  }
  alert->dismissWithClickedButtonIndex(static_cast<int>(index - 1));
  say("[alert] pressed " + arg);
}

void runCommand(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word.empty()) return;
  if (word == "call") {
    std::string service, action, rest;
    in >> service >> action;
    std::getline(in, rest);
    Json::Array args;
    if (rest.size() > WebCommandQueue::kMaxMessageBytes) {
      return say("[console] call: the line is " + std::to_string(rest.size()) + " bytes, over the page call limit of " +
                 std::to_string(WebCommandQueue::kMaxMessageBytes));
    }
    if (const auto first = rest.find_first_not_of(" \t"); first != std::string::npos) {
      // One level less deep than a page call allows: the call itself holds the arguments.
      Json::Limits limits;
      --limits.maxDepth;
      auto parsed = Json::parse(rest, limits);
      if (const auto* e = std::get_if<Json::ParseError>(&parsed); e && rest[first] == '[') {
        const std::size_t at = e->offset > first ? e->offset - first : 0;
        return say("[console] call: the arguments are not a readable JSON array: " + e->message + " (at byte " +
                   std::to_string(at) + ")");
      }
      const Json* array = std::get_if<Json>(&parsed);
      if (!array || !array->asArray()) return say("[console] call: arguments must be a JSON array");
      args = *array->asArray();
    }
#ifdef KUILE_HAVE_DESKTOP
    if (auto desktop = desktopView()) {
      if (service.empty() || action.empty()) return say("[console] call: no service and action");
      say("[call] " + service + "." + action);
      desktopCall(*desktop, service, action, args);
      return;
    }
#endif
    auto view = engine().lock();
    if (!view || service.empty() || action.empty()) return say("[console] call: no page, or no service and action");
    static int next = 1;
    // The id must read as text for the answer to reach it, whatever the service's bytes.
    const std::string id = (isValidUtf8(service) ? service : "call") + std::to_string(next++);
    say("[call] " + service + "." + action + " " + id);
    view->pageCall(id, service, action, std::move(args));
  } else if (word == "network") {
    std::string state;
    in >> state;
    setNetwork(state);
  } else if (word == "open") {
    std::string text;
    in >> text;
    const auto url = Url::parse(text);
    const bool taken = Application::shared().openURL(url);
    say(std::string("[console] open ") + (url ? "" : "(not a URL) ") + (taken ? "taken" : "not taken"));
  } else if (word == "background") {
    Application::shared().enterBackground();
  } else if (word == "foreground") {
    Application::shared().becomeActive();
  } else if (word == "memory-warning") {
    Application::shared().receiveMemoryWarning();
  } else if (word == "token") {
    std::string hex;
    in >> hex;
    std::vector<uint8_t> token;
    bool valid = !hex.empty() && hex.size() % 2 == 0;
    for (size_t i = 0; valid && i < hex.size(); i += 2) {
      const int hi = hexDigitValue(hex[i]), lo = hexDigitValue(hex[i + 1]);
      valid = hi >= 0 && lo >= 0;
      token.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (!valid) return say("[console] token: an even number of hexadecimal digits");
    say("[console] token " + hex);
    Application::shared().registerDeviceToken(token);
  } else if (word == "share") {
    std::string arg;
    in >> arg;
    ShareService& share = ShareService::shared();
    const auto& sheet = share.currentSheet();
    if (!sheet) return say("[share] no sheet shown");
    // On the desktop the console reads and presses the sheet's dialog, as a person would.
    std::vector<std::string> titles;
    for (const auto& item : sheet->items) titles.push_back(item.title);
    std::string onScreen;
#ifdef KUILE_HAVE_DESKTOP
    if (GtkShareSheet::dialog()) {
      titles = GtkShareSheet::targetTitles();
      onScreen = GtkShareSheet::dialogTitle();
    }
#endif
    if (arg.empty()) {
      if (!onScreen.empty()) say("[share] on screen: " + onScreen);
      for (std::size_t i = 0; i < titles.size(); ++i) {
        const std::string icon = i < sheet->items.size() ? sheet->items[i].icon : "";
        say("[share] " + std::to_string(i + 1) + " " + titles[i] + " (" + icon + ")");
      }
      return;
    }
    if (arg == "cancel") {
#ifdef KUILE_HAVE_DESKTOP
      if (GtkShareSheet::clickCancel()) return say("[share] cancelled");
#endif
      share.cancelSheet();
      return say("[share] cancelled");
    }
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), index);
    auto press = [&share](std::size_t i) {
#ifdef KUILE_HAVE_DESKTOP
      if (GtkShareSheet::dialog()) return GtkShareSheet::clickTarget(i);
#endif
      return share.pressSheetItem(i);
    };
    if (ec != std::errc() || end != arg.data() + arg.size() || index == 0 || !press(index - 1)) {
      return say("[share] no target " + arg);
    }
    say("[share] pressed " + arg);
  } else if (word == "alert") {
    pressAlertButton(in);
  } else if (word == "page") {
#ifdef KUILE_HAVE_DESKTOP
    if (auto desktop = desktopView()) {
      desktop->evaluate("document.documentElement.outerHTML", [](std::optional<std::string> json) {
        const auto text = json ? Json::tryParse(*json) : std::nullopt;
        say(text && text->asString() ? *text->asString() : "");
      });
      return;
    }
#endif
    if (auto view = engine().lock()) say(view->content());
  } else if (word == "eval") {
    std::string script;
    std::getline(in, script);
#ifdef KUILE_HAVE_DESKTOP
    if (auto desktop = desktopView()) {
      desktop->evaluate(script, [](std::optional<std::string> json) { say("[eval] " + json.value_or("error")); });
      return;
    }
#endif
    say("[console] eval: the headless engine runs no script");
  } else if (word == "quit") {
    Application::shared().terminate();
  } else if (word == "help") {
    printOut(kHelp);
  } else {
    say("[console] unknown command '" + word + "' (try help)");
  }
}

// Prints the alerts shown since the last call. Main thread.
void printNewAlerts() {
  static std::size_t printed = 0;
  const auto alerts = AlertView::shownAlerts();
  for (std::size_t i = std::min(printed, alerts.size()); i < alerts.size(); ++i) {
    say("[alert] " + alerts[i]->title().value_or("") + " " + alerts[i]->message().value_or(""));
  }
  printed = alerts.size();
}

// True while the app is still doing what a console line started: a page load (with its retries), a
// running animation (the exit), a share fetching its picture, handed to another app and waiting for
// its answer, or waiting in line behind one that is, a page call on its way to native, or a plugin
// whose answer to the page is still to come (a sign-in waiting on its server). Main thread.
bool appBusy() {
  auto view = shownView().lock();
  if ((view && view->isLoading()) || ViewAnimation::runningCount() > 0 ||
      ShareService::shared().picturesLoading() > 0 || sharesWaitingInLine() > 0 || shareAwaitingAnswer()) {
    return true;
  }
#ifdef KUILE_HAVE_DESKTOP
  if (desktopScriptsOut() > 0) return true;
#endif
  auto delegate = std::dynamic_pointer_cast<AGAppDelegate>(Application::shared().delegate());
  return delegate && delegate->viewController && delegate->viewController->pluginsAwaitingAnswers();
}

// Waits, on the console's thread, until the app has done what the last line started (appBusy),
// then prints the alerts that came up. So lines piped in at once play out in their order, each
// seeing the answers of the one before, and the end of input terminates the app only after them.
// Bounded by --wait, so a page or a server that never settles still leaves the console to the person.
void waitUntilSettled() {
  const auto deadline = std::chrono::steady_clock::now() + settleLimit();
  auto main = DispatchQueue::main();
  // Two turns: the line runs in the first; a page call it queued runs before the second.
  for (int turn = 0; turn < 2; ++turn) {
    if (main->sync([] {}) != SyncResult::Ok) return;
  }
#ifdef KUILE_HAVE_DESKTOP
  // On the desktop an answer reaches the page's callback a script later: once idle, one more round
  // trip through the page lets the console print it before the next line.
  bool flushed = false;
#endif
  for (;;) {
    bool busy = false;
    const SyncResult r = main->sync([&] {
      busy = appBusy();
#ifdef KUILE_HAVE_DESKTOP
      if (!busy && !flushed) {
        flushed = true;
        if (auto desktop = desktopView()) {
          desktopRoundTrip(*desktop);
          busy = true;
        }
      }
#endif
      if (!busy) printNewAlerts();
    });
    if (r != SyncResult::Ok || !busy || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes (`kuile | head -1`) fails the write, said once, rather than killing kuile
  // before its end has run.
  catchBrokenPipe();
  fs::path web = KUILE_DEFAULT_WEB;
  std::string webText;
  WebContainerSetup setup;
  std::optional<std::string> network;
  std::string engineName;
  bool configGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A value given on purpose is never taken as unset: missing or empty ends the program, naming
    // the option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc || !*argv[i + 1]) {
        std::cerr << "kuile: " << shownText(arg) << (i + 1 >= argc ? " needs a value\n" : " was given an empty value\n")
                  << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--web") webText = value();
    else if (arg == "--engine") {
      engineName = value();
      if (engineName != "desktop" && engineName != "headless") {
        std::cerr << "kuile: --engine takes desktop or headless\n" << kUsage;
        return 2;
      }
    } else if (arg == "--config") {
      setup.configFile = fs::path(value());
      configGiven = true;
    } else if (arg == "--start-page") setup.startPageOverride = value();
    else if (arg == "--home") ::setenv("KUILE_HOME", value().c_str(), 1);
    else if (arg == "--network") {
      network = value();
      if (*network != "on" && *network != "off") {
        std::cerr << "kuile: --network takes on or off\n" << kUsage;
        return 2;
      }
    } else if (arg == "--wait") {
      const std::string text = value();
      unsigned seconds = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds > 86400) {
        std::cerr << "kuile: --wait takes a number of seconds (0 to 86400)\n" << kUsage;
        return 2;
      }
      settleLimit() = std::chrono::seconds(seconds);
    } else if (arg == "--help" || arg == "-h") {
      printOut(std::string(kUsage) + kHelp);
      return standardOutputLost() ? kOutputLostStatus : 0;
    } else {
      std::cerr << "kuile: unknown option " << shownText(arg) << "\n" << kUsage;
      return 2;
    }
  }

#ifndef KUILE_HAVE_DESKTOP
  const bool displayNamed = [] {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
  }();
  // The desktop program decides by itself whether the display opens (else it runs headless).
  if (engineName == "desktop" || (engineName.empty() && displayNamed)) {
#ifdef KUILE_DESKTOP_PROGRAM
    std::error_code ec;
    const fs::path desktopProgram = fs::read_symlink("/proc/self/exe", ec).parent_path() / KUILE_DESKTOP_PROGRAM;
    if (!ec) ::execv(desktopProgram.c_str(), argv);
    if (engineName == "desktop") {
      std::cerr << "kuile: the desktop engine's program " << desktopProgram << " does not start\n";
      return 2;
    }
#else
    if (engineName == "desktop") {
      std::cerr << "kuile: this build has no desktop engine (WebKitGTK 4.1 was not found when it was built)\n";
      return 2;
    }
#endif
    engineName = "headless";
  }
#endif

  // Every setting that does not read is named with its value and what is used instead; one whose
  // fallback would send the user's data elsewhere stops the program. The desktop program, started
  // in this one's place above, says so itself.
  {
    // With a web folder the resources are its parent's, whatever KUILE_RESOURCES says.
    std::vector<std::string_view> notUsed;
    if (webText.find("://") == std::string::npos) notUsed.push_back("KUILE_RESOURCES");
    bool stop = false;
    for (const auto& problem : settingProblems(notUsed)) {
      std::cerr << "kuile: " << problem.sentence << "\n";
      stop = stop || problem.stops;
    }
    if (stop) return 2;
    // A value of its form can still be one the login library refuses (a host longer than its field,
    // a key that is no point of its curve): the settings go to the library now, and its refusal
    // stops the program before anything is signed in with the library's own value.
    for (const auto& problem : applyLoginSettingsAtStart()) {
      std::cerr << "kuile: " << problem.sentence << "\n";
      stop = stop || problem.stops;
    }
    if (stop) return 2;
  }

  if (webText.find("://") != std::string::npos) {
    // Pages under an address; the configuration still comes from a file.
    setup.wwwFolderName = webText;
    if (!setup.configFile) setup.configFile = web / "config.xml";
  } else {
    if (!webText.empty()) web = webText;
    std::error_code ec;
    web = fs::absolute(web, ec).lexically_normal();
    if (web.has_filename() == false) web = web.parent_path();
    if (!fs::is_directory(web, ec)) {
      std::cerr << "kuile: no web folder at " << shownText(web.string()) << (ec ? " (" + ec.message() + ")" : "")
                << "\n";
      return 2;
    }
    AppResources::setResourcePath(web.parent_path());
    setup.wwwFolderName = web.filename().string();
    if (!setup.configFile) setup.configFile = web / "config.xml";
  }
  // A file or page named on purpose must be there: without it every page call, or the page itself,
  // would fail later in words that do not name the option.
  if (configGiven) {
    std::error_code ec;
    const auto status = fs::status(*setup.configFile, ec);
    std::string why;
    if (ec) why = ec.message();
    else if (!fs::is_regular_file(status)) why = "it is not a file";
    else if (::access(setup.configFile->c_str(), R_OK) != 0) why = std::strerror(errno);
    if (!why.empty()) {
      std::cerr << "kuile: --config names no configuration file it can read: " << shownText(setup.configFile->string())
                << " (" << why << ")\n";
      return 2;
    }
  }
  // The configuration as the container will read it: one named on purpose must be one, or every
  // page call would be answered "unknown service".
  const auto config = WebContainerConfig::load(*setup.configFile);
  const auto* loaded = std::get_if<WebContainerConfig>(&config);
  if (!loaded && configGiven) {
    std::cerr << "kuile: --config: " << std::get<std::string>(config) << "\n";
    return 2;
  }
  // The web folder or address given, checked by resolving the pages the container loads from it:
  // the start page and the error page.
  if (!webText.empty()) {
    const std::string startPage =
        setup.startPageOverride.value_or(loaded ? loaded->startPage.value_or("index.html") : "index.html");
    for (const std::string& page : {startPage, loaded ? loaded->errorPage : std::string()}) {
      if (page.empty() || page.find("://") != std::string::npos) continue;
      const auto address = WebContainerViewController::resolvePage(page, setup.wwwFolderName);
      if (address.url) continue;
      if (setup.wwwFolderName.find("://") != std::string::npos) {
        std::cerr << "kuile: --web " << quotedSettingValue(webText) << ": not an address (the page " << page
                  << " would be at " << quotedSettingValue(setup.wwwFolderName + "/" + page) << ")\n";
        return 2;
      }
      if (address.unreadable) {
        std::cerr << "kuile: --web " << web.string() << ": the page " << page
                  << " cannot be read: " << *address.unreadable << "\n";
        return 2;
      }
    }
  }
  if (setup.startPageOverride) {
    const auto address = WebContainerViewController::resolvePage(*setup.startPageOverride, setup.wwwFolderName);
    if (!address.url) {
      const bool remote = setup.startPageOverride->find("://") != std::string::npos ||
                          setup.wwwFolderName.find("://") != std::string::npos;
      std::cerr << "kuile: --start-page " << shownText(*setup.startPageOverride) << ": "
                << (remote ? "not an address" : "no such page in the web folder " + shownText(web.string())) << "\n";
      return 2;
    }
  }
  WebContainerViewController::setDefaultSetup(setup);
  if (network) setNetwork(*network);
  std::vector<std::string> folderNotes;
  const auto folderProblem = prepareAppFolders(folderNotes);
  for (const auto& note : folderNotes) std::cerr << "kuile: " << shownText(note) << "\n";
  if (folderProblem) {
    std::cerr << "kuile: " << shownText(*folderProblem) << "\n";
    return 2;
  }

  // Both engines print the same trace, so a script (or a test) reads either the same way.
  auto trace = [](auto& view) {
    typename std::remove_reference_t<decltype(view)>::Trace t;
    // Addresses come from the options and the pages: shown without a password or a control character.
    t.loadStarted = [](const std::string& url) { say("[load] started " + shownText(url)); };
    t.loadFinished = [](const std::string& url) { say("[load] finished " + shownText(url)); };
    t.loadFailed = [](const std::string& url, const UrlError& e) {
      say("[load] failed " + shownText(url) + ": " + e.localizedDescription);
    };
    t.scriptEvaluated = [](const std::string& script) { say("[script] " + script); };
    view.setTrace(std::move(t));
  };
  if (engineName.empty()) {
#ifdef KUILE_HAVE_DESKTOP
    engineName = DesktopEngine::displayAvailable() ? "desktop" : "headless";
#else
    engineName = "headless";
#endif
  }
  bool desktop = false;
  if (engineName == "desktop") {
#ifdef KUILE_HAVE_DESKTOP
    DesktopOptions options;
    options.prepareView = [trace](GtkWebView& view) {
      trace(view);
      shownView() = std::static_pointer_cast<WebView>(view.shared_from_this());
    };
    if (!DesktopEngine::install(std::move(options))) {
      std::cerr << "kuile: the desktop engine needs a display (DISPLAY or WAYLAND_DISPLAY), and none could be opened\n";
      return 2;
    }
    // Only a display tells whether the screen setting can be shown; it is said as the settings are.
    if (const auto problem = Device::screenProblem()) std::cerr << "kuile: " << *problem << "\n";
    desktop = true;
    say("[engine] desktop");
#endif
  } else if (engineName == "headless") {
    WebView::setFactory([trace](Rect frame) {
      auto view = std::make_shared<HeadlessWebView>(frame);
      trace(*view);
      engine() = view;
      shownView() = view;
      return view;
    });
    say("[engine] headless");
  }

  // Standard input plays the system and the page once the app has launched; its end terminates
  // the app.
  // On the desktop the window ends the app, so a console without input (a launcher's) leaves it up.
  NotificationCenter::defaultCenter().addObserver(
      kApplicationDidFinishLaunchingNotification, nullptr, [desktop](const Notification&) {
        static bool started = false;
        if (std::exchange(started, true)) return;
        std::thread([desktop] {
          waitUntilSettled();
          std::string line;
          while (std::getline(std::cin, line)) {
            DispatchQueue::main()->async([line] { runCommand(line); });
            waitUntilSettled();
          }
          if (!desktop) DispatchQueue::main()->async([] { Application::shared().terminate(); });
        }).detach();
      });

  installAnalyticsHooks(AppHooks::shared());
  installPushHooks();
  installShareHooks(AppHooks::shared());
  installOpenPlatformHooks();
  const int rc = applicationMain([] { return std::make_shared<AGAppDelegate>(); });
  // Skip static destructors: the console thread may still be reading.
  exitProcess(rc);
}
