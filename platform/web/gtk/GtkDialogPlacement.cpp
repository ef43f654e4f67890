#include "platform/web/gtk/GtkDialogPlacement.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace platform {
namespace {

// Room the dialog's frame, content margins and message icon column take beside a text.
constexpr int kTextInset = 80;

// A wrapping label wants the width of its whole text (a message dialog asks for 60 characters a
// line): it gets as many characters a line as the dialog's width leaves room for.
void fitWrappingLabels(GtkWidget* widget, int dialogWidth) {
  if (GTK_IS_LABEL(widget)) {
    GtkLabel* label = GTK_LABEL(widget);
    if (!gtk_label_get_line_wrap(label)) return;
    PangoFontMetrics* metrics = pango_context_get_metrics(gtk_widget_get_pango_context(widget), nullptr, nullptr);
    const int charWidth = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                                   pango_font_metrics_get_approximate_digit_width(metrics)) /
                          PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    // As wide as it may be at its narrowest too, so the dialog's height is reckoned for that width.
    const int chars = std::max((dialogWidth - kTextInset) / std::max(charWidth, 1), 1);
    gtk_label_set_width_chars(label, chars);
    gtk_label_set_max_width_chars(label, chars);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) fitWrappingLabels(GTK_WIDGET(c->data), dialogWidth);
  g_list_free(children);
}

}  // namespace

int dialogWidthOver(GtkWidget* window) {
  if (!window || !GTK_IS_WINDOW(window)) return 0;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  return width > 0 ? std::max(width - 2 * kDialogSideMargin, 1) : 0;
}

void placeDialogOverWindow(GtkWidget* dialog, GtkWidget* window) {
  if (!dialog || !window || !GTK_IS_WINDOW(window)) return;
  gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window));
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  const int dialogWidth = dialogWidthOver(window);
  if (dialogWidth <= 0) return;
  fitWrappingLabels(dialog, dialogWidth);
  // The default size wins over the natural one as long as the content's minimum fits; a window the
  // person may not resize would take its natural size instead.
  gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(dialog), dialogWidth, -1);
}

}  // namespace platform
