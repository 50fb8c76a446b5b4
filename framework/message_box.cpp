#include "framework/message_box.h"

#include <gtk/gtk.h>

#include "framework/internal.h"

namespace varnex::framework {

bool show_message_box(const std::string& caption, const std::string& text, const std::vector<Icon>& icon) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  set_default_window_icon(icon);
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace varnex::framework
