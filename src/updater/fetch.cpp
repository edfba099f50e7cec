#include "updater/fetch.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/text.h"
#include "platform/process/run_child.h"
#include "updater/manifest.h"

namespace velmor::updater {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> curl_args(const std::string& url, std::chrono::milliseconds timeout, uint64_t max_bytes) {
  auto secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  return {
      "-q",  // first: no ~/.curlrc
      "--silent", "--show-error", "--fail", "--location", "--max-redirs", "5",
      // Plain HTTP only for a loopback test endpoint; a redirect only to HTTPS.
      "--proto", is_loopback_http(url) ? "=http,https" : "=https", "--proto-redir", "=https",
      "--connect-timeout", std::to_string(std::min<int64_t>(secs, 15)), "--max-time", std::to_string(secs),
      "--max-filesize", std::to_string(max_bytes),
      "--url", url,
  };
}

// curl's own words for a failed run, or what stopped it.
std::string failure_text(const process::RunOutcome& o) {
  if (o.timed_out) return "the request timed out";
  std::string err(text::trim_white_space(o.err));
  if (auto nl = err.rfind('\n'); nl != std::string::npos) err = err.substr(nl + 1);
  if (err.empty()) err = o.signal ? "curl ended by signal " + std::to_string(o.signal) : "curl exited with status " + std::to_string(o.exit_code);
  return err;
}

bool ieq_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// Reads the response headers that curl writes to its standard output (one block
// per response, redirects included) and keeps the final answer's length.
class HeaderReader {
 public:
  void feed(std::string_view piece) {
    if (final_.load()) return;
    buf_.append(piece);
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        // The end of one response's headers: 1xx and 3xx are followed by another.
        if (status_ >= 200 && !(status_ >= 300 && status_ < 400)) {
          length_.store(block_length_);
          final_.store(true);
          return;
        }
        block_length_ = -1;
        continue;
      }
      if (ieq_prefix(line, "HTTP/")) {
        auto sp = line.find(' ');
        status_ = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
        block_length_ = -1;
      } else if (ieq_prefix(line, "content-length:")) {
        char* end = nullptr;
        long long v = std::strtoll(line.c_str() + 15, &end, 10);
        if (v >= 0) block_length_ = v;
      }
    }
    if (buf_.size() > 64 * 1024) buf_.clear();  // not headers any more
  }
  bool final() const { return final_.load(); }
  std::optional<uint64_t> length() const {
    int64_t v = length_.load();
    return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
  }

 private:
  std::string buf_;
  int status_ = 0;
  int64_t block_length_ = -1;
  std::atomic<int64_t> length_{-1};
  std::atomic<bool> final_{false};
};

uint64_t size_on_disk(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, std::chrono::milliseconds timeout, uint64_t max_bytes,
                               const std::atomic<bool>* cancel) {
  if (auto why = address_refusal(url)) return Result<std::string>::fail_text(*why);
  process::RunRequest req;
  req.program = "curl";
  req.args = curl_args(url, timeout, max_bytes);
  req.limits.timeout = timeout + 5s;  // curl keeps its own time; this is the backstop
  req.limits.stdout_cap = static_cast<size_t>(max_bytes) + 1;
  req.limits.stop_at_stdout_cap = true;
  req.cancel = cancel;
  auto run = process::run_child(req);
  if (!run) return Result<std::string>::fail_text("curl could not start: " + error_text(run.error()));
  if (run->stdout_capped || run->out.size() > max_bytes)
    return Result<std::string>::fail_text("the answer is larger than " + std::to_string(max_bytes) + " bytes");
  if (run->cancelled) return Result<std::string>::fail_text("the request was cancelled");
  if (!run->exited_ok()) return Result<std::string>::fail_text(failure_text(*run));
  return std::move(run->out);
}

Status download_file(const std::string& url, const std::filesystem::path& dest, uint64_t max_bytes,
                     std::chrono::milliseconds timeout, const DownloadEvents& events,
                     const std::atomic<bool>* cancel) {
  if (auto why = address_refusal(url)) return text_error(*why);
  HeaderReader headers;
  std::atomic<bool> stop{false};
  std::atomic<bool> too_large{false};
  uint64_t reported = 0;
  bool started = false;
  // Reports what reached the file since the last look (one thread at a time).
  auto report = [&](bool at_end) {
    uint64_t size = size_on_disk(dest);
    if (size > max_bytes) {
      too_large = true;
      stop = true;
      return;
    }
    if (!started && (headers.final() || size > 0 || at_end)) {
      started = true;
      if (events.started) events.started(headers.length());
    }
    if (started && size > reported) {
      if (events.progress) events.progress(size - reported);
      reported = size;
    }
  };

  process::RunRequest req;
  req.program = "curl";
  req.args = curl_args(url, timeout, max_bytes);
  // The body goes to the file; the headers come through standard output.
  req.args.insert(req.args.end() - 2, {"--dump-header", "-", "--output", dest.string()});
  req.limits.timeout = timeout + 5s;
  req.limits.stdout_cap = 0;
  req.limits.stop_at_stdout_cap = false;
  req.on_stdout = [&](std::string_view piece) { headers.feed(piece); };
  req.cancel = &stop;

  Result<process::RunOutcome> run = text_error("not run");
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::jthread watcher([&](std::stop_token st) {
      std::unique_lock lk(mu);
      while (!st.stop_requested()) {
        cv.wait_for(lk, st, 100ms, [] { return false; });
        if (st.stop_requested()) break;
        if (cancel && cancel->load()) stop = true;
        report(false);
      }
    });
    run = process::run_child(req);
    watcher.request_stop();
  }
  if (!run) return text_error("curl could not start: " + error_text(run.error()));
  if (!too_large && run->exited_ok()) report(true);
  if (too_large || size_on_disk(dest) > max_bytes || (run->exit_code == 63 && run->signal == 0))
    return text_error("the package is larger than the limit of " + std::to_string(max_bytes) + " bytes");
  if (run->cancelled) return text_error("the download was cancelled");
  if (!run->exited_ok()) return text_error("the download failed: " + failure_text(*run));
  if (events.finished) events.finished();
  return ok_status();
}

}  // namespace velmor::updater
