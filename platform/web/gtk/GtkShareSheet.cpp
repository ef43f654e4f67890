/*
 * Shows the share service's sheet as one modal GTK dialog and turns what the person does there
 * into calls on that service. Installing registers present and destroyDialog as the service's
 * presenter; until then present does nothing. Clicks, the cancel button and closing all arrive as
 * dialog responses in onResponse, which presses an item or cancels the sheet. The handlers share
 * one Sheet record, whose dialog pointer tells a live dialog from one already let go.
 */
#include "platform/web/gtk/GtkShareSheet.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/dispatch/MainThread.h"
#include "platform/share/ShareSheet.h"
#include "platform/web/gtk/GtkDialogPlacement.h"

namespace platform {
namespace {

constexpr int kIconSide = 48;
constexpr int kGridBorder = 12;
constexpr int kTargetSpacing = 6;  // the flow box's own, between children and around them
constexpr int kMaxTargetsPerLine = 4;
constexpr const char* kTitle = "分享";
constexpr const char* kCancel = "取消";

// Lives from install to uninstall. The widget pointers are borrowed from GTK and must be cleared
// whenever the dialog goes; a button's position in `buttons` is also its response number.
struct Sheet {
  std::function<GtkWidget*()> parent;
  GtkWidget* dialog = nullptr;
  std::vector<GtkWidget*> buttons;  // the targets', in the sheet's order
  GtkWidget* cancel = nullptr;
};

std::unique_ptr<Sheet>& sheet() {
  static std::unique_ptr<Sheet> s;
  return s;
}

// Withdraws the dialog without cancelling the sheet. The pointers are cleared first because
// gtk_widget_destroy emits "destroy" at once: onDestroyed then finds no match and returns, where
// it would otherwise cancel.
void destroyDialog() {
  auto& s = sheet();
  if (!s || !s->dialog) return;
  GtkWidget* dialog = s->dialog;
  s->dialog = nullptr;
  s->buttons.clear();
  s->cancel = nullptr;
  gtk_widget_destroy(dialog);
}

// Destroyed from outside (with its parent window): forgotten, and the package's sheet cancelled.
void onDestroyed(GtkWidget* dialog, gpointer) {
  auto& s = sheet();
  if (!s || dialog != s->dialog) return;
  s->dialog = nullptr;
  s->buttons.clear();
  s->cancel = nullptr;
  // The pointers are already cleared, so a withdrawal made in answer to this call finds no dialog
  // to destroy twice.
  ShareService::shared().cancelSheet();
}

// Target responses count from 0 while GTK's own are negative, so the sign tells them apart: the
// third button gives 2 and presses item 2, Cancel gives GTK_RESPONSE_CANCEL (-6) and falls through
// to cancelling, as does a press the service turns down.
void onResponse(GtkDialog* dialog, gint response, gpointer) {
  auto& s = sheet();
  if (!s || GTK_WIDGET(dialog) != s->dialog) return;
  // The package withdraws the dialog (destroyDialog) before the item's action runs.
  if (response >= 0 && ShareService::shared().pressSheetItem(static_cast<std::size_t>(response))) return;
  ShareService::shared().cancelSheet();
  destroyDialog();  // when the package had no sheet any more
}

GtkWidget* iconFor(const ShareSheetItem& item) {
  if (!item.iconPath) return nullptr;
  // The picture is the app's own file; a missing or unreadable one leaves the button without.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(item.iconPath->c_str(), kIconSide, kIconSide, nullptr);
  if (!pixbuf) return nullptr;
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

// As many targets a line as the dialog's width leaves room for (four at most), fixed, so the
// dialog's height is reckoned for the lines it shows.
void fitTargetsPerLine(GtkWidget* grid, const std::vector<GtkWidget*>& buttons, int dialogWidth) {
  // Starts at 1 so that a sheet without targets cannot divide by zero below.
  int widest = 1;
  for (GtkWidget* b : buttons) {
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(b, &minimum, &natural);
    widest = std::max(widest, natural + kTargetSpacing);
  }
  // In a 360 pixel window the dialog gets 328, leaving 304 inside the borders; with a widest
  // button of 90 + 6 that makes 304 / 96 = 3 a line. Without a window the room is set to give
  // four.
  const int room = dialogWidth > 0 ? dialogWidth - 2 * kGridBorder : kMaxTargetsPerLine * widest;
  const int perLine = std::clamp(room / widest, 1, kMaxTargetsPerLine);
  gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(grid), static_cast<guint>(perLine));
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(grid), static_cast<guint>(perLine));
}

void present(const ShareSheet& shown) {
  auto& s = sheet();
  if (!s) return;
  destroyDialog();
  // Asked at each showing, since the window may not exist yet at install.
  GtkWidget* parent = s->parent ? s->parent() : nullptr;
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), shown.shareOptions.title.value_or(kTitle).c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Works through the transient parent that placeDialogOverWindow sets below; onDestroyed then
  // cancels the sheet.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

  GtkWidget* grid = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(grid), GTK_SELECTION_NONE);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(grid), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(grid), kGridBorder);
  for (std::size_t i = 0; i < shown.items.size(); ++i) {
    const ShareSheetItem& item = shown.items[i];
    GtkWidget* button = gtk_button_new_with_label(item.title.c_str());
    if (GtkWidget* icon = iconFor(item)) {
      gtk_button_set_image(GTK_BUTTON(button), icon);
      gtk_button_set_image_position(GTK_BUTTON(button), GTK_POS_TOP);
      gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    }
    gtk_widget_set_tooltip_text(button, item.title.c_str());
    // A target's button answers the dialog with its place in the sheet.
    g_signal_connect_swapped(button, "clicked", G_CALLBACK(+[](GtkWidget* b) {
                               GtkWidget* top = gtk_widget_get_toplevel(b);
                               if (GTK_IS_DIALOG(top)) {
                                 gtk_dialog_response(GTK_DIALOG(top),
                                                     GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kuile-index")));
                               }
                             }),
                             button);
    // Index 0 is stored as a null pointer, the same as no data, and still reads back as 0.
    g_object_set_data(G_OBJECT(button), "kuile-index", GINT_TO_POINTER(static_cast<int>(i)));
    gtk_container_add(GTK_CONTAINER(grid), button);
    s->buttons.push_back(button);
  }
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid, TRUE, TRUE, 0);
  // Measured shown and in the dialog, so with its style.
  gtk_widget_show_all(grid);
  fitTargetsPerLine(grid, s->buttons, dialogWidthOver(parent));
  s->cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), kCancel, GTK_RESPONSE_CANCEL);
  placeDialogOverWindow(dialog, parent);
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroyed), nullptr);
  // From here on the handlers recognise this dialog as the current one.
  s->dialog = dialog;
  gtk_widget_show_all(dialog);
}

}  // namespace

void GtkShareSheet::install(std::function<GtkWidget*()> parent) {
  KUILE_MAIN_THREAD_ONLY();
  uninstall();
  // The record must exist before the presenter is set, as present gives up without it.
  sheet() = std::make_unique<Sheet>();
  sheet()->parent = std::move(parent);
  ShareService::shared().setPresenter(ShareService::Presenter{present, destroyDialog});
}

void GtkShareSheet::uninstall() {
  KUILE_MAIN_THREAD_ONLY();
  if (!sheet()) return;
  // The presenter goes first, so no new dialog can be asked for while the record is taken down.
  ShareService::shared().setPresenter(std::nullopt);
  destroyDialog();
  sheet().reset();
}

GtkWidget* GtkShareSheet::dialog() {
  KUILE_MAIN_THREAD_ONLY();
  return sheet() ? sheet()->dialog : nullptr;
}

std::string GtkShareSheet::dialogTitle() {
  KUILE_MAIN_THREAD_ONLY();
  GtkWidget* d = dialog();
  const char* title = d ? gtk_window_get_title(GTK_WINDOW(d)) : nullptr;
  return title ? title : "";
}

std::vector<std::string> GtkShareSheet::targetTitles() {
  KUILE_MAIN_THREAD_ONLY();
  std::vector<std::string> out;
  if (!sheet()) return out;
  for (GtkWidget* b : sheet()->buttons) out.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
  return out;
}

// The click runs through onResponse before this returns, so the dialog may be gone by then. True
// means the button existed, not that the service took the press.
bool GtkShareSheet::clickTarget(std::size_t index) {
  KUILE_MAIN_THREAD_ONLY();
  if (!sheet() || index >= sheet()->buttons.size()) return false;
  gtk_button_clicked(GTK_BUTTON(sheet()->buttons[index]));
  return true;
}

bool GtkShareSheet::clickCancel() {
  KUILE_MAIN_THREAD_ONLY();
  if (!sheet() || !sheet()->cancel) return false;
  gtk_button_clicked(GTK_BUTTON(sheet()->cancel));
  return true;
}

bool GtkShareSheet::close() {
  KUILE_MAIN_THREAD_ONLY();
  if (!sheet() || !sheet()->dialog) return false;
  // Only emits the response; onResponse does the cancelling and the removal.
  gtk_dialog_response(GTK_DIALOG(sheet()->dialog), GTK_RESPONSE_DELETE_EVENT);
  return true;
}

}  // namespace platform
