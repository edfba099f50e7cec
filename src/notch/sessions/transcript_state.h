// Whether a Claude Code session's turn is running or over, told from the last
// lines of its transcript (<config>/projects/<folder>/<session id>.jsonl), with
// a per-target memory so an unchanged transcript is not read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::notch {

enum class TurnVerdict { Working, Ended, Undecided };

struct TailRecord {
  uint64_t modifiedMs = 0;
  uint64_t size = 0;
  TurnVerdict verdict = TurnVerdict::Undecided;
};

struct SinceRecord {
  TurnVerdict verdict = TurnVerdict::Working;  // Working or Ended
  uint64_t sinceMs = 0;
};

// The memory of one Claude target, keyed by session id. Each map has its own
// lock, held for one lookup or one store, never across file-system work.
struct TranscriptMemo {
  std::mutex pathsMu;
  std::map<std::string, std::optional<std::filesystem::path>> paths;  // none: a remembered miss
  std::mutex tailsMu;
  std::map<std::string, TailRecord> tails;
  std::mutex statesMu;
  std::map<std::string, SinceRecord> states;

  // Drops every entry whose session id is not in `keep` (sorted).
  void prune(const std::vector<std::string>& keep);
};

struct TranscriptAnswer {
  TurnVerdict verdict = TurnVerdict::Undecided;
  uint64_t sinceMs = 0;  // meaningful with Working or Ended only
};

// The project folder name Claude Code uses for a working folder: every "."
// and "/" becomes "-".
std::string transcript_folder_name(std::string_view cwd);

// The verdict of a transcript's tail: the last "assistant" or "user" line that
// is JSON and not a side chain decides.
TurnVerdict classify_transcript_tail(std::string_view text);

// The current verdict of the session's transcript and since when (`nowMs` of
// the pass that first gave it). `sessionId` must be a UUID: it becomes a file
// name, so anything else is undecided without touching the disk.
TranscriptAnswer read_claude_transcripts(TranscriptMemo& memo, const std::filesystem::path& projectsDir,
                                         const std::string& sessionId, const std::string& cwd, uint64_t nowMs);

}  // namespace velmor::notch
