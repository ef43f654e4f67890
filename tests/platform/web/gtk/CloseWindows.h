#pragma once
// Closing a program's windows on a test's display as a window manager's close button does: a
// WM_DELETE_WINDOW message to the window. Include it last: Xlib defines macros (None, Success,
// Status) that other headers use as names.

#include <sys/types.h>

#include <string>

#include "tests/platform/web/gtk/PersonAtTheDisplay.h"

namespace kuile::test {

enum class WindowsToClose {
  All,      // every top-level window of the process, its dialogs among them
  MainOnly  // the app's window: shown, and transient for no other (its dialogs are)
};

// Asks top-level windows of process `pid` on `display` to close; how many were asked.
inline int closeWindowsOf(const std::string& display, pid_t pid, WindowsToClose which = WindowsToClose::All) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return 0;
  const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(x, "WM_DELETE_WINDOW", False);
  int asked = 0;
  for (const ShownWindow& w : windowsOfProcess(x, pid, which == WindowsToClose::MainOnly)) {
    if (which == WindowsToClose::MainOnly && w.transientFor) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w.id;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteWindow);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w.id, False, NoEventMask, &event);
    ++asked;
  }
  XFlush(x);
  XCloseDisplay(x);
  return asked;
}

}  // namespace kuile::test
