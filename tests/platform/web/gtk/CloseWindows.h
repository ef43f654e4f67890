#pragma once
// Closing a program's windows on a test's display as a window manager's close button does: a
// WM_DELETE_WINDOW message to the window. Include it last: Xlib defines macros (None, Success,
// Status) that other headers use as names.

#include <sys/types.h>

#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kuile::test {

enum class WindowsToClose {
  All,      // every top-level window of the process, its dialogs among them
  MainOnly  // the app's window: shown, and transient for no other (its dialogs are)
};

// Asks top-level windows of process `pid` on `display` to close; how many were asked.
inline int closeWindowsOf(const std::string& display, pid_t pid, WindowsToClose which = WindowsToClose::All) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return 0;
  const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", True);
  const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(x, "WM_DELETE_WINDOW", False);
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  int asked = 0;
  if (pidAtom != None && XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) != Success) {
        continue;
      }
      const bool ours = data && items == 1 && format == 32 &&
                        *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
      if (data) XFree(data);
      if (!ours) continue;
      if (which == WindowsToClose::MainOnly) {
        XWindowAttributes attributes{};
        ::Window owner = 0;
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable ||
            XGetTransientForHint(x, children[i], &owner)) {
          continue;
        }
      }
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(deleteWindow);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(x, children[i], False, NoEventMask, &event);
      ++asked;
    }
  }
  if (children) XFree(children);
  XFlush(x);
  XCloseDisplay(x);
  return asked;
}

}  // namespace kuile::test
