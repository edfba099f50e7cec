// The clipboard area: the page's terminals copy and paste through it, on the
// desktop's CLIPBOARD and on its PRIMARY selection (select to copy, middle
// click to paste), which a web page cannot reach by itself.
#include <gtk/gtk.h>

#include "host/framework_args.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

GtkClipboard* clipboard_of(GtkHost& h, const std::optional<std::string>& kind) {
  GdkAtom atom = kind && *kind == "primary" ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
  return gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(h.window())), atom);
}

}  // namespace

void add_clipboard_operations(FrameworkTable& t) {
  t.add("clipboard", "write_text", [](GtkHost& h, const json& args) {
    OpArgs in("write_text", args);
    const std::string text = in.text("text");
    auto kind = in.opt_choice("kind", {"clipboard", "primary"});
    if (!in) return in.failure();
    gtk_clipboard_set_text(clipboard_of(h, kind), text.data(), static_cast<gint>(text.size()));
    return Answer::json();
  });
  // The text on the clipboard, or null when it holds none.
  t.add("clipboard", "read_text", [](GtkHost& h, const json& args) {
    OpArgs in("read_text", args);
    auto kind = in.opt_choice("kind", {"clipboard", "primary"});
    if (!in) return in.failure();
    gchar* text = gtk_clipboard_wait_for_text(clipboard_of(h, kind));
    if (!text) return Answer::json(nullptr);
    json out = std::string(text);
    g_free(text);
    return Answer::json(std::move(out));
  });
}

}  // namespace velmor::host
