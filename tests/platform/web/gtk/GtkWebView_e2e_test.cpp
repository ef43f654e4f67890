// The desktop engine in this process, on a display of its own: WebKitGTK pages in the container,
// GTK's loop running the main queue, alerts as dialogs, the window shaped by the orientations.

#include "platform/web/gtk/GtkWebView.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"
#include "platform/net/Reachability.h"
#include "platform/share/ShareSheet.h"
#include "platform/ui/AlertView.h"
#include "platform/web/WebContainerViewController.h"
#include "platform/web/gtk/DesktopEngine.h"
#include "platform/web/gtk/GtkShareSheet.h"
#include "tests/peers/HttpPeer.h"
#include "tests/peers/WebFolder.h"
#include "tests/platform/web/BridgeCases.h"
#include "tests/support/TempHome.h"
#include "tests/support/XvfbDisplay.h"

// Last: Xlib defines macros (None, Success, Status) that the headers above use as names.
#include "tests/platform/web/gtk/PersonAtTheDisplay.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;
using kuile::test::BridgeEchoPlugin;
using kuile::test::HttpPeer;
using kuile::test::HttpReply;

// One display for the whole process: GTK opens its display once.
// The server stops with the process (static destruction).
kuile::test::XvfbDisplay& display() { return kuile::test::processDisplay(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DesktopEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KUILE_REQUIRE_XVFB(display());
    ASSERT_TRUE(DesktopEngine::install()) << "GTK could not open " << display().display();
    Reachability::setOverrideForTesting(ReachabilityOverride::online());
    Application::resetForTesting();
  }
  void TearDown() override {
    controller.reset();
    AlertView::resetForTesting();
    DesktopEngine::uninstall();
    Reachability::setOverrideForTesting(std::nullopt);
    Application::resetForTesting();
    MainQueue::resetForTesting();
  }

  // Runs `script` in the view and waits for its result.
  std::optional<std::string> evaluate(GtkWebView& view, const std::string& script) {
    bool done = false;
    std::optional<std::string> result;
    view.evaluate(script, [&](std::optional<std::string> json) {
      result = std::move(json);
      done = true;
    });
    EXPECT_TRUE(MainQueue::runUntil([&] { return done; }, 30s)) << script;
    return result;
  }

  kuile::test::TempHome home;
  std::shared_ptr<WebContainerViewController> controller;
};

TEST_F(DesktopEngineTest, PassesTheSharedTableOfBridgeCases) {
  kuile::test::WebFolder web{R"(<content src="bridge.html"/>)" + std::string(BridgeEchoPlugin::kConfig)};
  web.write("bridge.js", readFile(std::string(KUILE_WWW) + "/bridge.js"));
  web.write("bridge.html",
            R"(<!DOCTYPE html><html><head><script src="bridge.js"></script></head><body>bridge</body></html>)");
  PluginRegistry::registerClass(BridgeEchoPlugin::kClass, [] { return std::make_shared<BridgeEchoPlugin>(); });

  controller = std::make_shared<WebContainerViewController>();
  controller->view();
  auto view = std::dynamic_pointer_cast<GtkWebView>(controller->webView());
  ASSERT_TRUE(view) << "the container did not make its web view in the desktop engine";
  ASSERT_TRUE(MainQueue::runUntil([&] { return view->finishedLoads() == 1 && !view->isLoading(); }, 60s));
  EXPECT_EQ(view->uri(), web.fileUrl("bridge.html"));

  const auto cases = kuile::test::bridgeCases();
  evaluate(*view, kuile::test::bridgePageScript(cases));
  ASSERT_TRUE(MainQueue::runUntil([&] { return evaluate(*view, "window.bridgeDone") == "true"; }, 60s));
  const auto log = evaluate(*view, "JSON.stringify(bridgeLog)");
  ASSERT_TRUE(log);
  const auto entries = Json::tryParse(*Json::tryParse(*log)->asString());
  ASSERT_TRUE(entries && entries->asArray()) << *log;

  std::vector<std::vector<std::string>> got(cases.size());
  for (const auto& e : *entries->asArray()) {
    const auto& a = *e.asArray();
    const auto i = static_cast<std::size_t>(*a[0].asNumber());
    ASSERT_LT(i, cases.size());
    got[i].push_back(kuile::test::bridgeAnswer(*a[1].asString(), *a[2].asString()));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> want;
    for (const auto& e : cases[i].expected) {
      const auto space = e.find(' ');
      want.push_back(kuile::test::bridgeAnswer(e.substr(0, space), e.substr(space + 1)));
    }
    EXPECT_EQ(got[i], want) << cases[i].name;
  }
  PluginRegistry::unregisterClass(BridgeEchoPlugin::kClass);
}

// The engine's helper processes (its network process, a page's web process) of this process, still
// running. Those of apps the tests started and ended wait here, ended, until the process ends (it
// adopts orphans): they hold nothing.
int engineProcesses() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces, so read from its closing parenthesis.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z' && line.compare(open + 1, 6, "WebKit") == 0) ++count;
  }
  return count;
}

// Every test here has a home of its own, so the engine's context changes with it: the one left
// behind goes with its last view and takes its helper processes along, or a long run of tests in
// one process gathers them until the system refuses new ones.
TEST_F(DesktopEngineTest, AHomeLeftBehindTakesTheEnginesProcessesAlong) {
  auto showPage = [] {
    auto view = std::dynamic_pointer_cast<GtkWebView>(WebView::make(Rect::make(0, 0, 320, 568)));
    ASSERT_TRUE(view);
    view->loadHTMLString("<p>page</p>", std::nullopt);
    EXPECT_TRUE(MainQueue::runUntil([&] { return view->finishedLoads() == 1 && !view->isLoading(); }, 60s));
  };
  showPage();
  const int one = engineProcesses();
  ASSERT_GT(one, 0);
  for (int i = 0; i < 4; ++i) {
    kuile::test::TempHome other;
    showPage();
  }
  showPage();  // the test's own home again: no view holds the others' contexts
  EXPECT_TRUE(MainQueue::runUntil([&] { return engineProcesses() <= one; }, 60s))
      << engineProcesses() << " engine processes, " << one << " for one home";
}

TEST_F(DesktopEngineTest, ReportsLoadsAsTheContainerExpects) {
  HttpPeer peer;
  peer.script("/p",
              {HttpReply::dropped(), HttpReply::ok("<title>p</title><p>page</p>"), HttpReply::withStatus(404, "gone")});
  auto view = std::dynamic_pointer_cast<GtkWebView>(WebView::make(Rect::make(0, 0, 320, 568)));
  ASSERT_TRUE(view);
  std::vector<std::string> events;
  auto delegate = std::make_shared<WebViewDelegate>();
  delegate->webViewDidStartLoad = [&](WebView&) { events.push_back("start"); };
  delegate->webViewDidFinishLoad = [&](WebView&) { events.push_back("finish"); };
  delegate->didFailLoadWithError = [&](WebView&, const UrlError&) { events.push_back("fail"); };
  view->setDelegate(delegate);
  auto settle = [&] { return MainQueue::runUntil([&] { return !view->isLoading(); }, 60s); };

  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p")), UrlCachePolicy::UseProtocolCachePolicy, 30));
  EXPECT_TRUE(view->isLoading());
  ASSERT_TRUE(settle());
  EXPECT_EQ(events, (std::vector<std::string>{"start", "fail"}));

  events.clear();
  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p"))));
  ASSERT_TRUE(settle());
  EXPECT_EQ(events, (std::vector<std::string>{"start", "finish"}));
  EXPECT_EQ(evaluate(*view, "document.title"), "\"p\"");
  EXPECT_EQ(view->currentUrl()->absoluteString(), peer.url("/p"));

  // An HTTP error status is a finished load, as in the headless engine.
  events.clear();
  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p"))));
  ASSERT_TRUE(settle());
  EXPECT_EQ(events, (std::vector<std::string>{"start", "finish"}));

  // A load started over one in flight replaces it without a report for the first. The first is never
  // answered within the test (the peer cuts the wait short when it goes), so it is still in flight
  // however long the machine keeps this thread from the second call.
  events.clear();
  HttpReply slow = HttpReply::ok("slow");
  slow.delay = 10min;
  peer.serve("/slow", slow);
  view->loadRequest(UrlRequest(*Url::parse(peer.url("/slow"))));
  view->loadHTMLString("<b>now</b>", std::nullopt);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(MainQueue::runUntil([&] { return evaluate(*view, "document.body.textContent") == "\"now\""; }, 30s));
  EXPECT_EQ(std::count(events.begin(), events.end(), "finish"), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "fail"), 0) << ::testing::PrintToString(events);
}

// The page is replaced when a new document comes in (WebKit commits the load), whoever started the
// load: not when a load starts, fails before that or is superseded, nor when the page moves within
// itself.
TEST_F(DesktopEngineTest, ThePageNumberMovesWhenANewDocumentComesIn) {
  HttpPeer peer;
  peer.script("/p", {HttpReply::dropped(), HttpReply::ok("<p>page</p>")});
  HttpReply slow = HttpReply::ok("slow");
  slow.delay = 10min;  // never answered within the test: the peer cuts it short when it goes
  peer.serve("/slow", slow);
  auto view = std::dynamic_pointer_cast<GtkWebView>(WebView::make(Rect::make(0, 0, 320, 568)));
  ASSERT_TRUE(view);
  auto settle = [&] { return MainQueue::runUntil([&] { return !view->isLoading(); }, 60s); };
  EXPECT_EQ(view->pageNumber(), 0u);

  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p")), UrlCachePolicy::UseProtocolCachePolicy, 30));
  ASSERT_TRUE(settle());
  ASSERT_EQ(view->failedLoads(), 1u);
  EXPECT_EQ(view->pageNumber(), 0u);

  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p"))));
  ASSERT_TRUE(settle());
  ASSERT_EQ(view->finishedLoads(), 1u);
  EXPECT_EQ(view->pageNumber(), 1u);

  EXPECT_EQ(evaluate(*view, "location.hash = 'there'; location.hash"), "\"#there\"");
  EXPECT_EQ(view->pageNumber(), 1u);

  EXPECT_EQ(evaluate(*view, "setTimeout(function () { location.reload(); }, 0); 'reloading'"), "\"reloading\"");
  ASSERT_TRUE(MainQueue::runUntil([&] { return view->finishedLoads() == 2 && !view->isLoading(); }, 60s));
  EXPECT_EQ(view->pageNumber(), 2u);

  view->loadRequest(UrlRequest(*Url::parse(peer.url("/slow"))));
  view->loadHTMLString("<b>now</b>", std::nullopt);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(MainQueue::runUntil([&] { return evaluate(*view, "document.body.textContent") == "\"now\""; }, 30s));
  EXPECT_EQ(view->pageNumber(), 3u);
}

TEST_F(DesktopEngineTest, GtkLoopRunsMainQueueWorkAndTimersAndTerminateEndsIt) {
  std::atomic<bool> onMain{false};
  std::thread([&] {
    DispatchQueue::main()->async([&] { onMain = DispatchQueue::current() == DispatchQueue::main().get(); });
  }).join();
  std::atomic<bool> timerFired{false};  // set on the main thread, polled by the stopper
  DispatchQueue::main()->after(std::chrono::milliseconds(20), [&] { timerFired = true; });
  // The app's own loop: run() turns GTK's loop until terminate() from another thread stops it. A
  // timer that never fires ends the loop all the same after a while, and fails below.
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!timerFired && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);  // polls a flag; the loop is under test
    }
    DispatchQueue::main()->async([] { Application::shared().terminate(); });
  });
  MainQueue::run();
  stopper.join();
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(timerFired);
}

// With GTK's loop as the main queue's driver, a sync onto the main queue from another thread runs
// its work on the main thread while the caller waits: GTK and WebKit may be used from it.
TEST_F(DesktopEngineTest, AMainQueueSyncFromAnotherThreadRunsOnTheMainThread) {
  auto view = std::dynamic_pointer_cast<GtkWebView>(WebView::make(Rect::make(0, 0, 320, 568)));
  ASSERT_TRUE(view);
  std::atomic<bool> done{false};
  bool onMain = false, shown = false;
  std::thread caller([&] {
    EXPECT_EQ(DispatchQueue::main()->sync([&] {
      onMain = isMainThread();
      (void)view->isLoading();  // checked at its entry: off the main thread it ends the process
      shown = DesktopEngine::currentView() == view;
    }),
              SyncResult::Ok);
    done = true;
  });
  ASSERT_TRUE(MainQueue::runUntil([&] { return done.load(); }, 30s));
  caller.join();
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(shown);
}

// The check at the engine's entry points (the ci and tsan builds): called off the main thread, the
// process ends and says which.
TEST(DesktopMainThreadCheck, AnEntryPointCalledOffTheMainThreadEndsTheProcess) {
#ifndef KUILE_THREAD_CHECKS
  GTEST_SKIP() << "built without KUILE_THREAD_CHECKS";
#endif
  EXPECT_DEATH(std::thread([] { (void)DesktopEngine::currentView(); }).join(),
               "DesktopEngine::currentView.* called off the main thread");
}

TEST_F(DesktopEngineTest, AlertsShowAsDialogsOfTheWindowAndTheirButtonsAnswer) {
  auto view = WebView::make(Rect::make(0, 0, 320, 568));
  auto delegate = std::make_shared<AlertViewDelegate>();
  std::vector<int> pressed;
  delegate->clickedButtonAtIndex = [&](AlertView&, int index) { pressed.push_back(index); };
  auto alert = AlertView::create("Title", "Message", delegate, "Cancel", {"OK"});
  alert->show();
  GtkWidget* dialog = DesktopEngine::dialogFor(*alert);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(dialog));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(DesktopEngine::window()));
  ASSERT_TRUE(MainQueue::runUntil([&] { return gtk_widget_get_mapped(dialog); }, 30s));

  gtk_dialog_response(GTK_DIALOG(dialog), 1);  // the person presses "OK"
  EXPECT_EQ(pressed, std::vector<int>{1});
  EXPECT_FALSE(alert->isVisible());
  EXPECT_EQ(DesktopEngine::dialogFor(*alert), nullptr);

  // Dismissed by code, the dialog goes too; closing one by the window manager is its cancel button.
  auto second = AlertView::create(std::nullopt, "Only a message", delegate, "Cancel");
  second->show();
  ASSERT_NE(DesktopEngine::dialogFor(*second), nullptr);
  gtk_dialog_response(GTK_DIALOG(DesktopEngine::dialogFor(*second)), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(pressed, (std::vector<int>{1, 0}));
  EXPECT_EQ(DesktopEngine::dialogFor(*second), nullptr);
}

// The dialog once on screen: sitting over `window` (transient for it, centred on it) and no wider.
void expectPlacedOver(GtkWidget* dialog, GtkWidget* window) {
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(MainQueue::runUntil([&] { return gtk_widget_get_mapped(dialog); }, 30s));
  MainQueue::runUntilIdle();
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
  int wx = 0, wy = 0, dx = 0, dy = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &wx, &wy);
  gdk_window_get_origin(gtk_widget_get_window(dialog), &dx, &dy);
  const int ww = gtk_widget_get_allocated_width(window), wh = gtk_widget_get_allocated_height(window);
  const int dw = gtk_widget_get_allocated_width(dialog), dh = gtk_widget_get_allocated_height(dialog);
  EXPECT_LE(dw, ww);
  EXPECT_LE(std::abs((dx + dw / 2) - (wx + ww / 2)), 1) << dx << " " << dw << " over " << wx << " " << ww;
  EXPECT_LE(std::abs((dy + dh / 2) - (wy + wh / 2)), 1) << dy << " " << dh << " over " << wy << " " << wh;
}

TEST_F(DesktopEngineTest, DialogsAndTheShareSheetSitCentredOverThePhoneSizedWindowAndNoWider) {
  auto view = WebView::make(Rect::make(0, 0, 320, 568));
  // A long message (the login library's test-environment notice is one) wraps inside the window.
  std::string message;
  for (int i = 0; i < 6; ++i) message += "You are using the test environment, please switch before you ship. ";
  auto alert = AlertView::create("Tips", message, {}, "OK");
  alert->show();
  expectPlacedOver(DesktopEngine::dialogFor(*alert), DesktopEngine::window());
  alert->dismissWithClickedButtonIndex(0);

  std::vector<ShareSheetItem> items;
  for (const char* title : {"Jy", "Morvi空间", "路莫朋友圈", "路莫好友"})
    items.push_back({title, "", std::nullopt, [] {}});
  ShareService::shared().showShareActionSheet(nullptr, items, std::make_shared<ShareContent>(), false, {}, {}, nullptr);
  expectPlacedOver(GtkShareSheet::dialog(), DesktopEngine::window());
  ShareService::shared().cancelSheet();
  EXPECT_EQ(GtkShareSheet::dialog(), nullptr);
}

// A window manager's close of the window while the share sheet, a modal dialog of it, is up: GTK
// drops it for the dialog's grab, so the engine takes it first. The sheet is cancelled, as its own
// close would, and the app ends.
TEST_F(DesktopEngineTest, ClosingTheWindowWithTheShareSheetUpCancelsTheSheetAndEndsTheApp) {
  auto view = WebView::make(Rect::make(0, 0, 320, 568));
  std::optional<ShareResponseState> state;
  std::vector<ShareSheetItem> items{{"Jy", "", std::nullopt, [] {}}};
  ShareService::shared().showShareActionSheet(
      nullptr, items, std::make_shared<ShareContent>(), false, {}, {},
      [&](int, ShareResponseState s, const std::optional<ShareError>&, bool) { state = s; });
  GtkWidget* sheet = GtkShareSheet::dialog();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(MainQueue::runUntil([&] { return gtk_widget_get_mapped(sheet); }, 30s));
  GtkWindow* window = GTK_WINDOW(DesktopEngine::window());
  EXPECT_EQ(gtk_window_group_get_current_grab(gtk_window_get_group(window)), sheet);

  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  close->any.send_event = TRUE;
  gdk_event_put(close);  // a copy
  gdk_event_free(close);
  EXPECT_TRUE(MainQueue::runUntil([] { return Application::shared().isTerminating(); }, 30s));
  EXPECT_EQ(state, ShareResponseStateCancel);
  EXPECT_EQ(GtkShareSheet::dialog(), nullptr);
  EXPECT_FALSE(ShareService::shared().currentSheet());
}

struct OrientationDelegate : ApplicationDelegate {
  uint32_t mask;
  explicit OrientationDelegate(uint32_t m) : mask(m) {}
  uint32_t supportedInterfaceOrientations(Application&, const platform::Window*) override { return mask; }
};

TEST_F(DesktopEngineTest, OrientationsDecideAFixedOrResizableWindow) {
  struct Case {
    uint32_t mask;
    bool resizable;
    bool tall;
  };
  for (const Case c :
       {Case{InterfaceOrientationMaskAll, true, true}, Case{InterfaceOrientationMaskPortrait, false, true},
        Case{InterfaceOrientationMaskLandscape, false, false}}) {
    Application::shared().setDelegate(std::make_shared<OrientationDelegate>(c.mask));
    auto view = std::dynamic_pointer_cast<GtkWebView>(WebView::make(Rect::make(0, 0, 320, 568)));
    ASSERT_TRUE(view);
    GtkWindow* window = GTK_WINDOW(DesktopEngine::window());
    EXPECT_EQ(gtk_window_get_resizable(window) != 0, c.resizable) << c.mask;
    if (!c.resizable) {
      int w = 0, h = 0;
      gtk_widget_get_size_request(view->widget(), &w, &h);
      EXPECT_EQ(h > w, c.tall) << c.mask;
      EXPECT_EQ(std::max(w, h), 568) << c.mask;
    }
  }
}

}  // namespace

namespace {

// The labels of the menu on screen, nullopt when none is.
std::optional<std::vector<std::string>> shownMenu(std::vector<GtkWidget*>* items = nullptr) {
  std::optional<std::vector<std::string>> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(top));
    if (!gtk_widget_get_mapped(top) || !menu || !GTK_IS_MENU(menu)) continue;
    out.emplace();
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c; c = c->next) {
      if (!GTK_IS_MENU_ITEM(c->data) || GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
      out->emplace_back(label ? label : "");
      if (items) items->push_back(GTK_WIDGET(c->data));
    }
    g_list_free(children);
  }
  g_list_free(tops);
  return out;
}

gboolean countMenuRequest(GSignalInvocationHint*, guint, const GValue*, gpointer count) {
  ++*static_cast<int*>(count);
  return TRUE;  // stay hooked
}

}  // namespace

// A right click on the page brings up no menu (the engine's own was a desktop browser's: Back,
// Forward, Stop, Reload, in English); in a text field the field's own editing comes up, in the app's
// language, and does what it says.
TEST_F(DesktopEngineTest, APageHasNoMenuButATextFieldHasItsEditingInChinese) {
  auto view = std::dynamic_pointer_cast<GtkWebView>(WebView::make(Rect::make(0, 0, 320, 568)));
  ASSERT_TRUE(view);
  view->loadHTMLString(
      "<style>* { margin: 0 } #f { position: absolute; left: 20px; top: 200px; width: 200px; height: 40px }</style>"
      "<p id=p>text <a href='#there'>a link</a></p><input id=f value=hello>",
      std::nullopt);
  ASSERT_TRUE(MainQueue::runUntil([&] { return view->finishedLoads() == 1 && !view->isLoading(); }, 60s));
  GtkWidget* window = DesktopEngine::window();
  ASSERT_TRUE(MainQueue::runUntil([&] { return gtk_widget_get_mapped(window); }, 30s));
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(view->widget()), &ox, &oy);

  int asked = 0;
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(signal, 0, countMenuRequest, &asked, nullptr);
  struct Unhook {
    guint signal;
    gulong hook;
    ~Unhook() { g_signal_remove_emission_hook(signal, hook); }
  } unhook{signal, hook};

  for (const auto& [x, y] : {std::pair{10, 10}, std::pair{300, 500}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    const int before = asked;
    ASSERT_TRUE(kuile::test::clickAt(display().display(), ox + x, oy + y, 3));
    // The engine asks for its menu and, unless told not to, shows it at once.
    ASSERT_TRUE(MainQueue::runUntil([&] { return asked > before; }, 30s));
    MainQueue::runUntilIdle();
    EXPECT_EQ(shownMenu(), std::nullopt) << ::testing::PrintToString(*shownMenu());
  }

  ASSERT_EQ(evaluate(*view, "var f = document.getElementById('f'); f.focus(); f.setSelectionRange(1, 1); 1"), "1");
  ASSERT_TRUE(kuile::test::clickAt(display().display(), ox + 120, oy + 220, 3));
  ASSERT_TRUE(MainQueue::runUntil([] { return shownMenu().has_value(); }, 30s));
  std::vector<GtkWidget*> items;
  const auto labels = *shownMenu(&items);
  for (const auto& label : labels) {
    EXPECT_TRUE(label == "剪切" || label == "复制" || label == "粘贴" || label == "删除" || label == "全选")
        << ::testing::PrintToString(labels);
  }
  const auto all = std::find(labels.begin(), labels.end(), "全选");
  ASSERT_NE(all, labels.end()) << ::testing::PrintToString(labels);
  gtk_menu_item_activate(GTK_MENU_ITEM(items[static_cast<std::size_t>(all - labels.begin())]));
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(gtk_widget_get_parent(items.front())));
  EXPECT_TRUE(MainQueue::runUntil(
      [&] {
        return evaluate(*view, "[document.activeElement.id, f.selectionStart, f.selectionEnd]") == R"(["f",0,5])";
      },
      30s));
}

// However large the screen, the window opens within the monitor's work area, its shape kept: a
// fixed window (one orientation) as a resizable one.
TEST_F(DesktopEngineTest, TheWindowNeverOpensLargerThanItsMonitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  ASSERT_EQ(area.width, 1280);
  ASSERT_EQ(area.height, 1024);
  struct Case {
    uint32_t mask;
    double width, height;           // the screen
    int windowWidth, windowHeight;  // the window
  };
  for (const Case c : {Case{InterfaceOrientationMaskPortrait, 1242, 2208, 576, 1024},
                       Case{InterfaceOrientationMaskAll, 1242, 2208, 576, 1024},
                       Case{InterfaceOrientationMaskLandscape, 1242, 2208, 1280, 720},
                       Case{InterfaceOrientationMaskPortrait, 320, 568, 320, 568}}) {
    SCOPED_TRACE(std::to_string(c.mask) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    DesktopEngine::uninstall();  // a window of its own for each
    ASSERT_TRUE(DesktopEngine::install());
    Application::shared().setDelegate(std::make_shared<OrientationDelegate>(c.mask));
    auto view = WebView::make(Rect::make(0, 0, c.width, c.height));
    GtkWidget* window = DesktopEngine::window();
    ASSERT_TRUE(MainQueue::runUntil([&] { return gtk_widget_get_mapped(window); }, 30s));
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
          return gtk_widget_get_allocated_width(window) == c.windowWidth &&
                 gtk_widget_get_allocated_height(window) == c.windowHeight;
        },
        30s))
        << gtk_widget_get_allocated_width(window) << "x" << gtk_widget_get_allocated_height(window);
  }
}
