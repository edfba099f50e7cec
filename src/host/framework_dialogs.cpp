// The framework's dialog area: messages and the file chooser (modal, on the
// main thread).
#include <string>
#include <utility>
#include <vector>

#include "host/framework_args.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

// The buttons of a message dialog, affirmative first, and the label answered
// when the dialog is closed without one (Escape, the window's close).
struct Buttons {
  // A label's index is also its GTK response code in message(), so the order here fixes both what
  // a click answers and which button is the default.
  std::vector<std::string> labels;
  // Must hold an answer of its own, because closing the dialog gives a negative GTK response that
  // matches no index in `labels`.
  std::string dismissed;
};

// Reads the optional "buttons" argument as either a preset name or an object holding one custom
// set. A bad value is recorded on `in` and an empty Buttons comes back, so the caller has to test
// `in` before using the result.
Buttons buttons_of(OpArgs& in) {
  const json* b = in.opt_value("buttons");
  if (!b) return {{"Ok"}, "Ok"};
  if (b->is_string()) {
    const std::string name = b->get<std::string>();
    if (name == "Ok") return {{"Ok"}, "Ok"};
    if (name == "OkCancel") return {{"Ok", "Cancel"}, "Cancel"};
    if (name == "YesNo") return {{"Yes", "No"}, "No"};
    if (name == "YesNoCancel") return {{"Yes", "No", "Cancel"}, "Cancel"};
    in.fail("buttons", unknown_variant_text(name, {"Ok", "OkCancel", "YesNo", "YesNoCancel", "OkCustom",
                                                   "OkCancelCustom", "YesNoCancelCustom"}));
    return {};
  }
  // {"OkCustom": ok}, {"OkCancelCustom": [ok, cancel]}, {"YesNoCancelCustom": [yes, no, cancel]}
  static const std::pair<const char*, size_t> custom[] = {
      {"OkCustom", 1}, {"OkCancelCustom", 2}, {"YesNoCancelCustom", 3}};
  // Exactly one key is accepted: with two sets in the object it would be unclear which one counts.
  // An object with an unknown key passes this test, matches nothing in the loop and ends at the
  // type error below.
  if (b->is_object() && b->size() == 1) {
    for (auto& [name, count] : custom) {
      if (!b->contains(name)) continue;
      const json& v = b->at(name);
      std::vector<std::string> labels;
      // OkCustom carries a bare string while the other sets carry an array, so the single value is
      // wrapped to let one path check them all. {"OkCustom": "Fine"} becomes ["Fine"];
      // {"OkCustom": ["Fine"]} becomes [["Fine"]] and fails the string check. `one` is a named
      // local because `given` may refer to it.
      const json one = json::array({v});
      const json& given = count == 1 ? one : v;
      if (!given.is_array()) {
        in.fail("buttons", invalid_type_text(v, "a tuple of size " + std::to_string(count)));
        return {};
      }
      if (given.size() != count) {
        in.fail("buttons", "invalid length " + std::to_string(given.size()) + ", expected a tuple of size " +
                               std::to_string(count));
        return {};
      }
      for (auto& l : given) {
        if (!l.is_string()) {
          in.fail("buttons", invalid_type_text(l, "a string"));
          return {};
        }
        labels.push_back(l.get<std::string>());
      }
      // The last label stands for dismissal: ["Save", "Discard", "Back"] answers "Back" on Escape.
      // With OkCustom the only label serves as both, just like the plain "Ok" preset.
      return {labels, labels.back()};
    }
  }
  in.fail("buttons", invalid_type_text(*b, "a button set: a name or one custom set"));
  return {};
}

// Reads every argument first and builds the dialog only when none failed, so a bad call never
// flashes a window. The answer is the label text of the chosen button, not its index.
Answer message(GtkHost& h, const json& args) {
  OpArgs in("message", args);
  auto kind = in.opt_choice("kind", {"info", "warning", "error"});
  const std::string text = in.text("message");
  auto title = in.opt_text("title");
  Buttons buttons = buttons_of(in);
  if (!in) return in.failure();
  // An absent kind compares unequal to both names and so falls through to the info type.
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  // The text goes through "%s" because GTK treats this parameter as a printf format; a percent
  // sign in the page's message would otherwise be read as a directive. GTK_BUTTONS_NONE leaves the
  // button row to the loop below.
  GtkWidget* dlg = gtk_message_dialog_new(h.window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  if (title && !title->empty()) gtk_window_set_title(GTK_WINDOW(dlg), title->c_str());
  // The response of each button is its place in the list; the affirmative one
  // (the first) is the default, so Enter answers it as the desktop's own
  // dialogs do. They are added last first: GTK lays buttons out from the left
  // and the affirmative one goes rightmost.
  for (size_t i = buttons.labels.size(); i-- > 0;)
    gtk_dialog_add_button(GTK_DIALOG(dlg), buttons.labels[i].c_str(), static_cast<int>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), 0);
  // Enter activates a focused button ahead of the default response, so the focus has to sit on the
  // affirmative button as well.
  if (GtkWidget* affirmative = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), 0))
    gtk_widget_grab_focus(affirmative);
  // Runs a nested main loop until there is a response, so other main-thread callbacks can run
  // while this call waits.
  const int r = gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  // With YesNo, response 0 answers "Yes" and 1 answers "No"; closing the window gives
  // GTK_RESPONSE_DELETE_EVENT, which is negative, and takes the line below.
  if (r >= 0 && static_cast<size_t>(r) < buttons.labels.size()) return Answer::json(buttons.labels[r]);
  return Answer::json(buttons.dismissed);
}

// Serves both "open" and "save". The answer is null when cancelled, an array of paths when
// `multiple` is set, and a single path string otherwise.
Answer file_dialog(GtkHost& h, const std::string& op, const json& args) {
  OpArgs in(op, args);
  const bool save = op == "save";
  // For a save, "directory" and "multiple" are not even read, so they can neither change the
  // dialog nor make the call fail.
  const bool dir = !save && in.opt_flag("directory").value_or(false);
  const bool multiple = !save && in.opt_flag("multiple").value_or(false);
  auto title = in.opt_text("title");
  auto def = in.opt_text("defaultPath");
  in.opt_list("filters");
  if (!in) return in.failure();
  GtkWidget* dlg = gtk_file_chooser_dialog_new(title.value_or(std::string()).c_str(), h.window(),
                                               save  ? GTK_FILE_CHOOSER_ACTION_SAVE
                                               : dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN,
                                               "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                               GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
  if (def && !def->empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), def->c_str());
  json result = nullptr;
  if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    // The list and each string in it belong to the caller. The json array copies a string before
    // it is freed, and the list cells go last.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
    json list = json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // Accepting can still yield an empty list, since GTK leaves out files that have no local path;
    // that answers null in single mode and an empty array in multiple mode.
    result = multiple ? list : (list.empty() ? json(nullptr) : list[0]);
  }
  gtk_widget_destroy(dlg);
  return Answer::json(result);
}

// Anything but "message" is taken for a file dialog, which relies on the three names registered
// below.
Answer dialog_op(GtkHost& h, const std::string& op, const json& args) {
  return op == "message" ? message(h, args) : file_dialog(h, op, args);
}

}  // namespace

void add_dialog_operations(FrameworkTable& t) {
  t.add_each("dialog", {"message", "open", "save"},
             [](GtkHost& h, const std::string& op, const json& args) { return dialog_op(h, op, args); });
}

}  // namespace velmor::host
