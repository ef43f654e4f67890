#pragma once
// The sharing package's sheet on the desktop: a dialog of the app's window with one button per
// target (its icon, when the app has the picture, and its title) and a cancel button. A target's
// button presses that item of the sheet; the cancel button, Escape or closing the dialog cancels
// it (closing the app's window too: DesktopEngine). A sheet shown in a container (a tablet's pop-over) is the same
// dialog here: the desktop has one window and no anchor to point at. Main thread only.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace platform {

class GtkShareSheet {
 public:
  // Puts the sheet on screen from now on, as a dialog of the window `parent` gives (none: a
  // dialog of its own).
  static void install(std::function<GtkWidget*()> parent);
  // Back to a sheet that lives only in the package; a dialog on screen goes.
  static void uninstall();

  // The dialog on screen, or nullptr.
  static GtkWidget* dialog();
  // The dialog's window title ("" without a dialog).
  static std::string dialogTitle();
  // The titles of the dialog's target buttons, in order (empty without a dialog).
  static std::vector<std::string> targetTitles();
  // Clicks target button `index` (from 0) as a person would: through the button's own signal.
  // False when there is no dialog or no such button.
  static bool clickTarget(std::size_t index);
  // Clicks the cancel button; false when there is no dialog.
  static bool clickCancel();
  // Closes the dialog as its own close (a window manager's) does, which cancels the sheet; false
  // when there is no dialog.
  static bool close();
};

}  // namespace platform
