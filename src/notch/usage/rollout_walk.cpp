#include "notch/usage/rollout_walk.h"

#include <sys/stat.h>

#include <algorithm>

#include "notch/usage/usage_paths.h"
#include "common/text.h"

namespace velmor::usage {

namespace fs = std::filesystem;

std::vector<fs::path> list_session_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_directory(st)) continue;
    out.push_back(it->path());
  }
  sort_paths(out);
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<fs::path> newest_rollout_file(const fs::path& sessions) {
  constexpr size_t kMaxDays = 3;
  std::vector<fs::path> days;
  auto years = list_session_files(sessions);
  for (size_t y = 0; y < years.size() && y < 2 && days.size() < kMaxDays; ++y) {
    auto months = list_session_files(years[y]);
    for (size_t m = 0; m < months.size() && m < 2 && days.size() < kMaxDays; ++m) {
      for (auto& d : list_session_files(months[m])) {
        if (days.size() >= kMaxDays) break;
        days.push_back(std::move(d));
      }
    }
  }
  std::optional<fs::path> best;
  struct timespec best_time {};
  for (const auto& day : days) {
    std::error_code ec;
    fs::directory_iterator it(day, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (!text::valid_utf8(name)) continue;
      auto dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "jsonl") != 0) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;
      const auto& t = st.st_mtim;
      if (!best || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec)) {
        best = it->path();
        best_time = t;
      }
    }
  }
  return best;
}

}  // namespace velmor::usage
