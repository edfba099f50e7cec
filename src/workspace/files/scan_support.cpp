/*
 * Provides name tests, relative path building and issue counting for folder scans; apart from the
 * log passed to record_scan_issue, the functions keep no state.
 */
#include "workspace/files/scan_support.h"

#include "workspace/files/unicode_text.h"

namespace velmor::files {

bool is_skip_dir_name(std::string_view name) {
  for (auto s : SKIP_DIR_NAMES)
    if (s == name) return true;
  return false;
}

bool is_os_junk_file(std::string_view name) {
  // Cheap reject: every junk name starts with one of these letters.
  if (name.empty()) return false;
  // Setting bit 0x20 lowers an ASCII letter: 'T' (0x54) becomes 't' (0x74). A junk name with a new
  // first letter needs adding here too, or it is rejected before the comparison.
  char c = static_cast<char>(name.front() | 0x20);
  if (c != 't' && c != 'd' && c != 's' && name.front() != '$') return false;
  std::string lowered = ascii_lower(name);
  return lowered == "thumbs.db" || lowered == "desktop.ini" || lowered == "$recycle.bin" ||
         lowered == "system volume information";
}

bool is_markdown_name(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == "..") return false;
  size_t dot = last.rfind('.');
  // A dot in first place starts a hidden name, not an extension, so ".md" is not markdown.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = last.substr(dot + 1);
  return ext.size() == 2 && (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'd';
}

std::string relative_child_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  out += '/';
  out.append(name);
  return out;
}

void record_scan_issue(ScanIssueLog& log, std::string_view path, std::string_view code) {
  ++log.total;
  // With a limit of 2, five issues leave total at 5 and two stored.
  if (log.issues.size() < log.limit) log.issues.push_back({std::string(path), std::string(code)});
}

}  // namespace velmor::files
