// Finding the newest Codex rollout file under a "sessions" folder
// (sessions/<year>/<month>/<day>/*.jsonl), with a bounded walk.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::usage {

// The folder's subfolders (not links), in descending order of their names.
std::vector<std::filesystem::path> list_session_files(const std::filesystem::path& folder);

// The "jsonl" file with the latest last-write time in the first three day
// folders of the two newest months of the two newest years; ties go to the first.
std::optional<std::filesystem::path> newest_rollout_file(const std::filesystem::path& sessions);

// The rate limits Codex last wrote into a rollout file: of the file's last
// 256 KiB, the last line that holds "\"rate_limits\"", parsed (an unreadable
// line gives nothing; earlier lines are not tried), its "/payload/rate_limits"
// or else its top-level "rate_limits".
std::optional<nlohmann::json> rollout_rate_limits(const std::filesystem::path& file);

}  // namespace velmor::usage
