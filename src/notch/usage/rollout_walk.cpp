/*
 * Picks one rollout file by walking year, month and day folders from the highest names down, then
 * reads the rate limits from the end of that file. The two steps are separate calls:
 * newest_rollout_file gives the path that rollout_rate_limits takes. Both bound their work, by
 * folder count and by bytes from the starting offset, and report file errors as an empty result.
 */
#include "notch/usage/rollout_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "common/paths.h"
#include "common/text.h"

namespace velmor::usage {

namespace fs = std::filesystem;

namespace {

constexpr off_t kRolloutTail = 262'144;

// The last 256 KiB of the file, or nothing when it cannot be read. Codex may be
// appending to it meanwhile; only what is there at the read counts.
std::optional<std::string> read_tail(const fs::path& p) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the regular-file test
  // below then turns such a file away.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t start = st.st_size > kRolloutTail ? st.st_size - kRolloutTail : 0;
    if (::lseek(fd, start, SEEK_SET) == start) {
      std::string data;
      char buf[65536];
      bool failed = false;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
          // An interrupted read is retried. Any other error discards what was read so far, so a
          // partial tail is never returned.
          if (errno == EINTR) continue;
          failed = true;
          break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      if (!failed) out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<nlohmann::json> rollout_rate_limits(const fs::path& file) {
  auto tail = read_tail(file);
  if (!tail) return std::nullopt;
  // The tail can start in the middle of a line and even of a multi-byte character, so the bytes
  // are made valid UTF-8 before the search.
  const std::string text = text::lossy_utf8(*tail);
  std::string_view line;
  bool found = false;
  size_t end = text.size();
  for (;;) {
    // Walks the lines backwards, with `end` just past the current one. For "a\nb" the first pass
    // sees "b" and sets end to 1, the second sees "a" and stops. The test for 0 matters when the
    // text begins with a newline: end - 1 would wrap and search the whole text again.
    size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    size_t from = start == std::string::npos ? 0 : start + 1;
    std::string_view cur(text.data() + from, end - from);
    if (!cur.empty() && cur.back() == '\r') cur.remove_suffix(1);
    if (cur.find("\"rate_limits\"") != std::string_view::npos) {
      line = cur;
      found = true;
      break;
    }
    if (start == std::string::npos) break;
    end = start;
  }
  if (!found) return std::nullopt;
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (auto payload = doc.find("payload"); payload != doc.end() && payload->is_object()) {
    if (auto limits = payload->find("rate_limits"); limits != payload->end()) return *limits;
  }
  if (auto limits = doc.find("rate_limits"); limits != doc.end()) return *limits;
  return std::nullopt;
}

std::vector<fs::path> list_session_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    // symlink_status looks at the entry itself, so a link to a folder is skipped and cannot lead
    // the walk elsewhere.
    if (sec || !fs::is_directory(st)) continue;
    out.push_back(it->path());
  }
  sort_paths(out);
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<fs::path> newest_rollout_file(const fs::path& sessions) {
  constexpr size_t kMaxDays = 3;
  std::vector<fs::path> days;
  auto years = list_session_files(sessions);
  // The day limit spans months and years: if the newest month has one day folder, the month before
  // it supplies up to two more.
  for (size_t y = 0; y < years.size() && y < 2 && days.size() < kMaxDays; ++y) {
    auto months = list_session_files(years[y]);
    for (size_t m = 0; m < months.size() && m < 2 && days.size() < kMaxDays; ++m) {
      for (auto& d : list_session_files(months[m])) {
        if (days.size() >= kMaxDays) break;
        days.push_back(std::move(d));
      }
    }
  }
  std::optional<fs::path> best;
  struct timespec best_time {};
  for (const auto& day : days) {
    std::error_code ec;
    fs::directory_iterator it(day, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (!text::valid_utf8(name)) continue;
      auto dot = name.rfind('.');
      // The dot must not come first, so a file named just ".jsonl" has no extension and is passed
      // over.
      if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "jsonl") != 0) continue;
      struct stat st {};
      // The entry's own time, as the listing reports it (a link is not followed).
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      const auto& t = st.st_mtim;
      // Nanoseconds decide within the same second, and the strict comparison keeps the earlier
      // find on a tie.
      if (!best || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec)) {
        best = it->path();
        best_time = t;
      }
    }
  }
  return best;
}

}  // namespace velmor::usage
