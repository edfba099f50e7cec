/*
 * Turns native path bytes into valid UTF-8 for display and into short ASCII slugs, and sorts paths
 * by their bytes. display_path relies on lossy_utf8, while profile_slug reads the raw bytes
 * itself, since it drops everything outside ASCII.
 */
#include "notch/usage/usage_paths.h"

#include <algorithm>

#include "prefs/desktop_name.h"

namespace velmor::usage {

std::string lossy_utf8(std::string_view bytes) {
  if (prefs::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // Length promised by the lead byte; 0 marks a byte that can't start a sequence, such as a
    // stray continuation byte.
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len > 0 && i + len <= bytes.size() && prefs::valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // One replacement per maximal invalid prefix: skip the lead byte and any
    // continuation bytes that followed it.
    out += "\xEF\xBF\xBD";
    ++i;
    // For E2 82 41, `len` is 3: E2 and 82 are skipped under one replacement, and 41 is then copied
    // as "A".
    while (i < bytes.size() && len > 1 && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) {
      ++i;
      --len;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string profile_slug(const std::filesystem::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == "..") name.clear();
  // Only leading dots go: "/srv/.Claude-Work/" gives "claude-work", while "a.b" keeps its dot.
  size_t start = name.find_first_not_of('.');
  std::string out;
  if (start != std::string::npos) {
    for (size_t i = start; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') out += c;
    }
  }
  // Reached by "/", ".." and names without a single permitted character, so a slug is never empty.
  return out.empty() ? "perfil" : out;
}

void sort_paths(std::vector<std::filesystem::path>& paths) {
  // path::compare works element by element on the native bytes.
  std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.compare(b) < 0; });
}

}  // namespace velmor::usage
