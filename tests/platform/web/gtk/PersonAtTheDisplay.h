#pragma once
// A person at a test's display, as the X server sees one: pointer moves, clicks and key presses made
// by the server's test extension (XTest), so they meet a program's grabs and modal dialogs as a
// mouse's and a keyboard's do; and the windows a process shows there, with their place on the
// screen. Include it last: Xlib defines macros (None, Success, Status) that other headers use as
// names.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace kuile::test {

struct ShownWindow {
  ::Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  bool transientFor = false;                // a dialog of another window
  bool popUp = false;                       // override-redirect: a menu, a tooltip, no window manager's
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// The top-level windows of process `pid` (by _NET_WM_PID) on an open display, bottom first; with
// `shownOnly`, only those mapped.
inline std::vector<ShownWindow> windowsOfProcess(::Display* x, pid_t pid, bool shownOnly) {
  std::vector<ShownWindow> out;
  const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", True);
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (pidAtom == None || !XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
        Success) {
      continue;
    }
    const bool ours = data && items == 1 && format == 32 &&
                      *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    if (data) XFree(data);
    XWindowAttributes attributes{};
    if (!ours || !XGetWindowAttributes(x, children[i], &attributes)) continue;
    if (shownOnly && attributes.map_state != IsViewable) continue;
    ShownWindow w;
    w.id = children[i];
    ::Window child = 0;
    XTranslateCoordinates(x, children[i], root, 0, 0, &w.x, &w.y, &child);
    w.width = attributes.width;
    w.height = attributes.height;
    ::Window owner = 0;
    w.transientFor = XGetTransientForHint(x, children[i], &owner) != 0;
    w.popUp = attributes.override_redirect != 0;
    out.push_back(w);
  }
  if (children) XFree(children);
  return out;
}

inline std::vector<ShownWindow> shownWindowsOf(const std::string& display, pid_t pid) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return {};
  auto out = windowsOfProcess(x, pid, true);
  XCloseDisplay(x);
  return out;
}

// The pop-ups shown on the display (menus, tooltips): mapped override-redirect top-level windows,
// whoever made them. GTK marks them with no process, so the test's own display tells whose they are.
inline std::vector<ShownWindow> shownPopUps(const std::string& display) {
  std::vector<ShownWindow> out;
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return out;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable ||
          !attributes.override_redirect) {
        continue;
      }
      ShownWindow w;
      w.id = children[i];
      w.x = attributes.x;
      w.y = attributes.y;
      w.width = attributes.width;
      w.height = attributes.height;
      w.popUp = true;
      out.push_back(w);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(x);
  return out;
}

// The app's window: shown, transient for no other window and no pop-up.
inline std::optional<ShownWindow> mainWindowOf(const std::string& display, pid_t pid) {
  for (const auto& w : shownWindowsOf(display, pid)) {
    if (!w.transientFor && !w.popUp) return w;
  }
  return std::nullopt;
}

// The size of the display's screen.
inline std::optional<std::pair<int, int>> screenSizeOf(const std::string& display) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return std::nullopt;
  const std::pair<int, int> size{DisplayWidth(x, DefaultScreen(x)), DisplayHeight(x, DefaultScreen(x))};
  XCloseDisplay(x);
  return size;
}

// Moves the pointer to (x, y) on the screen, then has `act` press what it presses through the test
// extension; false when the display or the extension is missing. The server has taken the events
// when it returns.
template <class Act>
bool withPointerAt(const std::string& display, int atX, int atY, Act act) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  bool ok = XTestQueryExtension(x, &event, &error, &major, &minor);
  if (ok) {
    XTestFakeMotionEvent(x, -1, atX, atY, CurrentTime);
    ok = act(x);
    XSync(x, False);
  }
  XCloseDisplay(x);
  return ok;
}

// A click of `button` (1 the left, 3 the right) at (x, y).
inline bool clickAt(const std::string& display, int atX, int atY, unsigned button = 1) {
  return withPointerAt(display, atX, atY, [button](::Display* x) {
    XTestFakeButtonEvent(x, button, True, CurrentTime);
    XTestFakeButtonEvent(x, button, False, CurrentTime);
    return true;
  });
}

// A press of the key of `keysym` ("Escape", "Return") with the pointer at (x, y): with no window
// manager the keyboard follows the pointer.
inline bool pressKeyAt(const std::string& display, int atX, int atY, const char* keysym) {
  return withPointerAt(display, atX, atY, [keysym](::Display* x) {
    const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(keysym));
    if (code == 0) return false;
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    return true;
  });
}

}  // namespace kuile::test
