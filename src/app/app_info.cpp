#include "app/app_info.h"

#include "common/atomic_file.h"
#include "common/folders.h"

namespace velmor::app {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string display_path(const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

Result<nlohmann::ordered_json> app_paths_info() {
  using R = Result<nlohmann::ordered_json>;
  auto data = app_data_folder();
  if (!data) return R::fail(data.error());
  auto logs = app_log_folder();
  if (!logs) return R::fail(logs.error());
  nlohmann::ordered_json out;
  out["preferences"] = display_path(*data / "preferences.json");
  out["data"] = display_path(*data);
  out["logs"] = display_path(*logs);
  return out;
}

Result<nlohmann::ordered_json> app_platform_info(const std::string& shell_flavor, const std::string& file_manager) {
  using R = Result<nlohmann::ordered_json>;
  auto home = home_folder();
  if (!home) return R::fail(home.error());
  nlohmann::ordered_json out;
  out["os"] = "linux";
  out["isMac"] = false;
  out["home"] = display_path(*home);
  out["fileManager"] = file_manager;
  out["defaultShellFlavor"] = shell_flavor;
  out["sep"] = "/";
  return out;
}

Result<nlohmann::ordered_json> project_root_candidates() {
  using R = Result<nlohmann::ordered_json>;
  auto home = home_folder();
  if (!home) return R::fail(home.error());
  auto out = nlohmann::ordered_json::array();
  for (std::string_view name : kProjectRootCandidates) {
    std::filesystem::path p = *home / std::string(name);
    std::error_code ec;
    bool exists = std::filesystem::is_directory(p, ec);  // follows links; errors give false
    nlohmann::ordered_json e;
    e["label"] = std::string(name);
    e["path"] = display_path(p);
    e["exists"] = exists && !ec;
    out.push_back(std::move(e));
  }
  return out;
}

Result<nlohmann::ordered_json> selftest_paths(uint64_t pid, uint64_t now_ms) {
  using R = Result<nlohmann::ordered_json>;
  auto local = app_local_data_folder();
  if (!local) return R::fail(local.error());
  auto logs = app_log_folder();
  if (!logs) return R::fail(logs.error());
  std::filesystem::path root = *local / "selftest" / ("run-" + std::to_string(pid) + "-" + std::to_string(now_ms));
  std::filesystem::path output = *logs / "selftest.json";
  // The program's own folders stay private to the user.
  if (auto err = ensure_private_dir(root); !err.empty()) return R::fail_text(err);
  if (auto err = ensure_private_dir(*logs); !err.empty()) return R::fail_text(err);
  nlohmann::ordered_json out;
  out["root"] = display_path(root);
  out["output"] = display_path(output);
  return out;
}

}  // namespace velmor::app
