#include "platform/web/gtk/DesktopEngine.h"

#include <sys/stat.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/app/Application.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/MainThread.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Window.h"
#include "platform/web/gtk/GtkDialogPlacement.h"
#include "platform/web/gtk/GtkMainLoop.h"
#include "platform/web/gtk/GtkShareSheet.h"

namespace platform {
namespace {

struct Desktop {
  DesktopOptions options;
  GtkWidget* window = nullptr;
  // The window's content: the web views, the latest on top (a library's page window over the app's).
  GtkWidget* stack = nullptr;
  std::vector<std::weak_ptr<GtkWebView>> views;  // in the order made
  // Alerts on screen and their dialogs; an alert lives while visible (the alert registry holds it).
  std::map<const AlertView*, GtkWidget*> dialogs;
};

std::unique_ptr<Desktop>& desktop() {
  static std::unique_ptr<Desktop> d;
  return d;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  // The app decides how it ends: observers hear of it, then the loop stops.
  Application::shared().terminate();
  return TRUE;
}

// Every event of the display, before GTK handles it. GTK drops a close of a window while a modal
// dialog of its window group holds the grab (the share sheet is one), so a close of the app's window
// would be lost with the sheet up. The sheet is closed first, as its own close would (cancelled,
// which also ends its grab), and the close goes its way to onDelete; should a grab of another
// window still hold it back, it ends the app here all the same.
void onEvent(GdkEvent* event, gpointer) {
  auto& d = desktop();
  if (event->type == GDK_DELETE && d && d->window && gtk_get_event_widget(event) == d->window) {
    GtkShareSheet::close();
    GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(d->window)));
    if (grab && gtk_widget_get_toplevel(grab) != d->window) {
      onDelete(d->window, event, nullptr);
      return;
    }
  }
  gtk_main_do_event(event);
}

void gtkOwnEvent(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

void onTitle(GObject* view, GParamSpec*, gpointer) {
  auto& d = desktop();
  if (!d || !d->window) return;
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  gtk_window_set_title(GTK_WINDOW(d->window), title && *title ? title : d->options.title.c_str());
}

// The monitor the window is on once it is realised; before, the display's main one (its primary, else
// its first), where a window opens.
GdkMonitor* monitorOf(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  if (window && gtk_widget_get_realized(window)) {
    if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window))) return m;
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, 0);
}

// A window larger than the room its monitor leaves (the work area: panels and docks kept clear)
// cannot be drawn whole, and its lower part, the page's bar among it, is out of the person's reach.
// Such a size shrinks, both sides alike, so the phone keeps its shape.
void fitToMonitor(GtkWidget* window, int& width, int& height) {
  GdkMonitor* monitor = monitorOf(window);
  if (!monitor || width <= 0 || height <= 0) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0 || (width <= area.width && height <= area.height)) return;
  const double scale = std::min(static_cast<double>(area.width) / width, static_cast<double>(area.height) / height);
  width = std::clamp(static_cast<int>(std::lround(width * scale)), 1, area.width);
  height = std::clamp(static_cast<int>(std::lround(height * scale)), 1, area.height);
}

void applyOrientation(GtkWindow* window, GtkWidget* content, Rect frame) {
  const uint32_t mask = Application::shared().supportedInterfaceOrientations(Window::keyWindow().get());
  const bool portrait = (mask & (InterfaceOrientationMaskPortrait | InterfaceOrientationMaskPortraitUpsideDown)) != 0;
  const bool landscape = (mask & InterfaceOrientationMaskLandscape) != 0;
  int shortSide = static_cast<int>(std::min(frame.size.width, frame.size.height));
  int longSide = static_cast<int>(std::max(frame.size.width, frame.size.height));
  if (shortSide <= 0 || longSide <= 0) {
    shortSide = 320;
    longSide = 568;
  }
  if (portrait == landscape) {
    // Both (or, by a faulty mask, neither): the person may shape the window as they like.
    int w = static_cast<int>(frame.size.width) > 0 ? static_cast<int>(frame.size.width) : shortSide;
    int h = static_cast<int>(frame.size.height) > 0 ? static_cast<int>(frame.size.height) : longSide;
    fitToMonitor(GTK_WIDGET(window), w, h);
    gtk_widget_set_size_request(content, -1, -1);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_default_size(window, w, h);
    return;
  }
  int w = portrait ? shortSide : longSide;
  int h = portrait ? longSide : shortSide;
  fitToMonitor(GTK_WIDGET(window), w, h);
  gtk_widget_set_size_request(content, w, h);
  gtk_window_set_default_size(window, w, h);
  gtk_window_set_resizable(window, FALSE);
}

// A view that goes leaves the stack (its widget is removed); the one made before it shows again.
void onStackRemove(GtkContainer* stack, GtkWidget*, gpointer) {
  if (gtk_widget_in_destruction(GTK_WIDGET(stack))) return;
  GList* children = gtk_container_get_children(stack);
  if (GList* last = g_list_last(children)) gtk_stack_set_visible_child(GTK_STACK(stack), GTK_WIDGET(last->data));
  g_list_free(children);
}

std::shared_ptr<WebView> makeView(Rect frame) {
  auto& d = desktop();
  if (!d) return nullptr;
  auto view = std::make_shared<GtkWebView>(frame);
  if (d->options.prepareView) d->options.prepareView(*view);
  if (!d->window) {
    d->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(d->window);
    gtk_window_set_title(GTK_WINDOW(d->window), d->options.title.c_str());
    g_signal_connect(d->window, "delete-event", G_CALLBACK(onDelete), nullptr);
    d->stack = gtk_stack_new();
    g_signal_connect_after(d->stack, "remove", G_CALLBACK(onStackRemove), nullptr);
    gtk_container_add(GTK_CONTAINER(d->window), d->stack);
  }
  // Each new view shows above those still alive; it leaves the stack when it goes (~GtkWebView).
  gtk_container_add(GTK_CONTAINER(d->stack), view->widget());
  gtk_widget_show(view->widget());
  gtk_stack_set_visible_child(GTK_STACK(d->stack), view->widget());
  g_signal_connect(view->widget(), "notify::title", G_CALLBACK(onTitle), nullptr);
  applyOrientation(GTK_WINDOW(d->window), view->widget(), frame);
  gtk_widget_show_all(d->window);
  std::erase_if(d->views, [](const auto& v) { return v.expired(); });
  d->views.push_back(view);
  return view;
}

void onResponse(GtkDialog* dialog, gint response, gpointer) {
  auto& d = desktop();
  if (!d) return;
  auto it = std::find_if(d->dialogs.begin(), d->dialogs.end(),
                         [dialog](const auto& e) { return e.second == GTK_WIDGET(dialog); });
  if (it == d->dialogs.end()) return;
  // Find the shared alert: the registry of visible alerts holds it.
  std::shared_ptr<AlertView> alert;
  for (auto& a : AlertView::visibleAlerts()) {
    if (a.get() == it->first) alert = a;
  }
  if (!alert) return;
  int index = response;
  if (response < 0) {
    // Closed by the window manager: the cancel button, when there is one.
    if (!alert->cancelButtonIndex()) return;
    index = *alert->cancelButtonIndex();
  }
  alert->dismissWithClickedButtonIndex(index);
}

void presentAlert(const std::shared_ptr<AlertView>& alert) {
  auto& d = desktop();
  if (!d) return;
  const std::string primary = alert->title().value_or(alert->message().value_or(""));
  // Modal, as on the phone: until it is answered, the page beneath takes no touch or key.
  GtkWidget* dialog =
      gtk_message_dialog_new(d->window ? GTK_WINDOW(d->window) : nullptr,
                             static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
                             GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", primary.c_str());
  if (alert->title() && alert->message()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert->message()->c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), primary.c_str());
  const auto& titles = alert->buttonTitles();
  for (std::size_t i = 0; i < titles.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), titles[i].c_str(), static_cast<gint>(i));
  placeDialogOverWindow(dialog, d->window);
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);
  d->dialogs[alert.get()] = dialog;
  gtk_widget_show_all(dialog);
}

void withdrawAlert(const AlertView& alert) {
  auto& d = desktop();
  if (!d) return;
  auto it = d->dialogs.find(&alert);
  if (it == d->dialogs.end()) return;
  GtkWidget* dialog = it->second;
  d->dialogs.erase(it);
  gtk_widget_destroy(dialog);
}

}  // namespace

bool DesktopEngine::displayAvailable() {
  KUILE_MAIN_THREAD_ONLY();
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wayland || !*wayland)) return false;
  return GtkMainLoop::initialize();
}

bool DesktopEngine::install(DesktopOptions options) {
  KUILE_MAIN_THREAD_ONLY();
  // WebKit keeps the app's web data (HSTS list, caches, storage) in files it makes itself, with the
  // process's creation mask; its helper processes inherit it. Owner-only, as every file of the app.
  ::umask(077);
  if (!GtkMainLoop::initialize()) return false;
  uninstall();
  desktop() = std::make_unique<Desktop>();
  desktop()->options = std::move(options);
  GtkMainLoop::install();
  WebView::setFactory(makeView);
  AlertView::setPresenter(AlertView::Presenter{presentAlert, withdrawAlert});
  GtkShareSheet::install([] { return DesktopEngine::window(); });
  gdk_event_handler_set(onEvent, nullptr, nullptr);
  // The screen the app believes in must be one this display can show (Device::screenProblem).
  if (GdkMonitor* monitor = monitorOf(nullptr)) {
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    if (geometry.width > 0 && geometry.height > 0) {
      Device::setDisplaySize(Screen{static_cast<double>(geometry.width), static_cast<double>(geometry.height),
                                    static_cast<double>(gdk_monitor_get_scale_factor(monitor))});
    }
  }
  return true;
}

void DesktopEngine::uninstall() {
  KUILE_MAIN_THREAD_ONLY();
  auto& d = desktop();
  if (!d) return;
  gdk_event_handler_set(gtkOwnEvent, nullptr, nullptr);
  Device::setDisplaySize(std::nullopt);
  WebView::setFactory(nullptr);
  AlertView::setPresenter(std::nullopt);
  GtkShareSheet::uninstall();
  for (auto& [alert, dialog] : d->dialogs) gtk_widget_destroy(dialog);
  if (d->window) {
    gtk_widget_destroy(d->window);
    g_object_unref(d->window);
  }
  d.reset();
  GtkMainLoop::uninstall();
}

GtkWidget* DesktopEngine::window() {
  KUILE_MAIN_THREAD_ONLY();
  return desktop() ? desktop()->window : nullptr;
}

std::shared_ptr<GtkWebView> DesktopEngine::currentView() {
  KUILE_MAIN_THREAD_ONLY();
  if (!desktop()) return nullptr;
  const auto& views = desktop()->views;
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    if (auto v = it->lock()) return v;
  }
  return nullptr;
}

GtkWidget* DesktopEngine::dialogFor(const AlertView& alert) {
  KUILE_MAIN_THREAD_ONLY();
  if (!desktop()) return nullptr;
  auto it = desktop()->dialogs.find(&alert);
  return it == desktop()->dialogs.end() ? nullptr : it->second;
}

}  // namespace platform
