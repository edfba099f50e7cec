/*
 * Keeps a size-limited history of terminal output on disk without making the producer wait for
 * each write. Batches gather in memory under pending_mu_; a thread started by the first batch
 * swaps them out and, under mu_, appends them to the file or replaces the file with them. Once the
 * file passes its limit, its newest part is read back and rewritten. Write failures go to
 * failed_locked, which reopens the path and may leave a gap for the next append to mark. A thread
 * may take mu_ while it holds pending_mu_, so the opposite order could deadlock.
 */
#include "workspace/terminal/history_journal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "app/i18n.h"
#include "app/log.h"
#include "common/atomic_file.h"

namespace velmor::terminal {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Writes all of `data`; on failure `written` tells how much reached the file.
bool write_all(int fd, std::string_view data, int& err, size_t& written) {
  written = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    // A short write is no error: the loop goes on with the rest, and `written` stays exact if a
    // later round fails.
    written += static_cast<size_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Without `create` a missing file is an error, which lets failed_locked notice that the history
// was removed instead of starting it anew.
int open_append(const std::filesystem::path& file, bool create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  return ::open(file.c_str(), flags, 0600);
}

}  // namespace

std::shared_ptr<HistoryJournal> HistoryJournal::open(const std::filesystem::path& file) {
  int fd = open_append(file, true);
  if (fd < 0) {
    app::log_bare("[terminais] historico indisponivel em " + file.string() + ": " + errno_text(errno));
    return nullptr;
  }
  // The file holds raw terminal output: never readable by others, even if an
  // older file was.
  (void)::fchmod(fd, 0600);
  struct stat st {};
  // What an older file already holds counts too, so one past the limit is rewritten at the first
  // append.
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::shared_ptr<HistoryJournal>(new HistoryJournal(file, fd, size));
}

HistoryJournal::~HistoryJournal() {
  // The writer's last pass still uses fd_, so it has to be joined before the descriptor is closed.
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void HistoryJournal::append_later(std::string_view data) {
  if (data.empty()) return;
  {
    std::lock_guard lk(pending_mu_);
    pending_.append(data);
    // With 2,097,000 bytes waiting, a batch of 1,000 makes 2,098,000: the oldest 1,049,424 go and
    // 1,048,576 stay. That is all a rewrite would keep, so the flag tells the writer to replace
    // the file rather than append.
    if (pending_.size() > kHistoryLimit) {
      pending_.erase(0, pending_.size() - kHistoryKeep);
      pending_trimmed_ = true;
    }
    if (!writer_.joinable()) {
      try {
        writer_ = std::jthread([this](std::stop_token st) { write_behind(st); });
      } catch (const std::system_error&) {
        // No thread: write here, as before.
        std::string now = std::move(pending_);
        pending_.clear();
        pending_trimmed_ = false;
        // Runs with pending_mu_ still held, so batches from other threads cannot overtake this
        // one.
        append(now);
        return;
      }
    }
  }
  pending_cv_.notify_all();
}

void HistoryJournal::settle() {
  std::unique_lock lk(pending_mu_);
  flush_now_ = true;
  pending_cv_.notify_all();
  // An empty pending_ is not enough, since the writer may have taken the data and still be writing
  // it. After two seconds the wait ends without telling the caller.
  pending_cv_.wait_for(lk, std::chrono::seconds(2), [&] { return pending_.empty() && !writing_; });
}

void HistoryJournal::write_behind(std::stop_token st) {
  std::chrono::steady_clock::time_point last_write{};
  for (;;) {
    std::string data;
    bool trimmed = false;
    {
      // Reaching this point means the previous batch is done, so clearing writing_ and notifying
      // releases a waiting settle().
      std::unique_lock lk(pending_mu_);
      writing_ = false;
      pending_cv_.notify_all();
      pending_cv_.wait_for(lk, st, std::chrono::seconds(30), [&] { return !pending_.empty(); });
      // On stop, what is pending is still written.
      if (pending_.empty()) {
        if (st.stop_requested()) return;
        continue;
      }
      // Output that keeps coming is gathered; a stop or a settle() ends the pause.
      pending_cv_.wait_until(lk, st, last_write + kJournalPause, [&] { return flush_now_; });
      flush_now_ = false;
      // The swap keeps the lock short: the disk work below runs without pending_mu_, and
      // append_later can go on filling the emptied string.
      data.swap(pending_);
      trimmed = std::exchange(pending_trimmed_, false);
      writing_ = true;
    }
    // Taken before the write, so its duration counts towards the pause: after a write of 250 ms
    // the next batch goes out at once.
    last_write = std::chrono::steady_clock::now();
    if (trimmed) {
      std::lock_guard lk(mu_);
      if (fd_ >= 0) replace_with(cut_at_first_line(std::move(data)));
    } else {
      append(data);
    }
  }
}

// The old descriptor does not follow the path to the replacement file, so the path is opened again
// and bytes_ restarts at the new size. If only that reopening fails, the output is already in the
// file and no gap is marked.
void HistoryJournal::replace_with(std::string kept) {
  if (fd_ < 0) return;
  auto failed = write_file_atomic(path_, kept, 0600);
  if (!failed.empty()) return failed_locked(failed, true);
  int fd = open_append(path_, false);
  if (fd < 0) return failed_locked(errno_text(errno), false);
  ::close(fd_);
  fd_ = fd;
  bytes_ = kept.size();
  // What was lost is older than the newest output the file now holds.
  gap_ = false;
  failing_ = false;
}

uint64_t HistoryJournal::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

bool HistoryJournal::stopped() const {
  std::lock_guard lk(mu_);
  return fd_ < 0;
}

void HistoryJournal::failed_locked(const std::string& error, bool lost) {
  // failing_ silences repeats until an append or a replacement succeeds, so a full disk does not
  // log once per batch.
  if (!failing_) app::log_bare("[terminais] historico interrompido em " + path_.string() + ": " + error);
  failing_ = true;
  gap_ = gap_ || lost;
  // The next batch writes to the file the path names now. A path that names
  // no file any more (removed, replaced by a folder) ends the journal; any
  // other failure to open it (no descriptor free) keeps the old handle.
  int fd = open_append(path_, false);
  if (fd < 0) {
    struct stat st {};
    const bool gone = ::stat(path_.c_str(), &st) != 0 ? errno == ENOENT || errno == ENOTDIR : !S_ISREG(st.st_mode);
    if (gone && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  struct stat st {};
  // The path may name a different file by now, so the size is read again rather than carried over.
  if (::fstat(fd, &st) == 0) bytes_ = static_cast<uint64_t>(st.st_size);
}

bool HistoryJournal::mark_gap_locked() {
  if (!gap_) return true;
  const std::string line = history_gap_line();
  int err = 0;
  size_t written = 0;
  const bool ok = write_all(fd_, line, err, written);
  // Even a partly written line lengthens the file. On failure gap_ stays set, and the next append
  // tries the mark again before its own data.
  bytes_ += written;
  if (!ok) {
    failed_locked(errno_text(err), true);
    return false;
  }
  gap_ = false;
  return true;
}

void HistoryJournal::append(std::string_view data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0 || data.empty() || !mark_gap_locked()) return;
  int err = 0;
  size_t written = 0;
  const bool ok = write_all(fd_, data, err, written);
  bytes_ += written;
  if (!ok) return failed_locked(errno_text(err), true);
  // At 2,097,100 bytes, a batch of 100 gives 2,097,200, which is past 2,097,152 and starts the
  // rewrite; exactly 2,097,152 does not.
  if (bytes_ <= kHistoryLimit) {
    failing_ = false;
    return;
  }

  // A rewrite that fails loses nothing: the file stays longer until the next
  // batch tries again.
  auto tail = read_file_tail_limited(path_, kHistoryKeep);
  if (!tail) return failed_locked(error_text(tail.error()), false);
  replace_with(cut_at_first_line(std::move(tail->first)));
}

Result<std::pair<std::string, bool>> read_file_tail_limited(const std::filesystem::path& file, uint64_t limit) {
  using R = Result<std::pair<std::string, bool>>;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return R::fail_text(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return R::fail_text(errno_text(e));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // For a file of 3,000,000 bytes and a limit of 1,048,576, reading starts at 1,951,424. A file no
  // longer than the limit is read from 0.
  const uint64_t from = size >= limit ? size - limit : 0;
  std::string out;
  out.resize(static_cast<size_t>(std::min(size - from, limit)));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return R::fail_text(errno_text(e));
    }
    // The file shrank after fstat; the resize below drops the part that was never filled.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return std::make_pair(std::move(out), size > limit);
}

std::string cut_at_first_line(std::string tail) {
  auto lf = tail.find('\n');
  // The tail may begin in the middle of a line or an escape sequence: "ab\ncd" becomes "cd".
  // Without a line feed early enough it stays whole, so one very long line is not thrown away.
  if (lf != std::string::npos && lf < kLineSearch) tail.erase(0, lf + 1);
  return tail;
}

const std::string& terminal_reset_sequence() {
  // The literals are split after \x1b because a following 7 or 8 would be read as part of the hex
  // escape. Those two save and restore the cursor around the scroll region reset, which moves it
  // home. The final move down stops at the bottom row, so the line break opens a fresh line.
  static const std::string seq =
      "\x1b[?1049l"
      "\x1b"
      "7\x1b[r\x1b"
      "8"
      "\x1b[?25h"
      "\x1b[?1l\x1b>"
      "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1015l"
      "\x1b[?1004l"
      "\x1b[?2004l"
      "\x1b[>4;0m"
      "\x1b[?7h"
      "\x1b[0m"
      "\x1b[999B"
      "\r\n";
  return seq;
}

std::string history_reopen_banner() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  auto format = [&](const std::string& pattern) {
    char buf[128];
    // strftime returns 0 when the text does not fit the buffer, which gives an empty string here.
    size_t n = std::strftime(buf, sizeof buf, pattern.c_str(), &local);
    return std::string(buf, n);
  };
  std::string line = app::tr("native.terminal.reopenedAt", {{"date", format(app::tr("native.format.dayMonth"))},
                                                            {"time", format(app::tr("native.format.time"))}});
  return terminal_reset_sequence() + "\x1b[2m" + line + "\x1b[0m\r\n";
}

std::string history_gap_line() {
  // A batch cut short leaves its line open: the mark starts a line of its own.
  return "\r\n\x1b[0m\x1b[2m[" + app::tr("native.terminal.historyGap") + "]\x1b[0m\r\n";
}

}  // namespace velmor::terminal
