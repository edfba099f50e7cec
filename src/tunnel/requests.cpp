// Requests to the sidecar: one line written whole, then a wait for its reply.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "tunnel/supervisor.h"
#include "tunnel/tunnel_error.h"

namespace velmor::tunnel {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// A write into a pipe whose reader is gone raises SIGPIPE; here it must only
// fail the request. The signal is blocked on this thread for the write and a
// pending one taken back before it is unblocked.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (raised && !already_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  bool raised = false;

 private:
  sigset_t set_;
  sigset_t old_;
  bool already_pending_ = false;
};

struct WriteOutcome {
  enum class Kind { Written, Failed, TimedOut } kind = Kind::Written;
  size_t written = 0;
  std::string cause;
};

// Writes the whole line before `deadline` (the descriptor is non-blocking).
WriteOutcome write_line(int fd, const std::string& line, steady::time_point deadline) {
  WriteOutcome out;
  SigpipeGuard guard;
  while (out.written < line.size()) {
    ssize_t n = ::write(fd, line.data() + out.written, line.size() - out.written);
    if (n > 0) {
      out.written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      out.kind = WriteOutcome::Kind::Failed;
      out.cause = "a escrita não aceitou nenhum byte";
      return out;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EPIPE) guard.raised = true;
      out.kind = WriteOutcome::Kind::Failed;
      out.cause = std::strerror(errno);
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) {
      out.kind = WriteOutcome::Kind::TimedOut;
      return out;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) {
      out.kind = WriteOutcome::Kind::Failed;
      out.cause = std::strerror(errno);
      return out;
    }
  }
  return out;
}

}  // namespace

void ReplySlot::deliver(Result<json> reply) {
  {
    std::lock_guard lk(mu_);
    if (reply_) return;  // room for one reply only
    reply_ = std::move(reply);
  }
  cv_.notify_all();
}

std::optional<Result<json>> ReplySlot::wait_until(steady::time_point deadline) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [this] { return reply_.has_value(); })) return std::nullopt;
  return std::move(reply_);
}

Result<json> TunnelSupervisor::send_request(const SidecarConnection& conn, const std::string& method, json args,
                                            std::chrono::seconds limit) {
  SidecarInput& input = *conn.stdin_pipe;
  const uint64_t id = next_request_id.fetch_add(1);
  auto line = encode_request_line(id, method, args);
  if (!line) return Result<json>::fail(line.error());

  auto slot = std::make_shared<ReplySlot>(conn.generation);
  {
    std::lock_guard lk(pending_mu);
    pending[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lk(pending_mu);
    pending.erase(id);
  };

  // The write shares the request's time limit: a sidecar that stops reading
  // must not hold every caller behind the input lock.
  auto write_deadline = steady::now() + limit;
  WriteOutcome wrote;
  if (!input.acquire(write_deadline)) {
    wrote.kind = WriteOutcome::Kind::TimedOut;
  } else {
    wrote = write_line(input.fd(), *line, write_deadline);
    if (wrote.kind == WriteOutcome::Kind::TimedOut && wrote.written > 0) {
      // Half a line sits in the pipe: nothing that follows would parse.
      // Close our end and end that sidecar; its reader then fails the requests
      // waiting on it and restarts it as for any lost sidecar.
      input.close_fd();
      if (conn.child) conn.child->kill();
    }
    input.release();
  }
  if (wrote.kind == WriteOutcome::Kind::Failed) {
    forget();
    return errors::stdin_closed(wrote.cause);
  }
  if (wrote.kind == WriteOutcome::Kind::TimedOut) {
    forget();
    return errors::timeout();
  }

  auto reply = slot->wait_until(steady::now() + limit);
  if (!reply) {
    forget();
    return errors::timeout();
  }
  return std::move(*reply);
}

void TunnelSupervisor::fail_all_pending(const TunnelError& error, std::optional<uint64_t> generation) {
  std::map<uint64_t, std::shared_ptr<ReplySlot>> taken;
  {
    std::lock_guard lk(pending_mu);
    if (!generation) {
      taken.swap(pending);
    } else {
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second->generation() == *generation) {
          taken.insert(pending.extract(it++));
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& [id, slot] : taken) slot->deliver(Result<json>(error));
}

}  // namespace velmor::tunnel
