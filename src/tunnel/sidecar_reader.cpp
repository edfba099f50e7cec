/*
 * Reads one sidecar's output: next_line() cuts it into lines, decode_output_line() turns each into
 * a frame, and run() passes responses to the waiting caller's slot and events to the observer, the
 * keep-awake channel and the page. The first bad line, the end of output, a stop request or a
 * vanished supervisor leads to end_of_output(), which ends the child and clears the connection if
 * it is still this generation's. The supervisor is held weakly and locked for one frame at a time,
 * so a reader waiting for output does not keep it alive.
 */
#include "tunnel/sidecar_reader.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "platform/process/jobs.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel_error.h"

namespace velmor::tunnel {

namespace {

using json = nlohmann::json;

constexpr size_t kReadChunk = 8192;

// A member of the type the action needs, else none.
const json* member(const json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& data, const char* key) {
  const json* v = member(data, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

void HelloChannel::send(EventFrame frame) {
  {
    std::lock_guard lk(mu_);
    // Room for one frame: a second one, or one after close(), is dropped.
    if (closed_ || frame_) return;
    frame_ = std::move(frame);
  }
  cv_.notify_all();
}

void HelloChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<EventFrame> HelloChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // Closing wakes the waiter at once, so a sidecar that dies early does not cost the full wait. A
  // frame sent before the close is still handed out.
  cv_.wait_until(lk, deadline, [this] { return frame_.has_value() || closed_; });
  return std::move(frame_);
}

std::string tunnel_app_event_name(std::string_view name) {
  if (name.size() >= 5 && name.substr(0, 5) == "pair.") return "tunnel://pair";
  if (name.size() >= 8 && (name.substr(0, 8) == "devices." || name.substr(0, 8) == "session."))
    return "tunnel://devices";
  return "tunnel://state";
}

void TunnelSupervisor::result_hooks(const std::string& method, const json& result) {
  if (method == "net.start" || method == "net.status" || method == "net.refresh") {
    if (const json* desktop = member(result, "desktop")) {
      json copy = *desktop;
      observe([&](TunnelObserver& o) { o.desktop_info(copy); });
    }
  } else if (method == "devices.list") {
    observe([&](TunnelObserver& o) { o.replace_devices(result); });
  } else if (method == "devices.rename") {
    observe([&](TunnelObserver& o) { o.upsert_device(result); });
  }
}

void TunnelSupervisor::start_reader(int output_fd, std::shared_ptr<SidecarChild> child, uint64_t generation,
                                    std::shared_ptr<HelloChannel> hello) {
  // The reader gets a weak pointer because the supervisor's destructor joins this thread;
  // weak_from_this() needs an object owned by a shared_ptr, as create() makes it.
  auto reader =
      std::make_shared<SidecarReader>(weak_from_this(), output_fd, std::move(child), generation, std::move(hello));
  // Without a thread the reader is dropped here, closing the pipe; the start
  // then stops the child.
  start_thread([reader](std::stop_token st) { reader->run(st); });
}

SidecarReader::SidecarReader(std::weak_ptr<TunnelSupervisor> supervisor, int output_fd,
                             std::shared_ptr<SidecarChild> child, uint64_t generation,
                             std::shared_ptr<HelloChannel> hello)
    : supervisor_(std::move(supervisor)),
      fd_(output_fd),
      child_(std::move(child)),
      generation_(generation),
      hello_(std::move(hello)) {}

SidecarReader::~SidecarReader() {
  if (fd_ >= 0) ::close(fd_);
}

SidecarReader::Read SidecarReader::next_line(std::stop_token& stop, std::string& line) {
  // Marks the part already searched without a line feed, so each new chunk is searched once.
  size_t scanned = 0;
  for (;;) {
    auto lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      // The line with its line feed may take at most the limit.
      if (lf + 1 > kMaxOutputLineBytes) return Read::End;
      line.assign(buffer_, 0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Read::Line;
    }
    // With 262144 bytes and no line feed yet, the shortest possible line is 262145 bytes long and
    // over the limit.
    if (buffer_.size() >= kMaxOutputLineBytes) return Read::End;
    scanned = buffer_.size();
    if (stop.stop_requested()) return Read::End;
    pollfd p{fd_, POLLIN, 0};
    // The 250 ms timeout bounds how long a stop request goes unnoticed on a silent pipe.
    int r = ::poll(&p, 1, 250);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Read::End;
    }
    if (r == 0) continue;
    char chunk[kReadChunk];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Read::End;
    }
    if (n == 0) return Read::End;  // a last line without its line feed is not a line
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void SidecarReader::run(std::stop_token stop) {
  std::string line;
  while (next_line(stop, line) == Read::Line) {
    auto frame = decode_output_line(line);
    if (std::holds_alternative<InvalidLine>(frame)) break;
    auto sup = supervisor_.lock();
    if (!sup) break;
    if (auto* response = std::get_if<ResponseFrame>(&frame))
      deliver(*sup, *response);
    else
      handle_event(*sup, std::get<EventFrame>(frame));
  }
  end_of_output();
}

void SidecarReader::deliver(TunnelSupervisor& sup, ResponseFrame& frame) {
  // Taking the slot out under pending_mu settles who answers: fail_all_pending() removes slots
  // under the same lock, so a request is answered from one side only.
  std::lock_guard lk(sup.pending_mu);
  auto it = sup.pending.find(frame.id);
  if (it == sup.pending.end()) return;  // its caller gave up, or the id was never used
  auto slot = std::move(it->second);
  sup.pending.erase(it);
  if (frame.ok)
    slot->deliver(Result<json>(std::move(frame.result)));
  else
    slot->deliver(Result<json>(std::move(frame.error)));
}

void SidecarReader::handle_event(TunnelSupervisor& sup, EventFrame& frame) {
  if (frame.event == "hello") {
    // The first hello fills the channel and closes it; later ones find hello_ empty and are
    // ignored.
    if (hello_) {
      hello_->send(std::move(frame));
      hello_->close();
      hello_.reset();
    }
    return;  // never shown to the page
  }
  const std::string page_event = tunnel_app_event_name(frame.event);
  const json& data = frame.data;
  if (frame.event == "net.state") {
    if (const json* desktop = member(data, "desktop"))
      sup.observe([&](TunnelObserver& o) { o.desktop_info(*desktop); });
  } else if (frame.event == "pair.completed") {
    if (const json* device = member(data, "device")) sup.observe([&](TunnelObserver& o) { o.upsert_device(*device); });
  } else if (frame.event == "session.opened" || frame.event == "session.closed") {
    auto id = text_member(data, "deviceId");
    if (id && !id->empty())
      sup.keep_awake_note(
          {frame.event == "session.opened" ? KeepAwakeNote::Kind::Acquire : KeepAwakeNote::Kind::Release, *id});
  } else if (frame.event == "devices.changed") {
    if (auto id = text_member(data, "deviceId")) {
      const json* revoked = member(data, "revoked");
      bool is_revoked = revoked && revoked->is_boolean() && revoked->get<bool>();
      // A revocation outranks a name in the same event:
      // {"deviceId":"d1","revoked":true,"name":"x"} revokes d1 and renames nothing.
      if (is_revoked) {
        sup.observe([&](TunnelObserver& o) { o.revoke_device(*id); });
        if (!id->empty()) sup.keep_awake_note({KeepAwakeNote::Kind::Forget, *id});
      } else if (auto name = text_member(data, "name")) {
        sup.observe([&](TunnelObserver& o) { o.rename_device(*id, *name); });
      }
    }
  }
  try {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["event"] = frame.event;
    payload["data"] = nlohmann::ordered_json::parse(frame.data.dump());
    payload["ts"] = frame.ts;
    sup.emit_event(page_event, payload);
  } catch (...) {
  }
}

void SidecarReader::end_of_output() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (hello_) {
    hello_->close();
    hello_.reset();
  }
  auto sup = supervisor_.lock();
  bool was_running = false;
  if (sup) {
    std::lock_guard lk(sup->connection_mu);
    // Read before the child is ended. A sidecar that never finished its handshake is not ready, so
    // its loss is left to the start that launched it and schedules no restart here.
    was_running = sup->connection && sup->connection->generation == generation_ && sup->connection->ready->load();
  }
  // Killing before waiting matters: after an invalid line the sidecar may still be running, and
  // wait() would block.
  child_->kill();
  child_->wait();
  if (!sup) return;
  std::optional<SidecarConnection> taken;
  {
    std::lock_guard lk(sup->connection_mu);
    // If stop_child(), shutdown() or a newer start has taken this connection, the remaining steps
    // are not this reader's to do.
    if (!sup->connection || sup->connection->generation != generation_) return;
    taken.swap(sup->connection);
  }
  if (taken->job) taken->job->terminate();
  sup->keep_awake_note({KeepAwakeNote::Kind::ReleaseAll, {}});
  // Only requests of this generation fail; those sent to a successor keep waiting.
  sup->fail_all_pending(errors::disconnected(), generation_);
  if (was_running && !sup->stopping.load()) {
    sup->emit_state("restarting");
    sup->schedule_restart();
  }
}

}  // namespace velmor::tunnel
