#include "workspace/files/path_rules.h"

#include "app/command_table.h"
#include "workspace/files/native_error.h"
#include "workspace/files/unicode_text.h"

namespace velmor::files {

Result<std::string> require_absolute_path(std::string_view text) {
  // The path is used exactly as given: "notes " and "notes" are two files.
  if (text::trim_white_space(text).empty()) return native_error_tr(code::kInvalid, "native.error.pathEmpty");
  // The system calls would stop at a NUL and act on a shorter path.
  if (text.find('\0') != std::string_view::npos)
    return native_error_new(code::kInvalid, std::string(app::kPathNulText));
  if (text.front() != '/')
    return native_error_tr(code::kInvalid, "native.error.pathNotAbsolute", {{"path", path_to_display(text)}});
  return std::string(text);
}

std::string path_to_display(std::string_view path) { return lossy_utf8(path); }

namespace {

// Components back into a path: "/" starts it over, the rest join with "/".
std::string joined_components(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto c : parts) {
    if (c == "/") {
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // A leading "." of a relative path is kept, as path parsers do.
    if (!part.empty() && (part != "." || (out.empty() && i == 0))) out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_starts_with(std::string_view path, std::string_view prefix) {
  auto p = path_components(path);
  auto q = path_components(prefix);
  if (q.size() > p.size()) return false;
  for (size_t i = 0; i < q.size(); ++i)
    if (p[i] != q[i]) return false;
  return true;
}

std::string path_key(std::string_view path) { return joined_components(path_components(path)); }

std::string item_display_name(std::string_view path) {
  auto parts = path_components(path);
  if (!parts.empty() && parts.back() != "/" && parts.back() != ".." && parts.back() != ".")
    return lossy_utf8(parts.back());
  return lossy_utf8(path);
}

std::string parent_path(std::string_view path) {
  auto parts = path_components(path);
  if (parts.size() < 2 || parts.back() == "..") return {};
  parts.pop_back();
  return joined_components(parts);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace velmor::files
