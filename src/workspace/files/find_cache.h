// Project file search by name, with one index per root folder reused for 20 s so
// that search-as-you-type does not walk the tree on every keystroke.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "workspace/files/file_stat.h"

namespace velmor::files {

inline constexpr size_t kFindEntryLimit = 60000;
inline constexpr uint64_t kFindDefaultLimit = 60;
inline constexpr uint64_t kFindMaxLimit = 500;
inline constexpr std::chrono::seconds kFindIndexLifetime{20};

// Dot folders that the walk enters all the same.
inline constexpr std::string_view ALLOWED_DOT_DIR_NAMES[] = {".github", ".vscode", ".claude",
                                                             ".codex",  ".agents", ".ia"};

struct FindIndexEntry {
  std::string relative;
  std::string lowered;
  uint32_t name_offset = 0;  // where the last component of `lowered` starts
  FileKind kind = FileKind::File;
};

struct FindIndex {
  std::vector<FindIndexEntry> entries;
  std::chrono::steady_clock::time_point builtAt;
  bool truncated = false;
};

struct FindItem {
  std::string path;
  std::string relative;
  FileKind kind = FileKind::File;
};

struct FindResult {
  std::string root;
  std::vector<FindItem> items;
  bool truncated = false;
};

void to_json(nlohmann::json& j, const FindItem& i);
void to_json(nlohmann::json& j, const FindResult& r);

// Walks `root` depth first, leaving out skipped folders and junk files, and stops
// after kFindEntryLimit directory entries. `now` stamps builtAt.
FindIndex build_find_index(const std::string& root, std::chrono::steady_clock::time_point now);

// Score of an entry for a trimmed, lower-cased, non-empty query; none for no match.
std::optional<uint32_t> match_score(std::string_view query, const FindIndexEntry& entry);

class FindCache {
 public:
  static constexpr const char* kStateType = "FindCache";
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FindCache(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  // The search: one at a time, the lock held through the walk and the ranking.
  Result<FindResult> find(std::string_view root, std::string_view query, std::optional<uint64_t> limit);

  // How many walks have run (for tests and benchmarks).
  uint64_t walks() const;

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, FindIndex> indexes_;  // by path_key of the root
  uint64_t walks_ = 0;
};

}  // namespace velmor::files
