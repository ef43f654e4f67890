#include "platform/web/gtk/GtkDialogPlacement.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace platform {
namespace {

// Wrapping labels of the dialog give up their preferred line length, so the dialog's width decides
// where their lines break.
void narrowWrappingLabels(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) {
    if (gtk_label_get_line_wrap(GTK_LABEL(widget))) gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) narrowWrappingLabels(GTK_WIDGET(c->data));
  g_list_free(children);
}

}  // namespace

void placeDialogOverWindow(GtkWidget* dialog, GtkWidget* window) {
  if (!dialog || !window || !GTK_IS_WINDOW(window)) return;
  gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window));
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  if (width <= 0) return;
  narrowWrappingLabels(dialog);
  // The default size wins over the natural one as long as the content's minimum fits.
  gtk_window_set_default_size(GTK_WINDOW(dialog), std::max(width - 2 * kDialogSideMargin, 1), -1);
}

}  // namespace platform
