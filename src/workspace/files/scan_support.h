// Names and small helpers shared by the project search and the documentation scan.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::files {

// Folders that the project search and the documentation scan never enter
// (whole name, byte for byte, case-sensitive).
inline constexpr std::string_view SKIP_DIR_NAMES[] = {
    ".git",        "node_modules",  "target",   "dist",    "build",      ".venv",       "venv",
    "__pycache__", ".next",         ".nuxt",    ".cache",  ".runtime",   "Pods",        "DerivedData",
    ".turbo",      ".parcel-cache", "coverage", ".gradle", ".idea",      ".mypy_cache", ".pytest_cache",
    ".ruff_cache", ".svelte-kit",   ".angular", "vendor",  ".terraform", ".tox",        "site-packages"};

bool is_skip_dir_name(std::string_view name);

// Names the operating system puts into folders for its own use (ASCII case ignored).
bool is_os_junk_file(std::string_view name);

// True when the last component's extension is "md" in any ASCII case.
bool is_markdown_name(std::string_view name);

// `name` under the relative folder `folder` ("" for the root).
std::string relative_child_path(std::string_view folder, std::string_view name);

struct ScanIssue {
  std::string path;
  std::string code;
};

// Issues of a documentation scan: every issue is counted, the first `limit` kept.
struct ScanIssueLog {
  explicit ScanIssueLog(size_t limit_) : limit(limit_) {}
  std::vector<ScanIssue> issues;
  size_t total = 0;
  size_t limit;
};

void record_scan_issue(ScanIssueLog& log, std::string_view path, std::string_view code);

}  // namespace velmor::files
