// The framework's app, path, opener and process areas.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/folders.h"
#include "config/allowlist.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"
#include "updater/install.h"
#include "workspace/desktop/opener.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

Answer path_op(const std::string& op, const json& args) {
  namespace fs = std::filesystem;
  std::string p = text_arg(args, "path");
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
      std::string dir =
          args.contains("directory") && args["directory"].is_string() ? args["directory"].get<std::string>() : "";
      if (dir == "AppData" || dir == "AppLocalData" || dir == "AppConfig") return app_data_folder();
      if (dir == "AppLog") return app_log_folder();
      if (dir == "Home") return home_folder();
      if (dir == "Temp") return temp_folder();
      if (dir == "Config") return config_folder();
      const char* xdg = g_get_user_special_dir(dir == "Desktop"    ? G_USER_DIRECTORY_DESKTOP
                                               : dir == "Document" ? G_USER_DIRECTORY_DOCUMENTS
                                               : dir == "Download" ? G_USER_DIRECTORY_DOWNLOAD
                                               : dir == "Picture"  ? G_USER_DIRECTORY_PICTURES
                                               : dir == "Video"    ? G_USER_DIRECTORY_VIDEOS
                                               : dir == "Audio"    ? G_USER_DIRECTORY_MUSIC
                                               : dir == "Public"   ? G_USER_DIRECTORY_PUBLIC_SHARE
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

// Restart with the same command line, after the orderly exit.
Answer restart(GtkHost& h) {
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
  save_window_state(h);
  h.exit_sequence().run();
  ::execv(self.c_str(), argv.data());
  // The exit already ran: end the program rather than run half-stopped.
  h.exit_now(1);
  return Answer::fail_text(std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace

void add_app_operations(FrameworkTable& t) {
  t.add("app", "name", [](GtkHost& h, const json&) { return Answer::json(h.context().config.product_name); });
  t.add("app", "version", [](GtkHost& h, const json&) { return Answer::json(h.context().config.version); });
  t.add("app", "identifier", [](GtkHost& h, const json&) { return Answer::json(h.context().config.identifier); });
  t.add("app", "framework_version", [](GtkHost&, const json&) {
    return Answer::json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                        "." + std::to_string(webkit_get_micro_version()));
  });
  t.add("app", "bundle_type", [](GtkHost&, const json&) { return Answer::json(nullptr); });
  t.add("app", "supports_multiple_windows", [](GtkHost&, const json&) { return Answer::json(true); });
  for (const char* op : {"register_listener", "remove_listener"})
    t.add("app", op, [](GtkHost&, const json&) { return Answer::json(); });

  t.add_each("path",
             {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
             [](GtkHost&, const std::string& op, const json& args) { return path_op(op, args); });

  t.add("opener", "open_url", [](GtkHost& h, const json& args) {
    std::string url = text_arg(args, "url");
    if (!config::opener_url_allowed(h.context().allowlist, url))
      return Answer::fail_text("Not allowed to open url " + url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "failed to open";
      if (err) g_error_free(err);
      return Answer::fail_text(msg);
    }
    return Answer::json();
  });
  // Reveal: the file manager shows the item selected in its folder.
  t.add("opener", "reveal_item_in_dir", [](GtkHost&, const json& args) {
    if (auto err = workspace::reveal_in_file_manager(text_arg(args, "path"))) return Answer::fail_text(*err);
    return Answer::json();
  });

  t.add("process", "restart", [](GtkHost& h, const json&) { return restart(h); });
}

}  // namespace velmor::host
