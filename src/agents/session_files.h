// The session files that Claude Code and Codex keep in their configuration
// folders, as this program reads them (it never writes them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::agents {

enum class SessionState { Busy, Waiting, Success, Idle };

// Lenient reading of a Claude Code registry file (sessions/<pid>.json).
struct ClaudeSessionEntry {
  uint32_t pid = 0;
  std::optional<uint64_t> started_at_ms;
  std::string cwd;
  std::string name;
  std::optional<std::string> session_id;
  std::optional<std::string> waiting_for;
  std::string surface = "terminal";  // "terminal", "vscode", "desktop", "agent"
  uint64_t status_at_ms = 0;
  bool state_known = false;
  SessionState state = SessionState::Idle;
};

std::optional<ClaudeSessionEntry> read_claude_session_entry(std::string_view text);

// Strict reading of the same file: every present key of the right type, no key twice.
struct ClaudeSessionFile {
  std::optional<uint32_t> pid;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<uint64_t> started_at;
  std::optional<std::string> kind;
};
std::optional<ClaudeSessionFile> read_claude_session_file(std::string_view text);

// The first line of a Codex rollout file.
struct CodexSessionMeta {
  std::optional<std::string> id;
  std::string cwd;
};
struct CodexRecord {
  std::string type;
  CodexSessionMeta payload;
};
std::optional<CodexRecord> read_codex_record(std::string_view line);

// The state of the current turn from the last 256 KiB of a rollout file:
// Busy (started), Success (completed) or none (aborted, no event, unreadable).
std::optional<SessionState> codex_turn_state(const std::filesystem::path& rollout);

// "rollout-" + any text + a UUID + ".jsonl", at least 50 characters; the UUID or none.
std::optional<std::string> rollout_file_uuid(std::string_view file_name);

}  // namespace velmor::agents
