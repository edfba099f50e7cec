// The documentation scan: a bounded, cancellable breadth-first walk of a project
// folder that lists its Markdown documents and fingerprints what it found.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::workspace {

struct DocgraphDoc {
  std::string relative;
  uint64_t size = 0;
  std::optional<uint64_t> modifiedMs;
  bool symlink = false;
  std::optional<std::string> target;
};

struct DocgraphIssue {
  std::string relative;
  std::string code;  // "denied", "io", "depth"
};

struct DocgraphExcluded {
  uint32_t symlinkDirs = 0;
  uint32_t outsideRoot = 0;
  uint32_t brokenLinks = 0;
  uint32_t invalidNames = 0;
  uint32_t vanished = 0;
  uint32_t cacheDirs = 0;
};

struct DocgraphReport {
  std::string key;
  std::string token;
  std::string root;
  std::string canonicalRoot;
  std::vector<DocgraphDoc> docs;
  uint64_t dirs = 0;
  uint64_t visited = 0;
  uint64_t elapsedMs = 0;
  bool partial = false;
  std::optional<std::string> stopped;  // "limit" or "timeout"
  std::vector<DocgraphIssue> issues;
  uint64_t issuesTotal = 0;
  DocgraphExcluded excluded;
  std::string fingerprint;
};

// Members are written in the order the records declare them.
void to_json(nlohmann::ordered_json& j, const DocgraphReport& r);

// The walk's fixed bounds (tests shrink them).
struct DocgraphLimits {
  uint64_t max_entries = 400000;
  std::chrono::milliseconds time_limit{10000};
  uint32_t max_depth = 64;
  uint64_t check_every = 256;
  size_t max_issues = 200;
};

// Folder names the walk never enters besides the shared skip list.
bool is_docgraph_skipped_dir(std::string_view name, bool parent_is_dot);

// Scans `root`. `key` and `token` of the report are left empty. The error is a
// NativeError; a cancelled scan never yields a report.
Result<DocgraphReport> docgraph_scan_blocking(const std::string& root, const std::shared_ptr<std::atomic<bool>>& cancel,
                                              const DocgraphLimits& limits = DocgraphLimits());

// The fingerprint of sorted documents, listed issues, their total and the stop reason.
std::string docgraph_fingerprint(const std::vector<DocgraphDoc>& docs, const std::vector<DocgraphIssue>& issues,
                                 uint64_t issues_total, const std::optional<std::string>& stopped);

}  // namespace velmor::workspace
