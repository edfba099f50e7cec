// Choosing a project folder: a folder browser confined to the home folder and the
// project roots, and the list of candidate repositories under each project root.
// Also served to phones, so every refusal gives one and the same text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::prefs {
class PrefsState;
}

namespace velmor::files {

inline constexpr size_t kBrowseEntryLimit = 200;

struct ProjectRootCandidate {
  std::string label;
  std::string path;
  bool exists = false;
};

struct DirListingEntry {
  std::string name;
  std::string path;
};

struct DirListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<DirListingEntry> entries;
  bool truncated = false;
};

struct RepoDir {
  std::string name;
  std::string path;
  std::string root;
};

struct RepoListing {
  std::vector<ProjectRootCandidate> roots;
  std::vector<RepoDir> repos;
};

// The project roots texts as folder paths: trimmed, "~" and "~/..." resolved
// against `home`, anything not absolute or holding ".." dropped, duplicates dropped.
std::vector<std::string> resolve_project_roots(const std::string& home, const std::vector<std::string>& roots);

// Names that mark a folder as hidden or as holding credentials.
bool is_hidden_folder_name(std::string_view name);

// Members in written order: {label, path, exists}; {path, parent, entries,
// truncated} with parent left out when there is none; {roots, repos}.
nlohmann::ordered_json serialize_root_entries(const std::vector<ProjectRootCandidate>& roots);
Result<nlohmann::ordered_json> dir_listing_to_json(const DirListing& l);
Result<nlohmann::ordered_json> repo_listing_to_json(const RepoListing& l);

// The bodies, with the home folder and the projectRoots texts given.
Result<DirListing> browse_folders_in(const std::string& home, const std::vector<std::string>& project_roots,
                                     const std::optional<std::string>& path);
RepoListing scan_repo_dirs_in(const std::string& home, const std::vector<std::string>& project_roots);

// The same with the user's home folder and the current preferences; errors are texts.
Result<DirListing> browse_folders(const prefs::PrefsState& prefs, const std::optional<std::string>& path);
Result<RepoListing> scan_repo_dirs(const prefs::PrefsState& prefs);

}  // namespace velmor::files
