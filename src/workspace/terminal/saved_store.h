// Saved terminals: the state folder with a record (<tag>.json) and a history
// (<tag>.log) per tag, the tag rule, the record SavedMeta, and the store that
// writes a record only when it changed and shares one journal per tag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/agent_session.h"
#include "workspace/terminal/history_journal.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

inline constexpr uint64_t kRecordLimit = 262144;

// 1 to 80 bytes of A-Z, a-z, 0-9, "-" and "_".
bool tag_is_well_formed(std::string_view tag);
// <base>/<name>.<ext>
std::filesystem::path saved_file_path(const std::filesystem::path& base, std::string_view name, std::string_view ext);

struct SavedMeta {
  uint32_t version = 1;
  std::string tag;
  std::string cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t updated_at_ms = 0;
  std::optional<agents::AgentSession> agent;
};

SavedMeta make_saved_meta(std::string tag, std::string cwd, uint16_t cols, uint16_t rows,
                          std::optional<agents::AgentSession> agent);
// Compact JSON, keys in record order.
std::string serialize_saved_meta(const SavedMeta& m);
// [cwd, cols, rows, agent] as compact JSON.
std::string saved_meta_fingerprint(const SavedMeta& m);
// The object form (any key order, unknown keys skipped, no key twice) or the
// array of the seven values; version 1 only; none when unreadable.
std::optional<SavedMeta> read_saved_meta(std::string_view bytes);

class SavedStore {
 public:
  explicit SavedStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  bool tag_is_usable(const std::string& tag) const;

  // The journal of a usable tag (shared with every live terminal of the tag),
  // with the reopen banner appended when the history is not empty; nullptr
  // for an unusable tag or a file that cannot be opened (logged).
  std::unique_ptr<OutputJournal> open_journal(const std::string& tag);
  // Waits until the open journal of the tag (if any) has written what it took.
  void settle_journal(const std::string& tag);

  // The record of a terminal with no agent (at spawn and at its end).
  void save_record(const std::string& tag, const std::string& cwd, TermSize size);
  // Writes the record unless the tag is unusable or its fingerprint is the one
  // last written. `still_current`, when given, runs under the fingerprint lock
  // just before the write and can call it off.
  void save_if_changed(const SavedMeta& meta, const std::function<bool()>& still_current = {});

  // The tag's files go and nothing more is saved for it in this run.
  void forget(const std::string& tag);
  // Deletes the record and history of every well-formed tag not in `keep`.
  void prune(const std::set<std::string>& keep);

  std::optional<std::string> written_fingerprint(const std::string& tag) const;
  // Creates the folder (0700, ancestors too); the error text, or empty.
  std::string ensure_folder() const;

 private:
  std::filesystem::path folder_;
  mutable std::mutex fingerprints_mu_;
  std::map<std::string, std::string> written_;
  mutable std::mutex forgotten_mu_;
  std::set<std::string> forgotten_;
  std::mutex journals_mu_;
  std::map<std::string, std::weak_ptr<HistoryJournal>> journals_;
};

// <app data folder>/terminals, or none when that folder is unknown.
std::optional<std::filesystem::path> terminal_state_folder();

}  // namespace velmor::terminal
