/*
 * Reads back what SavedStore left on disk for a tag and passes forget and prune on to it. The
 * record and the history are looked up separately, so either can be used without the other. A
 * manager may have no store; queries then answer null or empty, and the commands do nothing.
 */
#include "workspace/terminal/saved_terminals.h"

#include <set>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "workspace/terminal/agent_command_line.h"
#include "workspace/terminal/saved_store.h"
#include "workspace/terminal/shell.h"

namespace velmor::terminal {

nlohmann::ordered_json saved_terminal(const TerminalManager& m, const std::string& tag) {
  const ShellProbe shell = resolve_default_shell(m.prefs_snapshot());
  if (!m.saved || !m.saved->tag_is_usable(tag)) return nullptr;
  const auto& folder = m.saved->folder();

  uint64_t history = 0;
  struct stat st {};
  // Capped at the amount saved_terminal_history will read, so a longer log reports the limit and
  // not its full size.
  if (::stat(saved_file_path(folder, tag, "log").c_str(), &st) == 0)
    history = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kHistoryLimit);

  std::optional<SavedMeta> record;
  const auto record_path = saved_file_path(folder, tag, "json");
  // The size is tested before reading to skip an oversized file, and again afterwards because the
  // file may have changed in between.
  if (::stat(record_path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) <= kRecordLimit) {
    std::string bytes;
    if (read_file(record_path, bytes, kRecordLimit) && bytes.size() <= kRecordLimit) record = read_saved_meta(bytes);
  }

  nlohmann::ordered_json j;
  j["tag"] = tag;
  if (record) {
    j["cwd"] = record->cwd;
    j["cols"] = record->cols;
    j["rows"] = record->rows;
    j["updatedAtMs"] = record->updated_at_ms;
  } else {
    // A history without a readable record is still offered, with blank values; with neither, the
    // tag has nothing saved.
    if (history == 0) return nullptr;
    j["cwd"] = "";
    j["cols"] = 0;
    j["rows"] = 0;
    j["updatedAtMs"] = 0;
  }
  j["historyBytes"] = history;
  j["resume"] = nullptr;
  if (record && record->agent) {
    // The line is quoted for the shell that today's preferences select, which may differ from the
    // one that ran before. If no line can be built, "resume" stays null.
    if (auto line = build_agent_command_line(*record->agent, record->cwd, quote_style_of(shell.path, shell.flavor))) {
      nlohmann::ordered_json r;
      r["agent"] = record->agent->agent;
      r["sessionId"] = record->agent->session_id;
      r["command"] = *line;
      j["resume"] = std::move(r);
    }
  }
  return j;
}

std::string saved_terminal_history(const TerminalManager& m, const std::string& tag) {
  if (!m.saved || !m.saved->tag_is_usable(tag)) return {};
  // Output may still be queued in an open journal; without this wait the tail read below could
  // miss it.
  m.saved->settle_journal(tag);
  auto tail = read_file_tail_limited(saved_file_path(m.saved->folder(), tag, "log"), kHistoryLimit);
  if (!tail) return {};
  std::string bytes = tail->second ? cut_at_first_line(std::move(tail->first)) : std::move(tail->first);
  if (!bytes.empty()) bytes += terminal_reset_sequence();
  return bytes;
}

void forget_saved_terminal(const TerminalManager& m, const std::string& tag) {
  if (m.saved) m.saved->forget(tag);
}

void prune_saved_terminals(const TerminalManager& m, const std::vector<std::string>& keep) {
  if (!m.saved) return;
  std::set<std::string> kept(keep.begin(), keep.end());
  // Tags of listed terminals are added to the caller's list, so an incomplete list cannot delete
  // the files of one of them.
  m.for_each_terminal([&](TerminalEntry& e) { kept.insert(e.info.tag); });
  m.saved->prune(kept);
}

}  // namespace velmor::terminal
