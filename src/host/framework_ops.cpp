// The framework operations that the page's allow-list grants, on GTK.
#include <libnotify/notify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/atomic_file.h"
#include "common/folders.h"
#include "config/allowlist.h"
#include "host/gtk_host.h"
#include "host/updater_ops.h"
#include "updater/install.h"
#include "workspace/desktop/opener.h"

namespace velmor::host {

namespace {

using nlohmann::json;
using app::Answer;

double scale(GtkHost& h) { return gtk_widget_get_scale_factor(GTK_WIDGET(h.window())); }

json size_json(double w, double hgt) { return {{"width", static_cast<int64_t>(w)}, {"height", static_cast<int64_t>(hgt)}}; }
json pos_json(double x, double y) { return {{"x", static_cast<int64_t>(x)}, {"y", static_cast<int64_t>(y)}}; }

json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_json(geo.width * s, geo.height * s)},
          {"position", pos_json(geo.x * s, geo.y * s)},
          {"workArea", {{"size", size_json(work.width * s, work.height * s)}, {"position", pos_json(work.x * s, work.y * s)}}},
          {"scaleFactor", s}};
}

GdkWindowState window_state(GtkHost& h) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(h.window()));
  return w ? gdk_window_get_state(w) : static_cast<GdkWindowState>(0);
}

std::string str_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::filesystem::path window_state_file() {
  auto dir = app_data_folder();
  return (dir ? *dir : temp_folder()) / ".window-state.json";
}

// Position and full-screen state only. Empty on success, else the error text.
std::string write_window_state(GtkHost& h) {
  int x = 0, y = 0;
  gtk_window_get_position(h.window(), &x, &y);
  json state = {{"main", {{"x", x}, {"y", y}, {"fullscreen", (window_state(h) & GDK_WINDOW_STATE_FULLSCREEN) != 0}}}};
  const auto file = window_state_file();
  if (auto err = ensure_private_dir(file.parent_path()); !err.empty()) return err;
  return write_file_atomic(file, state.dump(2));
}

void restore_window_state(GtkHost& h) {
  std::ifstream in(window_state_file());
  if (!in) return;
  json state = json::parse(in, nullptr, false);
  if (!state.is_object() || !state.contains("main") || !state["main"].is_object()) return;
  const json& m = state["main"];
  if (m.value("x", json()).is_number_integer() && m.value("y", json()).is_number_integer())
    gtk_window_move(h.window(), m["x"].get<int>(), m["y"].get<int>());
  if (m.value("fullscreen", false)) gtk_window_fullscreen(h.window());
}

Answer window_op(GtkHost& h, const std::string& op, const json& args) {
  GtkWindow* win = h.window();
  GdkWindowState st = window_state(h);
  double s = scale(h);
  if (op == "close") {
    if (h.on_close_requested)
      h.on_close_requested();
    else
      h.exit_now(0);
    return Answer::json();
  }
  if (op == "minimize") {
    gtk_window_iconify(win);
    return Answer::json();
  }
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return Answer::json();
  }
  if (op == "start_dragging") {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(win));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    return Answer::json();
  }
  if (op == "set_theme") {
    std::string v = str_arg(args, "value");
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", v == "dark" ? TRUE : FALSE, nullptr);
    return Answer::json();
  }
  if (op == "is_maximized") return Answer::json(static_cast<bool>(gtk_window_is_maximized(win)));
  if (op == "is_minimized") return Answer::json((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_fullscreen") return Answer::json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_focused") return Answer::json(static_cast<bool>(gtk_window_is_active(win)));
  if (op == "is_visible") return Answer::json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win))));
  if (op == "is_decorated") return Answer::json(static_cast<bool>(gtk_window_get_decorated(win)));
  if (op == "is_resizable") return Answer::json(static_cast<bool>(gtk_window_get_resizable(win)));
  if (op == "is_always_on_top") return Answer::json((st & GDK_WINDOW_STATE_ABOVE) != 0);
  if (op == "is_closable" || op == "is_maximizable" || op == "is_minimizable" || op == "is_enabled")
    return Answer::json(true);
  if (op == "inner_size" || op == "outer_size") {
    int w = 0, hh = 0;
    gtk_window_get_size(win, &w, &hh);
    return Answer::json(size_json(w * s, hh * s));
  }
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return Answer::json(pos_json(x * s, y * s));
  }
  if (op == "scale_factor") return Answer::json(s);
  if (op == "title") return Answer::json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (op == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Answer::json(dark ? "dark" : "light");
  }
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  if (op == "current_monitor") {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    return Answer::json(gw ? monitor_json(gdk_display_get_monitor_at_window(display, gw)) : json(nullptr));
  }
  if (op == "primary_monitor") return Answer::json(monitor_json(gdk_display_get_primary_monitor(display)));
  if (op == "available_monitors") {
    json all = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return Answer::json(all);
  }
  if (op == "monitor_from_point") {
    int x = args.value("x", 0), y = args.value("y", 0);
    return Answer::json(monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(x / s), static_cast<int>(y / s))));
  }
  if (op == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Answer::json(pos_json(x * s, y * s));
  }
  if (op == "get_all_windows") return Answer::json(json::array({"main"}));
  if (op == "activity_name" || op == "scene_identifier") return Answer::fail_text(op + " is not available on this platform");
  return Answer::fail_text("window operation " + op + " is not available");
}

Answer path_op(const std::string& op, const json& args) {
  namespace fs = std::filesystem;
  std::string p = str_arg(args, "path");
  if (op == "basename") return Answer::json(fs::path(p).filename().string());
  if (op == "dirname") return Answer::json(fs::path(p).parent_path().string());
  if (op == "extname") {
    auto ext = fs::path(p).extension().string();
    if (ext.empty()) return Answer::fail_text("path has no extension");
    return Answer::json(ext.substr(1));
  }
  if (op == "is_absolute") return Answer::json(fs::path(p).is_absolute());
  if (op == "normalize") return Answer::json(fs::path(p).lexically_normal().string());
  if (op == "join" || op == "resolve") {
    fs::path out = op == "resolve" ? fs::current_path() : fs::path();
    if (auto it = args.find("paths"); it != args.end() && it->is_array())
      for (auto& part : *it)
        if (part.is_string()) out /= part.get<std::string>();
    return Answer::json(out.lexically_normal().string());
  }
  if (op == "resolve_directory") {
    auto base = [&]() -> Result<fs::path> {
      std::string dir = args.contains("directory") && args["directory"].is_string() ? args["directory"].get<std::string>() : "";
      if (dir == "AppData" || dir == "AppLocalData" || dir == "AppConfig") return app_data_folder();
      if (dir == "AppLog") return app_log_folder();
      if (dir == "Home") return home_folder();
      if (dir == "Temp") return temp_folder();
      if (dir == "Config") return config_folder();
      const char* xdg = g_get_user_special_dir(dir == "Desktop"     ? G_USER_DIRECTORY_DESKTOP
                                               : dir == "Document"  ? G_USER_DIRECTORY_DOCUMENTS
                                               : dir == "Download"  ? G_USER_DIRECTORY_DOWNLOAD
                                               : dir == "Picture"   ? G_USER_DIRECTORY_PICTURES
                                               : dir == "Video"     ? G_USER_DIRECTORY_VIDEOS
                                               : dir == "Audio"     ? G_USER_DIRECTORY_MUSIC
                                               : dir == "Public"    ? G_USER_DIRECTORY_PUBLIC_SHARE
                                                                    : G_USER_DIRECTORY_TEMPLATES);
      if (xdg && (dir == "Desktop" || dir == "Document" || dir == "Download" || dir == "Picture" || dir == "Video" ||
                  dir == "Audio" || dir == "Public" || dir == "Template"))
        return fs::path(xdg);
      return Result<fs::path>::fail_text("unknown path");
    }();
    if (!base) return Answer::fail(base.error());
    fs::path out = *base;
    if (!p.empty()) out /= p;
    return Answer::json(out.string());
  }
  return Answer::fail_text("path operation " + op + " is not available");
}

Answer dialog_op(GtkHost& h, const std::string& op, const json& args) {
  if (op == "message") {
    std::string kind = str_arg(args, "kind");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(h.window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            str_arg(args, "message").c_str());
    std::string title = str_arg(args, "title");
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
  GtkWidget* dlg = gtk_file_chooser_dialog_new(
      str_arg(args, "title").c_str(), h.window(),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple && !save);
  std::string def = str_arg(args, "defaultPath");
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

Answer notification_op(const std::string& op, const json& args) {
  if (op == "is_permission_granted") return Answer::json(true);
  if (op == "request_permission" || op == "permission_state" || op == "check_permissions") return Answer::json("granted");
  if (op == "notify" || op == "show") {
    if (!notify_is_initted()) notify_init("Velmor");
    const json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    std::string title = str_arg(opts, "title"), body = str_arg(opts, "body");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* err = nullptr;
    bool ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!ok) {
      std::string msg = err ? err->message : "notification failed";
      if (err) g_error_free(err);
      return Answer::fail_text(msg);
    }
    return Answer::json();
  }
  if (op == "get_active" || op == "get_pending" || op == "list_channels") return Answer::json(json::array());
  if (op == "register_listener" || op == "register_action_types" || op == "remove_active" || op == "cancel" ||
      op == "batch" || op == "create_channel" || op == "delete_channel")
    return Answer::fail_text("notification operation " + op + " is not available on this desktop");
  return Answer::fail_text("notification operation " + op + " is not available");
}

// Images the page holds by resource id (main thread only).
std::map<uint32_t, GdkPixbuf*>& images() {
  static std::map<uint32_t, GdkPixbuf*> table;
  return table;
}
uint32_t next_resource_id = 1;

uint32_t keep_image(GdkPixbuf* pb) {
  uint32_t rid = next_resource_id++;
  images()[rid] = pb;
  return rid;
}

std::string bytes_arg(const json& args, const char* key) {
  std::string out;
  if (auto it = args.find(key); it != args.end() && it->is_array())
    for (auto& b : *it) out.push_back(static_cast<char>(b.is_number_unsigned() ? b.get<unsigned>() & 0xff : 0));
  return out;
}

Answer image_op(const std::string& op, const json& args) {
  if (op == "new") {
    std::string rgba = bytes_arg(args, "rgba");
    int w = args.value("width", 0), h = args.value("height", 0);
    if (w <= 0 || h <= 0 || rgba.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
      return Answer::fail_text("image data does not match its size");
    GBytes* px = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4);
    g_bytes_unref(px);
    return Answer::json(keep_image(pb));
  }
  if (op == "from_bytes" || op == "from_path") {
    GError* err = nullptr;
    GdkPixbuf* pb = nullptr;
    if (op == "from_path") {
      pb = gdk_pixbuf_new_from_file(str_arg(args, "path").c_str(), &err);
    } else {
      std::string data = bytes_arg(args, "bytes");
      GInputStream* in = g_memory_input_stream_new_from_data(g_memdup2(data.data(), data.size()), static_cast<gssize>(data.size()), g_free);
      pb = gdk_pixbuf_new_from_stream(in, nullptr, &err);
      g_object_unref(in);
    }
    if (!pb) {
      std::string msg = err ? err->message : "image could not be read";
      if (err) g_error_free(err);
      return Answer::fail_text(msg);
    }
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    return Answer::json(keep_image(with_alpha));
  }
  uint32_t rid = args.value("rid", 0u);
  auto it = images().find(rid);
  if (it == images().end()) return Answer::fail_text("image resource " + std::to_string(rid) + " not found");
  GdkPixbuf* pb = it->second;
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (op == "size") return Answer::json(size_json(w, h));
  if (op == "rgba") {
    json out = json::array();
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 4; ++x) out.push_back(px[y * stride + x]);
    return Answer::json(out);
  }
  return Answer::fail_text("image operation " + op + " is not available");
}

Answer close_resource(const json& args) {
  uint32_t rid = args.value("rid", 0u);
  auto it = images().find(rid);
  if (it != images().end()) {
    g_object_unref(it->second);
    images().erase(it);
  }
  return Answer::json();
}

}  // namespace

Answer run_framework_operation(GtkHost& h, const std::string& name, const json& args) {
  auto bar = name.find('|');
  std::string area = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  std::string op = bar == std::string::npos ? "" : name.substr(bar + 1);
  try {
    if (area == "window") return window_op(h, op, args);
    if (area == "path") return path_op(op, args);
    if (area == "dialog") return dialog_op(h, op, args);
    if (area == "notification") return notification_op(op, args);
    if (area == "event") {
      if (op == "emit" || op == "emit_to") {
        std::string ev = str_arg(args, "event");
        if (ev.empty()) return Answer::fail_text("event name is required");
        h.emit(ev, args.value("payload", json()));
      }
      return Answer::json();
    }
    if (area == "app") {
      const auto& c = h.context().config;
      if (op == "name") return Answer::json(c.product_name);
      if (op == "version") return Answer::json(c.version);
      if (op == "identifier") return Answer::json(c.identifier);
      if (op == "framework_version")
        return Answer::json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                            "." + std::to_string(webkit_get_micro_version()));
      if (op == "bundle_type") return Answer::json(nullptr);
      if (op == "supports_multiple_windows") return Answer::json(true);
      return Answer::json();  // register_listener, remove_listener
    }
    if (area == "opener") {
      if (op == "open_url") {
        std::string url = str_arg(args, "url");
        if (!config::opener_url_allowed(h.context().allowlist, url))
          return Answer::fail_text("Not allowed to open url " + url);
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
          std::string msg = err ? err->message : "failed to open";
          if (err) g_error_free(err);
          return Answer::fail_text(msg);
        }
        return Answer::json();
      }
      // Reveal: the file manager shows the item selected in its folder.
      if (auto err = workspace::reveal_in_file_manager(str_arg(args, "path"))) return Answer::fail_text(*err);
      return Answer::json();
    }
    if (area == "process") {
      // Restart with the same command line, after the orderly exit.
      std::string cmdline;
      read_file("/proc/self/cmdline", cmdline, 1 << 20);
      std::vector<std::string> relaunch_args;
      for (size_t start = 0; start < cmdline.size();) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        relaunch_args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
      }
      // The program's file, which an update may have replaced since it started.
      std::string self = updater::running_program_path().string();
      if (relaunch_args.empty()) relaunch_args.push_back(self);
      std::vector<char*> argv;
      for (auto& a : relaunch_args) argv.push_back(a.data());
      argv.push_back(nullptr);
      write_window_state(h);
      h.exit_sequence().run();
      ::execv(self.c_str(), argv.data());
      // The exit already ran: end the program rather than run half-stopped.
      h.exit_now(1);
      return Answer::fail_text(std::string("restart failed: ") + std::strerror(errno));
    }
    if (area == "window-state") {
      if (op == "filename") return Answer::json(".window-state.json");
      if (op == "save_window_state") {
        if (auto err = write_window_state(h); !err.empty()) return Answer::fail_text(err);
      }
      if (op == "restore_state") restore_window_state(h);
      return Answer::json();
    }
    if (area == "webview") {
      if (op == "get_all_webviews") return Answer::json(json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
      if (op == "webview_position") return Answer::json(pos_json(0, 0));
      if (op == "webview_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(h.view()), &a);
        return Answer::json(size_json(a.width * scale(h), a.height * scale(h)));
      }
      if (op == "internal_toggle_devtools") {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(h.view()), TRUE);
        webkit_web_inspector_show(webkit_web_view_get_inspector(h.view()));
        return Answer::json();
      }
    }
    if (area == "resources") return close_resource(args);
    if (area == "image") return image_op(op, args);
    if (area == "updater") return run_updater_operation(h, op, args);
    // Pages of this program draw their own menus, and many Linux desktops have no
    // system tray: these areas answer a clear error.
    if (area == "menu") return Answer::fail_text("native menus are not available in this build");
    if (area == "tray") return Answer::fail_text("the system tray is not available on this desktop");
  } catch (const std::exception& e) {
    return Answer::fail_text(e.what());
  }
  return Answer::fail_text("Command " + name + " not found");
}

std::string save_window_state(GtkHost& host) { return write_window_state(host); }

}  // namespace velmor::host
