/*
 * Asks the quit question and passes the choice to a callback. A call from another thread is posted
 * to the main loop; build shows the dialog without waiting, and the response handler closes it and
 * answers. The signal connection owns the callback until then.
 */
#include "host/quit_dialog.h"

namespace velmor::host {

namespace {

struct Pending {
  std::function<void(bool)> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // Moved out first, since p is freed with the dialog. The answer runs once the dialog is gone,
  // and closing the window counts as no.
  auto answer = std::move(p->answer);
  p->answer = nullptr;
  // Destroying the dialog frees `p` (the signal's destroy notify).
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer) answer(is_quit_confirmation(response));
}

void build(const app::QuitTexts& texts, std::function<void(bool)> answer) {
  // Passed through "%s", so a percent sign in the message stays plain text.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", texts.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.confirm.c_str(), GTK_RESPONSE_OK);
  // Pressing Enter at once therefore cancels.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  auto* pending = new Pending{std::move(answer)};  // NOLINT: freed with the signal handler
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), pending,
      [](gpointer d, GClosure*) { delete static_cast<Pending*>(d); }, static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

}  // namespace

bool is_quit_confirmation(int r) { return r == GTK_RESPONSE_OK || r == GTK_RESPONSE_YES || r == GTK_RESPONSE_ACCEPT; }

bool GtkQuitDialog::show(const app::QuitTexts& texts, std::function<void(bool)> answer) {
  auto host = host_.lock();
  // With the host gone nothing is shown and the answer is never called.
  if (!host) return false;
  if (host->on_main_thread()) {
    build(texts, std::move(answer));
    return true;
  }
  // The texts are copied because the caller's may be gone when this runs; mutable lets the answer
  // be moved on.
  return host->post_main([texts, answer = std::move(answer)]() mutable { build(texts, std::move(answer)); });
}

}  // namespace velmor::host
