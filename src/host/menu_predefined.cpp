/*
 * Serves the menu items whose choice the host handles itself. One table maps the known names to
 * default texts and so also decides which names are known. The text lookup and the visibility test
 * are for code that builds widgets, while run_predefined acts on the web view, the window or the
 * program's quit path. Names are matched exactly, case included.
 */
#include "host/menu_predefined.h"

#include <map>
#include <utility>
#include <vector>

#include "app/i18n.h"
#include "host/framework_args.h"
#include "host/gtk_host.h"
#include "host/gtk_window_ops.h"

namespace velmor::host::menu {

namespace {

using nlohmann::json;

// Each entry fills exactly one half of its pair: shown_text reads the second only when the first
// is null, and two nulls would build a string from a null pointer.
const std::map<std::string, std::pair<const char*, const char*>>& predefined_texts() {
  // Catalog key, or the text the framework uses where the catalog has none.
  static const std::map<std::string, std::pair<const char*, const char*>> texts = {
      {"Copy", {"native.menu.copy", nullptr}},
      {"Cut", {"native.menu.cut", nullptr}},
      {"Paste", {"native.menu.paste", nullptr}},
      {"SelectAll", {"native.menu.selectAll", nullptr}},
      {"Undo", {"native.menu.undo", nullptr}},
      {"Redo", {"native.menu.redo", nullptr}},
      {"Minimize", {"native.menu.minimize", nullptr}},
      {"Maximize", {nullptr, "Maximize"}},
      {"Fullscreen", {"native.menu.fullscreen", nullptr}},
      {"Hide", {"native.menu.hide", nullptr}},
      {"HideOthers", {"native.menu.hideOthers", nullptr}},
      {"ShowAll", {"native.menu.showAll", nullptr}},
      {"CloseWindow", {nullptr, "Close Window"}},
      {"Quit", {"native.menu.quit", nullptr}},
      {"About", {"native.menu.about", nullptr}},
      {"Services", {"native.menu.services", nullptr}},
      {"BringAllToFront", {nullptr, "Bring All to Front"}},
      {"Separator", {nullptr, ""}},
  };
  return texts;
}

void show_about(GtkHost& h, const Node& n) {
  GtkWidget* dlg = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dlg);
  // Anything but an object counts as empty, so the fields below fall back or are skipped. The
  // conditional yields a copy, which the reference keeps alive to the end of the function.
  const json& m = n.about.is_object() ? n.about : json::object();
  auto text = [&](const char* key) { return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : ""; };
  gtk_about_dialog_set_program_name(about, text("name").empty() ? "Velmor" : text("name").c_str());
  std::string version = text("version");
  // A version that is absent, not a string or empty gives way to the program's own.
  if (version.empty()) version = h.context().config.version;
  gtk_about_dialog_set_version(about, version.c_str());
  std::string comments = text("comments");
  gtk_about_dialog_set_comments(about,
                                comments.empty() ? app::tr("native.menu.aboutComment").c_str() : comments.c_str());
  if (!text("copyright").empty()) gtk_about_dialog_set_copyright(about, text("copyright").c_str());
  if (!text("license").empty()) gtk_about_dialog_set_license(about, text("license").c_str());
  if (!text("website").empty()) gtk_about_dialog_set_website(about, text("website").c_str());
  if (!text("websiteLabel").empty()) gtk_about_dialog_set_website_label(about, text("websiteLabel").c_str());
  if (m.contains("authors") && m["authors"].is_array()) {
    std::vector<std::string> names;
    for (auto& a : m["authors"])
      if (a.is_string()) names.push_back(a.get<std::string>());
    // The pointers are taken once names is complete, because growing that vector could move the
    // strings. GTK wants a null-terminated array and copies it, so both vectors may go afterwards.
    std::vector<const char*> ptrs;
    for (auto& s : names) ptrs.push_back(s.c_str());
    ptrs.push_back(nullptr);
    gtk_about_dialog_set_authors(about, ptrs.data());
  }
  if (m.contains("icon") && !m["icon"].is_null()) {
    if (auto pb = icon_from_arg(m["icon"])) {
      gtk_about_dialog_set_logo(about, *pb);
      // The dialog holds its own reference to the logo, so this one is dropped.
      g_object_unref(*pb);
    }
  }
  gtk_window_set_transient_for(GTK_WINDOW(dlg), h.window());
  // No nested loop runs: the function returns at once, and a response, closing the window
  // included, destroys the dialog.
  g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dlg);
}

}  // namespace

bool is_predefined(const std::string& name) { return predefined_texts().count(name) > 0; }

std::string shown_text(const Node& n) {
  // Only a predefined item without text of its own gets a default: an empty Quit shows the
  // catalog's native.menu.quit, an empty Maximize the literal "Maximize". Other kinds keep even an
  // empty text.
  if (n.kind != Kind::Predefined || !n.text.empty()) return n.text;
  auto it = predefined_texts().find(n.predefined);
  if (it == predefined_texts().end()) return n.text;
  return it->second.first ? app::tr(it->second.first) : it->second.second;
}

bool shown_on_this_desktop(const Node& n) {
  return !(n.kind == Kind::Predefined && (n.predefined == "Services" || n.predefined == "HideOthers" ||
                                          n.predefined == "ShowAll" || n.predefined == "BringAllToFront"));
}

// A name without a branch, such as Separator or Services, does nothing, and neither does Maximize
// while the host has no window_ops.
void run_predefined(GtkHost& h, const Node& n) {
  const std::string& p = n.predefined;
  WebKitWebView* view = h.view();
  if (p == "Copy")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
  else if (p == "Cut")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
  else if (p == "Paste")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
  else if (p == "SelectAll")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (p == "Undo")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
  else if (p == "Redo")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
  else if (p == "Minimize")
    gtk_window_iconify(h.window());
  else if (p == "Maximize" && h.window_ops())
    h.window_ops()->toggle_maximize();
  else if (p == "Fullscreen") {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(h.window()));
    // A window not yet realized has no GdkWindow and counts as not fullscreen. Asking GDK for the
    // state also covers changes made through the window manager.
    bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
    full ? gtk_window_unfullscreen(h.window()) : gtk_window_fullscreen(h.window());
  } else if (p == "Hide")
    gtk_widget_hide(GTK_WIDGET(h.window()));
  else if (p == "CloseWindow" || p == "Quit") {
    // The program's own quit handling decides (it may ask first).
    if (h.on_close_requested)
      h.on_close_requested();
    else
      h.exit_now(0);
  } else if (p == "About") {
    show_about(h, n);
  }
}

}  // namespace velmor::host::menu
