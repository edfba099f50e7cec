#include "notch/usage/claude_hook_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/text.h"
#include "notch/usage/claude_statusline_script.h"
#include "common/paths.h"
#include "notch/usage/usage_text.h"

namespace velmor::usage {

namespace fs = std::filesystem;

namespace {

// Two installs at once would write the same temporary files.
std::mutex g_install_mutex;

constexpr size_t kSettingsLimit = 16 * 1024 * 1024;

std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Writes the whole text to a new file (never an existing one); errno or 0.
int write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The mode exactly as asked, whatever the umask takes away.
  if (::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && synced == 0) return errno;
  return synced;
}

int copy_to_backup(const fs::path& from, const fs::path& to) {
  std::string bytes;
  if (int e = read_whole_file(from, bytes, kSettingsLimit)) return e;
  struct stat st {};
  const mode_t mode = ::stat(from.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return errno;
  return write_new_file(to, bytes, mode);
}

// Creates the folder and its missing parents (0700); 0 or the errno.
int make_folders(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (int e = make_folders(dir.parent_path())) return e;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The permission bits of an existing file, else `fallback`.
mode_t mode_or(const fs::path& path, mode_t fallback) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : fallback;
}

// Writes a whole file through a temporary file of this process and a rename
// (the file gets `mode`); 0 or the errno.
int replace_file(const fs::path& target, std::string_view data, mode_t mode = 0600) {
  const fs::path temporary = target.native() + "." + std::to_string(::getpid()) + ".tmp";
  // Only this program's own earlier run can have left this name behind.
  (void)::unlink(temporary.c_str());
  if (int e = write_new_file(temporary, data, mode)) return e;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(temporary.c_str());
    return e;
  }
  return 0;
}

bool is_integer_zero(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 0;
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  return false;
}

// Equal with numbers compared by kind: a padding of 0.0 is someone else's setting.
bool is_our_setting(const nlohmann::json& entry, const nlohmann::json& ours) {
  if (!entry.is_object() || entry.size() != 3) return false;
  auto type = entry.find("type");
  auto command = entry.find("command");
  auto padding = entry.find("padding");
  return type != entry.end() && *type == ours["type"] && command != entry.end() && *command == ours["command"] &&
         padding != entry.end() && is_integer_zero(*padding);
}

std::vector<fs::path> claude_profile_folders(const fs::path& home) {
  std::vector<fs::path> folders;
  std::error_code ec;
  if (fs::is_directory(home / ".claude", ec)) folders.push_back(home / ".claude");
  std::vector<fs::path> named;
  fs::directory_iterator it(home, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (!text::valid_utf8(name) || name.rfind(".claude-", 0) != 0) continue;
      std::error_code sec;
      // A link to a folder is not a profile folder of ours.
      if (fs::is_directory(it->symlink_status(sec)) && !sec) named.push_back(it->path());
    }
  }
  std::sort(named.begin(), named.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  folders.insert(folders.end(), named.begin(), named.end());
  return folders;
}

// The document written back: two-space indent, members in byte order of
// their names at every level, non-ASCII as is, one line break at the end.
std::string settings_text(const nlohmann::json& doc) {
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

fs::path statusline_script_path(const fs::path& home) { return home / ".velmor" / "claude-statusline.py"; }

std::string posix_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

nlohmann::json statusline_setting(const fs::path& script) {
  nlohmann::json setting = nlohmann::json::object();
  setting["type"] = "command";
  // Claude Code runs the command through a shell; Debian names the interpreter python3.
  setting["command"] = "python3 " + posix_single_quote(text::lossy_utf8(script.native()));
  setting["padding"] = 0;
  return setting;
}

nlohmann::ordered_json hook_install_result_json(const HookInstallResult& result) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["hookPath"] = result.hookPath;
  o["installed"] = result.installed;
  o["kept"] = result.kept;
  o["profiles"] = result.profiles;
  return o;
}

Result<HookInstallResult> install_claude_hook(const fs::path& home, const fs::path& data_dir) {
  using R = Result<HookInstallResult>;
  std::lock_guard lock(g_install_mutex);
  if (home.empty()) return R::fail_text("unknown path");
  const fs::path script = statusline_script_path(home);
  if (!script.has_parent_path()) return R::fail_text("hook sem pasta");
  if (int e = make_folders(script.parent_path())) return R::fail_text(os_error_text(e));
  const std::string script_text = claude_statusline_script(data_dir);
  std::string current;
  if (read_whole_file(script, current, kSettingsLimit) != 0 || current != script_text) {
    if (int e = replace_file(script, script_text)) return R::fail_text(os_error_text(e));
  }

  const nlohmann::json setting = statusline_setting(script);
  HookInstallResult result;
  result.hookPath = display_path(script);
  for (const fs::path& folder : claude_profile_folders(home)) {
    const std::string name = text::lossy_utf8(folder.filename().native());
    result.profiles.push_back(name);
    const fs::path settings = folder / "settings.json";
    std::string text;
    nlohmann::json doc = nlohmann::json::object();
    const int read_error = read_whole_file(settings, text, kSettingsLimit);
    if (read_error != 0 && read_error != ENOENT) return R::fail_text(os_error_text(read_error));
    if (read_error == 0) {
      if (!text::valid_utf8(text)) return R::fail_text("stream did not contain valid UTF-8");
      // A byte-order mark or comments make it a file we do not understand.
      const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
      doc =
          bom ? nlohmann::json(nlohmann::json::value_t::discarded) : nlohmann::json::parse(text, nullptr, false, false);
      if (doc.is_discarded() || !doc.is_object()) {
        result.kept.push_back(name);
        continue;
      }
    }
    if (auto entry = doc.find("statusLine"); entry != doc.end() && !entry->is_null()) {
      if (is_our_setting(*entry, setting))
        ++result.installed;
      else
        result.kept.push_back(name);
      continue;
    }
    std::error_code ec;
    if (fs::is_regular_file(settings, ec)) {
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      const fs::path backup = folder / ("settings.json.bak-" + std::to_string(secs < 0 ? 0 : secs));
      if (int e = copy_to_backup(settings, backup)) return R::fail_text(os_error_text(e));
    }
    doc["statusLine"] = setting;
    // The user's file keeps the permissions it had; a new one is private.
    if (int e = replace_file(settings, settings_text(doc), mode_or(settings, 0600)))
      return R::fail_text(os_error_text(e));
    ++result.installed;
  }
  return result;
}

}  // namespace velmor::usage
