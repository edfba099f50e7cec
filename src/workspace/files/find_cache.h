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
  // The lower-cased relative path lives in FindIndex::lowered_text, packed, so
  // that a search scans one buffer instead of chasing 60,000 allocations.
  uint32_t lowered_at = 0;
  uint32_t lowered_len = 0;
  uint32_t name_offset = 0;  // where the last component starts, within the lowered text
  // Changes from one entry to the next where the folder part does.
  uint32_t folder = 0;
  FileKind kind = FileKind::File;
};

struct FindIndex {
  std::vector<FindIndexEntry> entries;
  std::string lowered_text;
  std::chrono::steady_clock::time_point builtAt;
  bool truncated = false;

  void add(std::string relative, FileKind kind);
  std::string_view lowered(const FindIndexEntry& e) const {
    return std::string_view(lowered_text).substr(e.lowered_at, e.lowered_len);
  }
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

// The ordered forms keep the members in the order the page's records list them.
void to_json(nlohmann::ordered_json& j, const FindItem& i);
void to_json(nlohmann::ordered_json& j, const FindResult& r);
void to_json(nlohmann::json& j, const FindItem& i);
void to_json(nlohmann::json& j, const FindResult& r);

// Walks `root` depth first, leaving out skipped folders and junk files, and stops
// after kFindEntryLimit directory entries. `now` stamps builtAt.
FindIndex build_find_index(const std::string& root, std::chrono::steady_clock::time_point now);

// Score of an entry's lower-cased relative path (its last component starting at
// `name_offset`) for a trimmed, lower-cased, non-empty query; none for no match.
std::optional<uint32_t> match_score(std::string_view query, std::string_view lowered, size_t name_offset);

// match_score over the entries of an index in walk order. Entries of one folder
// sit next to each other and share the folder part of their path, so what the
// query does in that part (contained, how much of it matches scattered) is
// worked out once per folder; per entry only its name is scanned.
class FindScorer {
 public:
  explicit FindScorer(std::string_view query) : query_(query) {}
  // `folder` is the entry's FindIndexEntry::folder.
  std::optional<uint32_t> score(std::string_view lowered, size_t name_offset, uint32_t folder) {
    const uint32_t r = rank(lowered, name_offset, folder);
    if (r == kNoMatch) return std::nullopt;
    return r;
  }
  // The same score, kNoMatch for none: the search's loop takes this form, as an
  // optional comes back through memory and cost it half its time.
  static constexpr uint32_t kNoMatch = UINT32_MAX;
  uint32_t rank(std::string_view lowered, size_t name_offset, uint32_t folder);

 private:
  std::string_view query_;
  uint32_t folder_ = 0;
  bool have_folder_ = false;
  bool folder_contains_ = false;
  size_t folder_matched_ = 0;
};

class FindCache {
 public:
  static constexpr const char* kStateType = "FindCache";
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FindCache(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  // The search: one at a time, the lock held through the walk and the ranking.
  Result<FindResult> find(std::string_view root, std::string_view query, std::optional<uint64_t> limit);
  // The same search when it needs no walk and no wait for another search; none
  // otherwise (the caller then runs find where waiting does no harm).
  std::optional<Result<FindResult>> find_if_ready(std::string_view root, std::string_view query,
                                                  std::optional<uint64_t> limit);

  // How many walks have run (for tests and benchmarks).
  uint64_t walks() const;

 private:
  std::optional<Result<FindResult>> search(std::string_view root, std::string_view query, std::optional<uint64_t> limit,
                                           bool may_wait);

  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, FindIndex> indexes_;  // by path_key of the root
  uint64_t walks_ = 0;
  // The entries the last search matched. Whatever matches a query matches each
  // of its prefixes too, so a query typed on from the last one looks only here.
  struct LastMatch {
    std::string key;
    std::chrono::steady_clock::time_point builtAt;
    std::string query;
    std::vector<uint32_t> entries;
  };
  std::optional<LastMatch> last_;
};

}  // namespace velmor::files
