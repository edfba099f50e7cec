// The framework's app, path, opener and process areas.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/folders.h"
#include "config/allowlist.h"
#include "host/framework_args.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"
#include "updater/install.h"
#include "workspace/desktop/opener.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

// The folder of the program's own file.
Result<std::filesystem::path> program_folder() {
  std::error_code ec;
  // Once the running file has been replaced, Linux adds " (deleted)" to this link's target. Taking
  // the parent drops that along with the file name, so "/opt/v/app (deleted)" still gives
  // "/opt/v".
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return Result<std::filesystem::path>::fail_text("unknown path");
  return exe.parent_path();
}

// One value for the whole process, built on first use: `set_resource_folder` writes it and
// `known_folder` reads it for "Resource".
std::optional<std::filesystem::path>& resource_folder_override() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

// ${var}, when it holds an absolute path, else $HOME/<fallback>.
Result<std::filesystem::path> xdg_folder(const char* var, const char* fallback) {
  // A relative value counts as unset, so the result doesn't depend on the current folder. With
  // HOME=/home/u and XDG_CACHE_HOME=cache, the answer for ".cache" is /home/u/.cache.
  if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v);
  auto home = home_folder();
  if (!home) return home;
  return *home / fallback;
}

// Appends one more part to a folder and passes a failed lookup on unchanged, which lets
// `known_folder` chain lookups without testing each.
Result<std::filesystem::path> under_identifier(Result<std::filesystem::path> base, const std::string& identifier) {
  if (!base) return base;
  return *base / identifier;
}

// The known folders by name, and by the number the page's path module gives
// each (1 Audio ... 23 Template).
constexpr const char* kDirectoryNames[] = {"Audio",      "Cache",   "Config",       "Data",     "LocalData", "Document",
                                           "Download",   "Picture", "Public",       "Video",    "Resource",  "Temp",
                                           "AppConfig",  "AppData", "AppLocalData", "AppCache", "AppLog",    "Desktop",
                                           "Executable", "Font",    "Home",         "Runtime",  "Template"};

// Maps a name from `kDirectoryNames` to its folder. Names without a case of their own go to the
// table of desktop folders below, and whatever is still unresolved fails as "unknown path". A name
// added to the list therefore needs a case or a table row here too.
Result<std::filesystem::path> known_folder(const std::string& dir, const std::string& identifier) {
  namespace fs = std::filesystem;
  using R = Result<fs::path>;
  if (dir == "AppData" || dir == "AppLocalData") return app_data_folder();
  if (dir == "AppConfig") return under_identifier(config_folder(), identifier);
  if (dir == "AppCache") return under_identifier(xdg_folder("XDG_CACHE_HOME", ".cache"), identifier);
  if (dir == "AppLog") return app_log_folder();
  if (dir == "Cache") return xdg_folder("XDG_CACHE_HOME", ".cache");
  if (dir == "Config") return config_folder();
  if (dir == "Data" || dir == "LocalData") return xdg_folder("XDG_DATA_HOME", ".local/share");
  if (dir == "Home") return home_folder();
  if (dir == "Temp") return temp_folder();
  if (dir == "Executable") return program_folder();
  // Without an override, the resources are looked for beside the program's file.
  if (dir == "Resource") return resource_folder_override() ? R(*resource_folder_override()) : program_folder();
  if (dir == "Runtime") {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') return fs::path(v);
    return R::fail_text("unknown path");
  }
  // The second argument here is a fixed subpath, not the identifier; the helper is used for its
  // joining and error passing.
  if (dir == "Font") return under_identifier(home_folder(), ".local/share/fonts");
  static const std::pair<const char*, GUserDirectory> special[] = {
      {"Desktop", G_USER_DIRECTORY_DESKTOP},     {"Document", G_USER_DIRECTORY_DOCUMENTS},
      {"Download", G_USER_DIRECTORY_DOWNLOAD},   {"Picture", G_USER_DIRECTORY_PICTURES},
      {"Video", G_USER_DIRECTORY_VIDEOS},        {"Audio", G_USER_DIRECTORY_MUSIC},
      {"Public", G_USER_DIRECTORY_PUBLIC_SHARE}, {"Template", G_USER_DIRECTORY_TEMPLATES}};
  for (auto& [name, which] : special)
    if (dir == name) {
      // Null when the user has no such folder configured, which ends in the failure below. GLib
      // owns the string, so it is copied into the path and not freed.
      const char* xdg = g_get_user_special_dir(which);
      if (xdg) return fs::path(xdg);
    }
  return R::fail_text("unknown path");
}

// Answers the path operations by working on the text; apart from the current folder and the known
// folders, the file system isn't consulted, so a path need not exist. The operations that take a
// list or a folder are handled first, because everything after them requires a single "path"
// argument.
Answer path_op(GtkHost& h, const std::string& op, const json& args) {
  namespace fs = std::filesystem;
  OpArgs in(op, args);
  if (op == "join" || op == "resolve") {
    auto parts = in.opt_texts("paths");
    if (!in) return in.failure();
    // Starting from the current folder makes `resolve` absolute: in /srv/app, the parts "a" and
    // "../b" give /srv/app/b. `join` starts empty, so the same parts give "b". An absolute part
    // replaces what was gathered before it.
    fs::path out = op == "resolve" ? fs::current_path() : fs::path();
    for (auto& part : parts.value_or(std::vector<std::string>())) out /= part;
    return Answer::json(out.lexically_normal().string());
  }
  if (op == "resolve_directory") {
    std::string dir;
    // The page may send a number or a name. Numbers count from 1, so 3 picks index 2, "Config"; 0,
    // 24 and -1 land in the next branch and fail as invalid values.
    if (const json* d = in.opt_value("directory");
        d && d->is_number_unsigned() && d->get<uint64_t>() >= 1 && d->get<uint64_t>() <= std::size(kDirectoryNames)) {
      dir = kDirectoryNames[d->get<uint64_t>() - 1];
    } else if (d && d->is_number_integer()) {
      in.fail("directory", invalid_value_text(*d, "a known folder"));
    } else {
      // Also takes the absent, null and wrongly typed cases, for which `text` records the failure
      // itself; the lookup that follows is then skipped.
      dir = in.text("directory");
      if (in && std::find(std::begin(kDirectoryNames), std::end(kDirectoryNames), dir) == std::end(kDirectoryNames))
        in.fail("directory", "unknown variant `" + dir + "`, expected one of the known folders");
    }
    auto sub = in.opt_text("path");
    if (!in) return in.failure();
    auto base = known_folder(dir, h.context().config.identifier);
    if (!base) return Answer::fail(base.error());
    fs::path out = *base;
    // Appending an empty path would add a trailing slash to the folder.
    if (sub && !sub->empty()) out /= *sub;
    return Answer::json(out.string());
  }
  const std::string p = in.text("path");
  if (!in) return in.failure();
  if (op == "basename") return Answer::json(fs::path(p).filename().string());
  if (op == "dirname") return Answer::json(fs::path(p).parent_path().string());
  if (op == "extname") {
    // The extension comes with its dot, which is cut off below: "a.tar.gz" gives "gz". A name such
    // as ".bashrc" has no extension and fails.
    auto ext = fs::path(p).extension().string();
    if (ext.empty()) return Answer::fail_text("path has no extension");
    return Answer::json(ext.substr(1));
  }
  if (op == "is_absolute") return Answer::json(fs::path(p).is_absolute());
  if (op == "normalize") return Answer::json(fs::path(p).lexically_normal().string());
  return Answer::fail_text("path operation " + op + " is not available");
}

// Restart with the same command line, after the orderly exit.
Answer restart(GtkHost& h) {
  std::string cmdline;
  read_file("/proc/self/cmdline", cmdline, 1 << 20);
  std::vector<std::string> relaunch_args;
  // The kernel ends each argument with a NUL, so "app\0-x\0" splits into "app" and "-x". An empty
  // argument is kept as an empty string, which holds the later ones in their positions.
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    relaunch_args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  // The program's file, which an update may have replaced since it started.
  std::string self = updater::running_program_path().string();
  // Covers a command line that could not be read or was empty, so that the new program still gets
  // an argv[0].
  if (relaunch_args.empty()) relaunch_args.push_back(self);
  // These pointers reach into the strings of `relaunch_args`, so that vector must not grow or
  // change from here on. The closing null is what `execv` needs to find the end.
  std::vector<char*> argv;
  for (auto& a : relaunch_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  save_window_state(h);
  // A successful `execv` replaces the process without running destructors or exit handlers, so the
  // orderly shutdown has to come before it.
  h.exit_sequence().run();
  ::execv(self.c_str(), argv.data());
  // The exit already ran: end the program rather than run half-stopped.
  h.exit_now(1);
  return Answer::fail_text(std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace

// Passing none puts "Resource" back to the program's own folder.
void set_resource_folder(std::optional<std::filesystem::path> folder) {
  resource_folder_override() = std::move(folder);
}

// Fills the table with these areas' operations. Each handler gets the host and the page's
// arguments, and a bad argument becomes a failed answer before anything is opened or shown.
void add_app_operations(FrameworkTable& t) {
  t.add("app", "name", [](GtkHost& h, const json&) { return Answer::json(h.context().config.product_name); });
  t.add("app", "version", [](GtkHost& h, const json&) { return Answer::json(h.context().config.version); });
  t.add("app", "identifier", [](GtkHost& h, const json&) { return Answer::json(h.context().config.identifier); });
  // The version of the WebKitGTK library loaded at run time, which can differ from the one the
  // program was built against.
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
             [](GtkHost& h, const std::string& op, const json& args) { return path_op(h, op, args); });

  t.add("opener", "open_url", [](GtkHost& h, const json& args) {
    OpArgs in("open_url", args);
    const std::string url = in.text("url");
    in.opt_text("with");
    if (!in) return in.failure();
    // Checked before the launch, so a URL the allow-list refuses doesn't reach the desktop's
    // handler.
    if (!config::opener_url_allowed(h.context().allowlist, url))
      return Answer::fail_text("Not allowed to open url " + url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      // The message belongs to the GError, so it is copied before the error is freed.
      std::string msg = err ? err->message : "failed to open";
      if (err) g_error_free(err);
      return Answer::fail_text(msg);
    }
    return Answer::json();
  });
  // Reveal: the file manager shows the item selected in its folder.
  t.add("opener", "reveal_item_in_dir", [](GtkHost&, const json& args) {
    OpArgs in("reveal_item_in_dir", args);
    const std::string path = in.text("path");
    if (!in) return in.failure();
    if (auto err = workspace::reveal_in_file_manager(path)) return Answer::fail_text(*err);
    return Answer::json();
  });

  t.add("process", "restart", [](GtkHost& h, const json&) { return restart(h); });
}

}  // namespace velmor::host
