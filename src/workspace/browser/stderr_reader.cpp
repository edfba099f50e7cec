/*
 * Turns the browser's diagnostic stream into two things: a bounded text tail and at most one
 * endpoint handed to a waiting caller. The read loop gathers raw bytes, cuts them into lines, and
 * passes each valid line to the tail and, until one matches, to the announcement parser. Tail and
 * channel each guard their state with their own mutex, so reader and waiter can run on different
 * threads. The port-file functions build the same kind of endpoint without touching the channel.
 */
#include "workspace/browser/stderr_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/atomic_file.h"
#include "common/text.h"

namespace velmor::browser {

namespace {

using text::trim_white_space;
using text::valid_utf8;

// A decimal port in 0..65535, one leading "+" allowed.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Checked after the sign is gone: five digits give at most 99999, so the sum below cannot
  // overflow. Padded input such as "009222" is refused for its length.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

void StderrTail::append_line(std::string_view line) {
  std::lock_guard lk(mu_);
  text_.append(line);
  text_.push_back('\n');
  if (text_.size() <= kCap) return;
  // The cut moves past UTF-8 continuation bytes so the kept text starts on a whole character. If
  // it falls between the C3 and A9 of an "é", the A9 goes too and the tail ends one byte under the
  // cap.
  size_t cut = text_.size() - kCap;
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
  text_.erase(0, cut);
}

std::string StderrTail::text() const {
  std::lock_guard lk(mu_);
  return text_;
}

bool EndpointChannel::send(DevToolsEndpoint endpoint) {
  std::lock_guard lk(mu_);
  // The first endpoint wins; a second one is refused even after the first was received, because
  // receiving does not clear it.
  if (receiver_closed_ || endpoint_) return false;
  endpoint_ = std::move(endpoint);
  cv_.notify_all();
  return true;
}

void EndpointChannel::close_sender() {
  std::lock_guard lk(mu_);
  sender_closed_ = true;
  cv_.notify_all();
}

void EndpointChannel::close_receiver() {
  std::lock_guard lk(mu_);
  // No wake-up is needed, since neither wait condition looks at this flag.
  receiver_closed_ = true;
}

EndpointChannel::Wait EndpointChannel::receive(std::chrono::milliseconds limit, DevToolsEndpoint& out) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return endpoint_.has_value() || sender_closed_; });
  // Tested before the closed flag, so a reader that announced the endpoint and then ended still
  // counts as Received.
  if (endpoint_) {
    out = *endpoint_;
    return Wait::Received;
  }
  return sender_closed_ ? Wait::ReaderEnded : Wait::TimedOut;
}

bool EndpointChannel::wait_reader_end(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sender_closed_; });
}

std::optional<DevToolsEndpoint> parse_devtools_listening_line(std::string_view line) {
  constexpr std::string_view kPrefix = "DevTools listening on ";
  line = trim_white_space(line);
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view url = trim_white_space(line.substr(kPrefix.size()));
  if (url.size() < 5 || url.substr(0, 5) != "ws://") return std::nullopt;
  std::string_view authority = url.substr(5);
  authority = authority.substr(0, authority.find('/'));
  // The last colon is used, so "[::1]:9222" gives 9222. With no colon the whole authority is tried
  // as the port, and "localhost" yields none.
  size_t colon = authority.rfind(':');
  auto port = parse_port(colon == std::string_view::npos ? authority : authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return DevToolsEndpoint{*port, std::string(url)};
}

std::optional<DevToolsEndpoint> parse_devtools_active_port(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  auto next_line = [&text]() -> std::optional<std::string_view> {
    // A null view marks the end of the text, unlike an empty line: "9222" has no second line,
    // while "9222\n" has an empty one.
    if (text.data() == nullptr) return std::nullopt;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return line;
  };
  auto first = next_line();
  auto second = next_line();
  if (!first || !second) return std::nullopt;
  auto port = parse_port(trim_white_space(*first));
  std::string_view path = trim_white_space(*second);
  if (!port || path.empty() || path.front() != '/') return std::nullopt;
  return DevToolsEndpoint{*port, "ws://127.0.0.1:" + std::to_string(*port) + std::string(path)};
}

std::optional<DevToolsEndpoint> read_devtools_active_port(const std::filesystem::path& profile_dir) {
  std::string text;
  if (!read_file(profile_dir / "DevToolsActivePort", text, 64 * 1024)) return std::nullopt;
  return parse_devtools_active_port(text);
}

void read_chromium_stderr(int fd, StderrTail& tail, EndpointChannel& channel, const std::stop_token* stop) {
  bool found = false;
  std::string pending;
  char buf[8192];
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) return false;
    if (!found) {
      if (auto endpoint = parse_devtools_listening_line(line)) {
        // Set whether or not the channel accepts the endpoint, so later lines are no longer
        // parsed.
        found = true;
        channel.send(std::move(*endpoint));
      }
    }
    tail.append_line(line);
    return true;
  };
  bool go_on = true;
  while (go_on) {
    if (stop) {
      if (stop->stop_requested()) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      // A timeout or signal returns to the stop check. Other results go on to the read, which
      // reports data, end or error.
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only a true end of input delivers an unfinished last line; after a read error or a stop it
      // is dropped.
      if (n == 0 && !pending.empty()) take_line(pending);
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!take_line(std::string_view(pending).substr(start, nl - start))) {
        go_on = false;
        break;
      }
    }
    // Keeps just the unfinished line: after "a\nb\nc" the buffer holds "c" and the next read
    // continues it.
    pending.erase(0, start);
  }
  ::close(fd);
  // Comes last, so whoever sees the reader end finds the tail complete and the descriptor closed.
  channel.close_sender();
}

}  // namespace velmor::browser
