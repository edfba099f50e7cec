// Git status and diff of a folder, from git's machine-readable output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "workspace/git/git_runner.h"

namespace velmor::workspace {

inline constexpr size_t kGitMaxChanges = 3000;
inline constexpr size_t kGitMaxDiffBytes = 1048576;

struct GitChange {
  std::string path;
  std::string status;  // modified, added, deleted, renamed, copied, typechange, untracked, conflict
  bool staged = false;
  bool worktree = false;
  std::optional<std::string> original;
};

struct GitStatus {
  bool isRepo = false;
  std::optional<std::string> root;
  std::optional<std::string> branch;
  bool detached = false;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  std::vector<GitChange> changes;
  bool truncated = false;
};

struct GitDiff {
  std::string path;
  std::string diff;
  bool truncated = false;
  bool untracked = false;
};

// Members are written in the order the records declare them.
void to_json(nlohmann::ordered_json& j, const GitChange& c);
void to_json(nlohmann::ordered_json& j, const GitStatus& s);
void to_json(nlohmann::ordered_json& j, const GitDiff& d);

// Fills branch, upstream, ahead/behind, changes and truncated from the output of
// "status --porcelain=v2 --branch -z".
void parse_porcelain_v2(std::string_view output, GitStatus& status);

// The path handed to git: `path` relative to `root` when it lies inside it
// (component by component), otherwise `path` unchanged.
std::string git_relative_path(const std::string& root, const std::string& path);

// The commands' work; errors are plain catalog texts.
Result<GitStatus> git_status(const std::string& dir, GitRunLimits limits = {});
Result<GitDiff> git_diff(const std::string& root, const std::string& path, GitRunLimits limits = {});

}  // namespace velmor::workspace
