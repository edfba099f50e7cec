// One folder's entries for the page's file tree: folders first, then names in a
// case-blind order, cut to a limit the page chooses within fixed bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "workspace/files/file_stat.h"

namespace velmor::files {

inline constexpr uint64_t kListDefaultLimit = 2500;
inline constexpr uint64_t kListMinLimit = 50;
inline constexpr uint64_t kListMaxLimit = 20000;

struct ListEntry {
  std::string name;
  std::string path;
  FileKind kind = FileKind::File;
  std::optional<FileKind> targetKind;
  uint64_t size = 0;
  std::optional<uint64_t> modifiedMs;
  bool hidden = false;
};

struct FolderListing {
  std::string path;
  std::vector<ListEntry> entries;
  uint64_t total = 0;
  bool truncated = false;
};

// The ordered forms keep the members in the order the page's records list them.
void to_json(nlohmann::ordered_json& j, const ListEntry& e);
void to_json(nlohmann::ordered_json& j, const FolderListing& l);
void to_json(nlohmann::json& j, const ListEntry& e);
void to_json(nlohmann::json& j, const FolderListing& l);

uint64_t effective_list_limit(std::optional<uint64_t> limit);

Result<FolderListing> list_folder(std::string_view path, std::optional<uint64_t> limit);

}  // namespace velmor::files
