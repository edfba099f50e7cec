// The framework's dialog area: messages and the file chooser (modal, on the
// main thread).
#include "host/framework_ops.h"
#include "host/gtk_host.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

Answer dialog_op(GtkHost& h, const std::string& op, const json& args) {
  if (op == "message") {
    std::string kind = text_arg(args, "kind");
    GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                          : kind == "warning" ? GTK_MESSAGE_WARNING
                                              : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(h.window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            text_arg(args, "message").c_str());
    std::string title = text_arg(args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    std::string ok = "Ok", cancel;
    if (auto b = args.find("buttons"); b != args.end() && b->is_object()) {
      if (b->contains("OkCancelCustom") && (*b)["OkCancelCustom"].is_array() && (*b)["OkCancelCustom"].size() == 2) {
        ok = (*b)["OkCancelCustom"][0].get<std::string>();
        cancel = (*b)["OkCancelCustom"][1].get<std::string>();
      } else if (b->contains("OkCustom") && (*b)["OkCustom"].is_string()) {
        ok = (*b)["OkCustom"].get<std::string>();
      }
    } else if (args.value("buttons", json()) == "OkCancel") {
      cancel = "Cancel";
    }
    if (!cancel.empty()) gtk_dialog_add_button(GTK_DIALOG(dlg), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dlg), ok.c_str(), GTK_RESPONSE_OK);
    int r = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    return Answer::json(r == GTK_RESPONSE_OK ? ok : cancel.empty() ? ok : cancel);
  }
  bool save = op == "save";
  bool dir = args.value("directory", false);
  bool multiple = args.value("multiple", false);
  GtkWidget* dlg = gtk_file_chooser_dialog_new(text_arg(args, "title").c_str(), h.window(),
                                               save  ? GTK_FILE_CHOOSER_ACTION_SAVE
                                               : dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN,
                                               "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                               GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple && !save);
  std::string def = text_arg(args, "defaultPath");
  if (!def.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), def.c_str());
  json result = nullptr;
  if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
    json list = json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    result = (multiple && !save) ? list : (list.empty() ? json(nullptr) : list[0]);
  }
  gtk_widget_destroy(dlg);
  return Answer::json(result);
}

}  // namespace

void add_dialog_operations(FrameworkTable& t) {
  t.add_each("dialog", {"message", "open", "save"},
             [](GtkHost& h, const std::string& op, const json& args) { return dialog_op(h, op, args); });
}

}  // namespace velmor::host
