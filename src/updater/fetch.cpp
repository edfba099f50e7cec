/*
 * Runs curl as a child process for every request and turns its outcome into a result or an error
 * text. Both entry points refuse an unsuitable address first and share curl_args. fetch_text
 * collects the output in memory, while download_file gets it in chunks, writes them through
 * BodyWriter and takes the length from a header file that curl writes alongside. In download_file
 * a single stop flag carries the size limit, write failures and outside cancellation to the child.
 * The checks after the run go from specific causes to curl's own message, so their order decides
 * which reason is reported.
 */
#include "updater/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/atomic_file.h"
#include "common/text.h"
#include "platform/process/run_child.h"
#include "updater/manifest.h"

namespace velmor::updater {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> curl_args(const std::string& url, std::chrono::milliseconds timeout, uint64_t max_bytes) {
  // The cast drops fractions: 1500 ms becomes 1 second, and 300 ms would become 0, which curl
  // takes as no time limit, hence the minimum of 1.
  auto secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  // The "--url" pair must stay last, because download_file inserts its extra options just before
  // the final two arguments.
  return {
      "-q",  // first: no ~/.curlrc
      "--silent",
      "--show-error",
      "--fail",
      "--location",
      "--max-redirs",
      "5",
      // Plain HTTP only for a loopback test endpoint; a redirect only to HTTPS.
      "--proto",
      is_loopback_http(url) ? "=http,https" : "=https",
      "--proto-redir",
      "=https",
      "--connect-timeout",
      std::to_string(std::min<int64_t>(secs, 15)),
      "--max-time",
      std::to_string(secs),
      "--max-filesize",
      std::to_string(max_bytes),
      "--url",
      url,
  };
}

// curl's own words for a failed run, or what stopped it.
std::string failure_text(const process::RunOutcome& o) {
  if (o.timed_out) return "the request timed out";
  std::string err(text::trim_white_space(o.err));
  // Keeps only the last line of curl's error output. The trim before it matters: a trailing
  // newline would otherwise leave an empty last line.
  if (auto nl = err.rfind('\n'); nl != std::string::npos) err = err.substr(nl + 1);
  if (err.empty())
    err = o.signal ? "curl ended by signal " + std::to_string(o.signal)
                   : "curl exited with status " + std::to_string(o.exit_code);
  return err;
}

// Header names are case-insensitive, and HTTP/2 answers carry them in lower case.
bool ieq_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The final answer's Content-Length from the headers curl wrote (one block per
// response, redirects included); none when it gave none.
std::optional<uint64_t> final_length(const std::string& headers) {
  std::optional<uint64_t> length;
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t nl = headers.find('\n', pos);
    std::string_view line(headers.data() + pos, (nl == std::string::npos ? headers.size() : nl) - pos);
    pos = nl == std::string::npos ? headers.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ieq_prefix(line, "HTTP/")) {
      // Without the reset, a redirect's length would pass for the package's: a 302 with length 154
      // followed by a 200 without one must give none.
      length.reset();  // a new response begins
    } else if (ieq_prefix(line, "content-length:")) {
      std::string value(text::trim_white_space(line.substr(15)));
      char* end_ptr = nullptr;
      unsigned long long v = std::strtoull(value.c_str(), &end_ptr, 10);
      // The length counts only when the whole value is a number, so "12abc" is ignored.
      if (!value.empty() && end_ptr && *end_ptr == '\0') length = v;
    }
  }
  return length;
}

// The body's file, written by us so that the limit holds to the byte.
class BodyWriter {
 public:
  // A failed open is only recorded, so the caller must check error() before the first write. An
  // existing file is emptied here, before curl has run.
  explicit BodyWriter(const std::filesystem::path& dest)
      : fd_(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ < 0) error_ = std::strerror(errno);
  }
  ~BodyWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  bool write(std::string_view chunk) {
    while (!chunk.empty()) {
      // write() may take only part of the chunk, so the loop continues with the rest.
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::strerror(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool finish() {
    // The result of close counts too, because some file systems report a failed write only then.
    // After a successful close fd_ becomes -1, which keeps the destructor from closing it again.
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      error_ = std::strerror(errno);
      fd_ = -1;
      return false;
    }
    fd_ = -1;
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string error_;
};

}  // namespace

Result<std::string> fetch_text(const std::string& url, std::chrono::milliseconds timeout, uint64_t max_bytes,
                               const std::atomic<bool>* cancel) {
  if (auto why = address_refusal(url)) return Result<std::string>::fail_text(*why);
  process::RunRequest req;
  req.program = "curl";
  req.args = curl_args(url, timeout, max_bytes);
  req.limits.timeout = timeout + 5s;  // curl keeps its own time; this is the backstop
  // Room for one byte too many: with a limit of 1000 the cap is 1001, so a body of exactly 1000
  // bytes stays below it and a longer one reaches it.
  req.limits.stdout_cap = static_cast<size_t>(max_bytes) + 1;
  req.limits.stop_at_stdout_cap = true;
  req.cancel = cancel;
  auto run = process::run_child(req);
  if (!run) return Result<std::string>::fail_text("curl could not start: " + error_text(run.error()));
  // Comes before the exit status, since a run stopped at the cap would otherwise be reported as a
  // curl failure.
  if (run->stdout_capped || run->out.size() > max_bytes)
    return Result<std::string>::fail_text("the answer is larger than " + std::to_string(max_bytes) + " bytes");
  if (run->cancelled) return Result<std::string>::fail_text("the request was cancelled");
  if (!run->exited_ok()) return Result<std::string>::fail_text(failure_text(*run));
  return std::move(run->out);
}

Status download_file(const std::string& url, const std::filesystem::path& dest, uint64_t max_bytes,
                     std::chrono::milliseconds timeout, const DownloadEvents& events, const std::atomic<bool>* cancel) {
  if (auto why = address_refusal(url)) return text_error(*why);
  BodyWriter body(dest);
  if (!body.error().empty()) return text_error("the package file could not be made: " + body.error());
  // curl flushes each header line to this file before the body that follows it.
  const std::filesystem::path header_file = dest.string() + ".headers";
  // Removes the header file on every return below. It holds a reference to the path, so it must be
  // declared after it.
  struct RemoveFile {
    const std::filesystem::path& p;
    ~RemoveFile() { ::unlink(p.c_str()); }
  } remove_headers{header_file};

  // Atomic because the watcher thread sets it as well. The plain variables below are touched only
  // by the output callback and by this function after the run.
  std::atomic<bool> stop{false};
  bool too_large = false, write_failed = false, started = false;
  uint64_t received = 0, reported = 0;
  auto last_report = std::chrono::steady_clock::now();
  // Called at the first chunk and again after success, so a download with an empty body still
  // reports its start.
  auto start_once = [&] {
    if (started) return;
    started = true;
    std::string headers;
    read_file(header_file, headers, 1 << 20);
    if (events.started) events.started(final_length(headers));
  };
  auto report = [&] {
    // Sends the difference, not the total: 5000 received with 3000 already reported gives 2000.
    // Nothing new means no call.
    if (received > reported && events.progress) events.progress(received - reported);
    reported = received;
    last_report = std::chrono::steady_clock::now();
  };

  process::RunRequest req;
  req.program = "curl";
  req.args = curl_args(url, timeout, max_bytes);
  // Unbuffered: each chunk reaches us as it arrives, not when curl's buffer fills.
  req.args.insert(req.args.end() - 2, {"--dump-header", header_file.string(), "--no-buffer"});
  req.limits.timeout = timeout + 5s;
  req.limits.stdout_cap = 0;
  // The size limit is enforced in on_stdout, so the cap must not end the run.
  req.limits.stop_at_stdout_cap = false;
  // Runs on the thread of run_child, one chunk after another.
  req.on_stdout = [&](std::string_view chunk) {
    // Chunks may still arrive between setting the flag and the end of curl, and they must not
    // reach the file.
    if (stop.load()) return;
    start_once();
    // Tested before writing, so the file never exceeds the limit: with 900 of 1000 bytes received,
    // a chunk of 200 is refused whole and the file stays at 900.
    if (received + chunk.size() > max_bytes) {
      too_large = true;
      stop = true;
      return;
    }
    if (!body.write(chunk)) {
      write_failed = true;
      stop = true;
      return;
    }
    received += chunk.size();
    // Progress at most ten times a second: a large package arrives in many pieces.
    if (std::chrono::steady_clock::now() - last_report >= 100ms) report();
  };
  // The run watches the local flag rather than the caller's, so that size and write failures end
  // it too.
  req.cancel = &stop;

  Result<process::RunOutcome> run = text_error("not run");
  {
    // Passes an outside cancel on to the run, also while no data flows.
    std::jthread watcher;
    // No thread is started without a cancel flag. At the end of this block the jthread is asked to
    // stop and joined, so it cannot outlive the variables it refers to.
    if (cancel)
      watcher = std::jthread([&](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        // Nothing notifies this variable: it looks at the flag every 50 ms, and the stop token
        // wakes it early once the run is over.
        while (!cv.wait_for(lk, st, 50ms, [&] { return cancel->load(); })) {
          if (st.stop_requested()) return;
        }
        stop = true;
      });
    run = process::run_child(req);
  }
  if (!run) return text_error("curl could not start: " + error_text(run.error()));
  // curl exits with 63 when --max-filesize refuses the transfer, so both ways of exceeding the
  // limit give the same message.
  if (too_large || (run->exit_code == 63 && run->signal == 0))
    return text_error("the package is larger than the limit of " + std::to_string(max_bytes) + " bytes");
  if (write_failed) return text_error("the package file could not be written: " + body.error());
  // A cancel that arrives just after the last byte still makes the download fail.
  if (cancel && cancel->load()) return text_error("the download was cancelled");
  if (!run->exited_ok()) return text_error("the download failed: " + failure_text(*run));
  // The flush precedes the closing events, so finished is not called for a body that failed to
  // reach the disk.
  if (!body.finish()) return text_error("the package file could not be written: " + body.error());
  start_once();
  // Delivers the bytes held back by the 100 ms spacing, so the progress calls add up to the full
  // size.
  report();
  if (events.finished) events.finished();
  return ok_status();
}

}  // namespace velmor::updater
