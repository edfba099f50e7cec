#include "app/app_info.h"

#include "common/atomic_file.h"
#include "common/folders.h"
#include "common/text.h"

namespace velmor::app {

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
