/*
 * Pure string work, with no file system access: paths are split into components and rejoined, and
 * the parent lookup relies on that form.
 */
#include "workspace/watch/watch_path.h"

#include <vector>

namespace velmor::workspace {

bool is_absolute_watch_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string normalize_watch_path(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // "." counts only as the first component of a relative path.
    if (!part.empty() && !(part == "." && !(parts.empty() && path[0] != '/'))) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = is_absolute_watch_path(path) ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> watch_path_parent(const std::string& normalized) {
  size_t slash = normalized.rfind('/');
  // Without the "/" test the root would be its own parent.
  if (slash == std::string::npos || normalized == "/") return std::nullopt;
  // For "/p" the cut below would give an empty string.
  if (slash == 0) return std::string("/");
  return normalized.substr(0, slash);
}

}  // namespace velmor::workspace
