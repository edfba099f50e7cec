// The framework's tray area: a StatusNotifierItem through libayatana-appindicator.
// The desktop's tray host (a StatusNotifierWatcher on the session bus) must be
// running when a tray icon is made; without one "new" answers a clear error.
// Icons reach the tray host as PNG files in a private folder, which is how an
// indicator names its icon.
#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "host/framework_args.h"
#include "host/framework_menu.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

constexpr const char* kNoTray = "the system tray is not available on this desktop";

struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  std::string title;
  std::string tooltip;
  bool visible = true;
  std::string temp_dir;   // where the page asked icons to go, or empty
  std::string icon_file;  // the icon file in use
  uint64_t icon_serial = 0;
  ~Tray() {
    if (indicator) g_object_unref(indicator);
    if (!icon_file.empty()) ::unlink(icon_file.c_str());
  }
};
using TrayPtr = std::shared_ptr<Tray>;

struct TrayState {
  std::map<uint32_t, TrayPtr> resources;
  std::map<std::string, TrayPtr> by_id;
  uint64_t next_auto_id = 1;
  std::string private_dir;  // made once, 0700
};

TrayState& state() {
  static TrayState s;
  return s;
}

// Whether a tray host runs: someone owns the watcher's name on the session bus.
bool tray_host_running() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (reply) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return owned;
}

Result<std::string> icon_folder(const Tray& t) {
  if (!t.temp_dir.empty()) return t.temp_dir;
  auto& s = state();
  if (s.private_dir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmor-tray-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return Result<std::string>::fail_text("could not make a folder for the tray icon");
    s.private_dir = tmpl;
  }
  return s.private_dir;
}

// Writes the icon as a new PNG file and points the indicator at it (a new
// name each time: tray hosts cache icons by name).
Status set_icon(Tray& t, const json& icon) {
  if (icon.is_null()) {
    app_indicator_set_icon_full(t.indicator, "", "");
  } else {
    auto pb = icon_from_arg(icon);
    if (!pb) return Status::fail(pb.error());
    std::unique_ptr<GdkPixbuf, void (*)(gpointer)> owned(*pb, g_object_unref);
    auto folder = icon_folder(t);
    if (!folder) return Status::fail(folder.error());
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* err = nullptr;
    if (!gdk_pixbuf_save_to_buffer(owned.get(), &png, &png_size, "png", &err, nullptr)) {
      std::string msg = err ? err->message : "the tray icon could not be written";
      if (err) g_error_free(err);
      return Status::fail_text(msg);
    }
    std::unique_ptr<gchar, void (*)(gpointer)> png_owned(png, g_free);
    // The folder may be one the page chose and others can write to: the file
    // is always new (never an existing file, never through a link).
    std::string name, path;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      name = "tray-icon-" + t.id + "-" + std::to_string(++t.icon_serial);
      // The id comes from the page: keep only characters that are safe in a file name.
      for (auto& c : name)
        if (!g_ascii_isalnum(c) && c != '-' && c != '_') c = '_';
      path = *folder + "/" + name + ".png";
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
      return Status::fail_text("the tray icon could not be written in " + *folder + ": " + std::strerror(errno));
    bool written = true;
    for (gsize off = 0; off < png_size && written;) {
      ssize_t n = ::write(fd, png + off, png_size - off);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) off += static_cast<gsize>(n);
    }
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      return Status::fail_text("the tray icon could not be written in " + *folder);
    }
    app_indicator_set_icon_theme_path(t.indicator, folder->c_str());
    app_indicator_set_icon_full(t.indicator, name.c_str(), t.tooltip.empty() ? t.title.c_str() : t.tooltip.c_str());
    if (!t.icon_file.empty()) ::unlink(t.icon_file.c_str());
    t.icon_file = path;
  }
  return ok_status();
}

Status set_menu(GtkHost& h, Tray& t, const json& menu) {
  GtkWidget* widget = nullptr;
  if (menu.is_array() && menu.size() == 2 && menu[0].is_number_unsigned()) {
    if (menu[0].get<uint64_t>() > UINT32_MAX)
      return Status::fail_text(invalid_args_text("set_menu", "menu", invalid_value_text(menu[0], "u32")));
    auto made = menu_widget_for(h, menu[0].get<uint32_t>());
    if (!made) return Status::fail(made.error());
    widget = *made;
  } else if (!menu.is_null()) {
    return Status::fail_text("a tray menu is [rid, kind]");
  } else {
    // An indicator is shown only with a menu; an empty one stands in.
    widget = gtk_menu_new();
  }
  gtk_widget_show(widget);
  app_indicator_set_menu(t.indicator, GTK_MENU(widget));
  return ok_status();
}

void set_title(Tray& t, const std::string& title) {
  t.title = title;
  app_indicator_set_title(t.indicator, title.c_str());
  // The tray host shows the label beside the icon, as the framework's title.
  app_indicator_set_label(t.indicator, title.c_str(), "");
}

Result<TrayPtr> find(OpArgs& in) {
  const uint32_t rid = in.u32("rid");
  if (!in) return Result<TrayPtr>::fail_text(in.error());
  auto found = state().resources.find(rid);
  if (found == state().resources.end()) return Result<TrayPtr>::fail_text(bad_resource_id_text(rid));
  return found->second;
}

Answer op_new(GtkHost& h, const json& args) {
  OpArgs top("new", args);
  const json* given = top.opt_object("options");
  if (!top) return top.failure();
  const json opts = given ? *given : json::object();
  OpArgs in("new", opts);
  auto given_id = in.opt_text("id");
  auto temp_dir = in.opt_text("tempDirPath");
  auto tooltip = in.opt_text("tooltip");
  auto title = in.opt_text("title");
  if (!in) return in.failure();
  auto& s = state();
  std::string id = given_id ? *given_id : std::to_string(s.next_auto_id++);
  if (!tray_host_running()) return Answer::fail_text(kNoTray);
  auto t = std::make_shared<Tray>();
  t->id = id;
  std::string indicator_id = "velmor-tray-" + id;
  for (auto& c : indicator_id)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') c = '_';
  t->indicator = app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  t->temp_dir = temp_dir.value_or(std::string());
  t->tooltip = tooltip.value_or(std::string());
  set_title(*t, title.value_or(std::string()));
  if (auto st = set_menu(h, *t, opts.value("menu", json())); !st) return Answer::fail(st.error());
  if (opts.contains("icon") && !opts["icon"].is_null())
    if (auto st = set_icon(*t, opts["icon"]); !st)
      return Answer::fail_text(invalid_args_text("new", "icon", error_text(st.error())));
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  uint32_t rid = next_resource_id();
  s.resources[rid] = t;
  s.by_id[id] = t;
  return Answer::json(json::array({rid, id}));
}

// A change to one tray: `change` reads its arguments from `in` and answers
// an error or nothing.
void add_change(FrameworkTable& table, const std::string& op, std::function<Status(GtkHost&, Tray&, OpArgs&)> change) {
  table.add("tray", op, [op, change = std::move(change)](GtkHost& h, const json& args) {
    OpArgs in(op, args);
    auto t = find(in);
    if (!t) return Answer::fail(t.error());
    auto st = change(h, **t, in);
    if (!in) return in.failure();
    if (!st) return Answer::fail(st.error());
    return Answer::json();
  });
}

// Takes the tray icon off the desktop: its id and every resource id naming it go.
void remove_tray(const TrayPtr& t) {
  auto& s = state();
  s.by_id.erase(t->id);
  for (auto r = s.resources.begin(); r != s.resources.end();) r = r->second == t ? s.resources.erase(r) : std::next(r);
}

}  // namespace

// Closing a tray icon's resource removes the icon, as the framework does.
bool close_tray_resource(uint32_t rid) {
  auto& s = state();
  auto it = s.resources.find(rid);
  if (it == s.resources.end()) return false;
  remove_tray(it->second);
  return true;
}

void add_tray_operations(FrameworkTable& table) {
  table.add("tray", "new", op_new);
  table.add("tray", "get_by_id", [](GtkHost&, const json& args) {
    OpArgs in("get_by_id", args);
    const std::string id = in.text("id");
    if (!in) return in.failure();
    auto it = state().by_id.find(id);
    if (it == state().by_id.end()) return Answer::json(nullptr);
    uint32_t rid = next_resource_id();
    state().resources[rid] = it->second;
    return Answer::json(rid);
  });
  table.add("tray", "remove_by_id", [](GtkHost&, const json& args) {
    OpArgs in("remove_by_id", args);
    const std::string id = in.text("id");
    if (!in) return in.failure();
    auto& s = state();
    auto it = s.by_id.find(id);
    if (it == s.by_id.end()) return Answer::fail_text("Can't find a tray associated with this id: " + id);
    remove_tray(it->second);
    return Answer::json();
  });
  for (const char* op : {"set_icon", "set_icon_with_as_template"})
    add_change(table, op, [](GtkHost&, Tray& t, OpArgs& in) {
      const json* icon = in.opt_value("icon");
      auto st = set_icon(t, icon ? *icon : json());
      if (!st) in.fail("icon", error_text(st.error()));
      return ok_status();
    });
  // Template icons belong to another platform's menu bar.
  add_change(table, "set_icon_as_template", [](GtkHost&, Tray&, OpArgs& in) {
    in.flag("asTemplate");
    return ok_status();
  });
  add_change(table, "set_menu", [](GtkHost& h, Tray& t, OpArgs& in) {
    const json* menu = in.opt_value("menu");
    return set_menu(h, t, menu ? *menu : json());
  });
  add_change(table, "set_title", [](GtkHost&, Tray& t, OpArgs& in) {
    auto title = in.opt_text("title");
    if (in) set_title(t, title.value_or(std::string()));
    return ok_status();
  });
  add_change(table, "set_tooltip", [](GtkHost&, Tray& t, OpArgs& in) {
    auto tooltip = in.opt_text("tooltip");
    if (!in) return ok_status();
    t.tooltip = tooltip.value_or(std::string());
    // The indicator carries the text as its icon's description, which tray hosts show on hover.
    if (!t.icon_file.empty())
      app_indicator_set_icon_full(t.indicator, app_indicator_get_icon(t.indicator), t.tooltip.c_str());
    return ok_status();
  });
  add_change(table, "set_visible", [](GtkHost&, Tray& t, OpArgs& in) {
    const bool visible = in.flag("visible");
    if (!in) return ok_status();
    t.visible = visible;
    app_indicator_set_status(t.indicator, t.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return ok_status();
  });
  add_change(table, "set_temp_dir_path", [](GtkHost&, Tray& t, OpArgs& in) {
    std::string path = in.opt_text("path").value_or(std::string());
    if (!in) return ok_status();
    if (!path.empty() && !std::filesystem::is_directory(path)) return Status::fail_text("not a folder: " + path);
    t.temp_dir = path;
    return ok_status();
  });
  add_change(table, "set_show_menu_on_left_click", [](GtkHost&, Tray&, OpArgs& in) {
    // An indicator has no click of its own: the tray host opens its menu on
    // a left click as on any other, so either choice leaves nothing to change.
    in.flag("onLeft");
    return ok_status();
  });
}

}  // namespace velmor::host
