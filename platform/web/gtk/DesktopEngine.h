#pragma once
// The desktop: the app in a GTK window on the display. Installing it makes GTK's loop the main
// loop (GtkMainLoop.h), makes the container's web views in WebKitGTK (GtkWebView.h) inside the
// app's one window, and shows alert views and the share sheet (GtkShareSheet.h) as modal dialogs of
// that window, centred on it and no wider (GtkDialogPlacement.h): as on the phone, the page beneath
// takes no click or key until one is answered. Main thread only.
//
// A web view made while another lives shows above it in the same window (the open-platform
// library's page window over the app's page, for instance); when it goes, the one beneath shows again.
//
// The window takes the size of the web view's frame (the main screen's bounds), shrunk, both sides
// alike, to the work area of the monitor it opens on where it is larger; installing the engine tells
// the device that monitor's size, so a screen setting it cannot show is refused
// (Device::screenProblem). The app's supported orientations decide whether the window may be resized:
// portrait and landscape both allowed gives a resizable window, one of them alone a fixed window in
// that orientation. Closing the window
// terminates the app, whatever dialog is up (the share sheet, modal, is cancelled first).

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/AlertView.h"
#include "platform/web/gtk/GtkWebView.h"

typedef struct _GtkWidget GtkWidget;

namespace platform {

struct DesktopOptions {
  // The window's title until the page names one.
  std::string title = "kuile";
  // Runs on each web view the engine makes (a console sets its trace here).
  std::function<void(GtkWebView&)> prepareView;
};

class DesktopEngine {
 public:
  // True when a display can be opened.
  static bool displayAvailable();
  // Sets the desktop up; false (nothing changed) when no display can be opened.
  static bool install(DesktopOptions options = {});
  // Back to the headless engine and the queue's own loop; the window goes.
  static void uninstall();

  // The app's window (nullptr until the first web view) and the web view it shows (the latest made
  // that still lives).
  static GtkWidget* window();
  static std::shared_ptr<GtkWebView> currentView();
  // The dialog showing `alert`, if it is on screen.
  static GtkWidget* dialogFor(const AlertView& alert);
};

}  // namespace platform
