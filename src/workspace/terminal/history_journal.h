// The history file of a tag: every output batch of the terminals with that
// tag, appended as it was produced, kept under 2 MiB by rewriting it with its
// newest 1 MiB. Terminals that share a tag share one journal, so a rewrite by
// one of them is never undone by another still appending to the old file.
// A write that fails (a full disk) loses that batch only: the next batch tries
// again, after a line that marks the missing output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/result.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

inline constexpr uint64_t kHistoryLimit = 2097152;
inline constexpr uint64_t kHistoryKeep = 1048576;
inline constexpr size_t kLineSearch = 65536;
// After a write the writer gathers what comes for this long before the next
// one: a flood then costs a few writes (and rewrites) a second, not one per batch.
inline constexpr auto kJournalPause = std::chrono::milliseconds(200);

class HistoryJournal {
 public:
  // Opens (creating it 0600 when missing) the file for appending; logs and
  // gives nullptr when it cannot.
  static std::shared_ptr<HistoryJournal> open(const std::filesystem::path& file);
  ~HistoryJournal();
  HistoryJournal(const HistoryJournal&) = delete;
  HistoryJournal& operator=(const HistoryJournal&) = delete;

  // Best effort: a failed write is logged once and retried with the next
  // batch, which the gap line precedes. Only a history file that can no
  // longer be opened stops the journal.
  void append(std::string_view data);
  // Hands `data` to the journal's writer thread and returns at once: the
  // terminal's pump never waits on the disk. When the writer falls behind by
  // more than the limit, only the newest output is kept (the rewrite would drop
  // the rest anyway).
  void append_later(std::string_view data);
  // Waits (briefly) until what append_later took is in the file; the writer
  // skips its pause for it.
  void settle();
  uint64_t bytes() const;
  // The file could not be opened again after a failure: nothing more is written.
  bool stopped() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  HistoryJournal(std::filesystem::path p, int fd, uint64_t bytes) : path_(std::move(p)), fd_(fd), bytes_(bytes) {}
  // A failed write or rewrite: logs once per run of failures, marks lost
  // output, and keeps writing to the history file only while it can be opened.
  void failed_locked(const std::string& error, bool lost);
  // Writes the gap line when output was lost; false when that failed.
  bool mark_gap_locked();

  void write_behind(std::stop_token st);
  void replace_with(std::string newest);  // under mu_

  std::filesystem::path path_;
  mutable std::mutex mu_;
  int fd_ = -1;
  uint64_t bytes_ = 0;
  bool gap_ = false;      // output was lost since the last write that worked
  bool failing_ = false;  // the failure is logged until a write works again
  // What append_later took and the writer has not written yet.
  std::mutex pending_mu_;
  std::condition_variable_any pending_cv_;
  std::string pending_;
  bool pending_trimmed_ = false;
  bool writing_ = false;
  bool flush_now_ = false;  // settle() waits: no pause before the next write
  std::jthread writer_;     // last: stops (after writing what is pending) before the rest goes
};

// One terminal's handle on its tag's shared journal.
class JournalHandle : public OutputJournal {
 public:
  explicit JournalHandle(std::shared_ptr<HistoryJournal> j) : journal_(std::move(j)) {}
  void append(std::string_view bytes) override { journal_->append_later(bytes); }

 private:
  std::shared_ptr<HistoryJournal> journal_;
};

// The last `limit` bytes of a file, and whether the file was longer.
Result<std::pair<std::string, bool>> read_file_tail_limited(const std::filesystem::path& file, uint64_t limit);

// A tail cut at its first line feed among the first 64 KiB, when there is one.
std::string cut_at_first_line(std::string tail);

// The 108 bytes that return a terminal replaying a history to a plain state.
const std::string& terminal_reset_sequence();
// The reset sequence, then the dimmed "reopened at" line in the current locale.
std::string history_reopen_banner();
// The dimmed line that stands where output could not be written, on a line of
// its own.
std::string history_gap_line();

}  // namespace velmor::terminal
