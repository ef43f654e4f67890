#pragma once
// Dialogs of the app's window sit over it as a phone's alerts and sheets do: transient for the
// window, centred on it, and no wider than it (a margin each side), their texts wrapped to fit.
// Main thread only.

typedef struct _GtkWidget GtkWidget;

namespace platform {

// Margin between a dialog and each side of its window, in pixels.
inline constexpr int kDialogSideMargin = 16;

// The width a dialog of `window` gets; 0 without a window.
int dialogWidthOver(GtkWidget* window);

// Places `dialog` (a GtkWindow) over `window` before it is shown; does nothing without a window.
void placeDialogOverWindow(GtkWidget* dialog, GtkWidget* window);

}  // namespace platform
