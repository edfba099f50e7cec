/*
 * Derives a display text, an id and a sort order from paths by their native bytes alone; the file
 * system is not consulted, so links are not resolved.
 */
#include "common/paths.h"

#include <algorithm>

namespace velmor {

std::string display_path(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

std::string profile_slug(const std::filesystem::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Trailing slashes are gone by now: "/home/.Foo-1/" yields ".Foo-1" here and "foo-1" in the end.
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == "..") name.clear();
  size_t start = name.find_first_not_of('.');
  std::string out;
  if (start != std::string::npos) {
    for (size_t i = start; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // Other bytes are dropped, not replaced, so "My App" and "MyApp" share the slug "myapp".
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') out += c;
    }
  }
  return out.empty() ? "perfil" : out;
}

void sort_paths(std::vector<std::filesystem::path>& paths) {
  // path::compare works element by element on the native bytes.
  std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.compare(b) < 0; });
}

}  // namespace velmor
