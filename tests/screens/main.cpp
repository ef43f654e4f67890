// kuile_screens: PNG pictures of the app as a person sees it. It runs kuile on the desktop engine
// in a display of its own (Xvfb) against the test login server, plays the start page's views
// through the page's own forms (signed out, the test-environment notice over the form, signing in,
// the picture challenge, a wrong code, signed in, the share sheet, an empty account refused, the
// offline page) and saves the app window, with whatever dialog is over it, as one PNG per view (nine)
// in the folder given.
//
//   kuile_screens OUT_DIR          (scripts/screenshots builds and runs it)

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "login/transport/SorvTransportSettings.h"
#include "platform/json/Json.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/SignInScript.h"
#include "tests/support/TempHome.h"
#include "tests/support/XvfbDisplay.h"

// Last: Xlib's macros (None, Status, ...) would change the names of the headers above.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using platform::Json;

constexpr uint32_t kAppId = 2000000001;

// The largest window shown on the display's root: the app's window (its dialogs are smaller).
std::optional<GdkRectangle> appWindow(GdkDisplay* display) {
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return std::nullopt;
  std::optional<GdkRectangle> best;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput) continue;
    if (!best || a.width * a.height > best->width * best->height) best = GdkRectangle{a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return best;
}

// True when every pixel has the first one's colour: a window the engine has not drawn yet.
bool blank(GdkPixbuf* pixels) {
  const int rowstride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
  const int width = gdk_pixbuf_get_width(pixels), height = gdk_pixbuf_get_height(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < std::min(channels, 3); ++c) {
        if (data[y * rowstride + x * channels + c] != data[c]) return false;
      }
    }
  }
  return true;
}

// Saves the app window's part of the screen once the engine has drawn it.
bool saveScreen(GdkDisplay* display, const fs::path& file) {
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::this_thread::sleep_for(250ms);
    const auto area = appWindow(display);
    if (!area) continue;
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, area->x, area->y, area->width, area->height);
    if (!pixels) continue;
    const bool drawn = !blank(pixels);
    const bool saved = drawn && gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, "compression", "9", nullptr);
    g_object_unref(pixels);
    if (drawn) return saved;
  }
  return false;
}

class Tour {
 public:
  Tour(ChildProcess& app, GdkDisplay* display, fs::path out) : app_(app), display_(display), out_(std::move(out)) {}

  std::optional<std::string> eval(const std::string& script) {
    if (!app_.writeLine("eval " + script)) return std::nullopt;
    const auto line = app_.waitForLine("[eval] ", 20s);
    if (!line) return std::nullopt;
    const auto json = Json::tryParse(line->substr(line->find("[eval] ") + 7));
    return json ? std::optional<std::string>(json->dump()) : std::nullopt;
  }
  // Until `script` gives `expected`; false (and a line saying so) when it does not in time.
  bool waitFor(const std::string& script, const Json& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(script) == expected.dump()) return true;
      std::this_thread::sleep_for(50ms);
    }
    std::cerr << "kuile_screens: the page never showed " << expected.dump() << " for " << script << "\n";
    return false;
  }
  bool waitForView(const std::string& view, const std::string& status) {
    return waitFor("[document.body.getAttribute('data-view'), document.getElementById('status').textContent]",
                   Json(Json::Array{Json(view), Json(status)}));
  }
  void fill(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& form) {
    std::string script;
    for (const auto& [id, text] : fields) {
      script += "document.getElementById(" + Json(id).dump() + ").value = " + Json(text).dump() + "; ";
    }
    eval(script + "document.getElementById(" + Json(form).dump() + ").requestSubmit(); 0");
  }
  void click(const std::string& id) { eval("document.getElementById(" + Json(id).dump() + ").click(); 0"); }
  bool command(const std::string& line, const std::string& answer) {
    return app_.writeLine(line) && app_.waitForLine(answer, 20s).has_value();
  }

  // Lets the engine draw what the page just did, then saves the window.
  bool shoot(const std::string& name) {
    eval("new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); })");
    // A dialog that just went leaves its place to be drawn again.
    std::this_thread::sleep_for(250ms);
    const fs::path file = out_ / (name + ".png");
    if (!saveScreen(display_, file)) {
      std::cerr << "kuile_screens: could not save " << file << "\n";
      return false;
    }
    std::cout << file.string() << "\n";
    return true;
  }

 private:
  ChildProcess& app_;
  GdkDisplay* display_;
  fs::path out_;
};

bool play(Tour& tour, kuile::test::LoginServerPeer& server) {
  if (!tour.waitForView("signed-out", "") || !tour.shoot("signed-out")) return false;

  // Signing in while the server holds its reply; the library's test-environment notice comes up.
  server.holdReplies();
  tour.fill({{"account", "10001"}, {"password", "kuile-pass"}}, "sign-in");
  if (!server.waitForRequests(1, 30s) || !tour.command("alert", "[alert] 1 ")) return false;
  if (!tour.shoot("signing-in-notice") || !tour.command("alert 1", "[alert] pressed 1")) return false;
  if (!tour.shoot("signing-in")) return false;
  server.releaseReplies();

  const std::string pictureShown =
      "(function () { var p = document.getElementById('code-picture'); return !p.hidden && p.complete; })()";
  if (!tour.waitFor(pictureShown, Json(true)) || !tour.shoot("challenge")) return false;
  tour.eval("document.getElementById('code-picture').hidden = true; 0");
  tour.fill({{"code", "0000"}}, "challenge");
  if (!tour.waitFor(pictureShown, Json(true)) || !tour.waitForView("challenge", "验证码错误。")) return false;
  if (!tour.shoot("challenge-wrong-code")) return false;
  tour.fill({{"code", "4821"}}, "challenge");
  if (!tour.waitForView("signed-in", "登录成功。") || !tour.shoot("signed-in")) return false;

  tour.click("share");
  if (!tour.command("share", "[share] 1 ") || !tour.shoot("share-sheet")) return false;
  if (!tour.command("share cancel", "[share] cancelled")) return false;

  tour.click("logout");
  tour.fill({{"account", ""}}, "sign-in");
  if (!tour.waitForView("signed-out", "请输入帐号。") || !tour.shoot("signed-out-error")) return false;

  if (!tour.command("network off", "[console] network off")) return false;
  tour.click("reload");
  return tour.waitFor("document.title", Json("无法连接")) && tour.shoot("offline");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kuile_screens OUT_DIR\n";
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  std::error_code ec;
  fs::create_directories(out, ec);
  kuile::test::XvfbDisplay xvfb;
  if (!xvfb.running()) {
    std::cerr << "kuile_screens: " << xvfb.why() << "\n";
    return 1;
  }
  gdk_set_allowed_backends("x11");
  GdkDisplay* display = gdk_display_open(xvfb.display().c_str());
  if (!display) {
    std::cerr << "kuile_screens: cannot open " << xvfb.display() << "\n";
    return 1;
  }

  kuile::test::LoginServerPeer server(kuile::test::LoginServerPeer::forTheApp());
  auto account = kuile::test::LoginTestAccount::withPassword(10001, "kuile-pass");
  account.pictureCode = "4821";
  server.addAccount(account);
  kuile::test::installSignInScript(server, {kAppId});

  kuile::test::TempHome home;
  auto env = server.appEnv({{"DISPLAY", xvfb.display()}, {"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}});
  for (auto& e : kuile::test::XvfbDisplay::sandboxEnv()) env.push_back(e);
  ChildProcess app({KUILE_PROGRAM, "--engine", "desktop", "--web", KUILE_WWW, "--home", home.home().string(),
                    "--network", "on", "--wait", "0"},
                   env);
  if (!app.waitForLine("[load] finished ", 60s)) {
    std::cerr << "kuile_screens: the start page did not load\n" << app.output();
    return 1;
  }
  Tour tour(app, display, out);
  const bool ok = play(tour, server);
  server.releaseReplies();
  app.writeLine("quit");
  app.wait(30s);
  gdk_display_close(display);
  if (!ok) std::cerr << app.output();
  return ok ? 0 : 1;
}
