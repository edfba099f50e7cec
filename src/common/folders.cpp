/*
 * Finds the program's folders from environment variables, with fixed defaults below the home
 * folder. The data and log folders build on one another, and a missing home folder is passed up as
 * a failure. Nothing is created here.
 */
#include "common/folders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace velmor {

Result<std::filesystem::path> home_folder() {
  // An empty HOME counts as unset and leads to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return Result<std::filesystem::path>::fail_text("unknown path: home folder");
}

static Result<std::filesystem::path> xdg(const char* var, const char* fallback) {
  // The XDG rules call for absolute paths, so a relative value is ignored and the default is used.
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return std::filesystem::path(v);
  auto home = home_folder();
  if (!home) return home;
  return *home / fallback;
}

Result<std::filesystem::path> app_data_folder() {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppIdentifier;
}

Result<std::filesystem::path> app_local_data_folder() { return app_data_folder(); }

Result<std::filesystem::path> app_log_folder() {
  auto d = app_data_folder();
  if (!d) return d;
  return *d / "logs";
}

Result<std::filesystem::path> config_folder() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

}  // namespace velmor
