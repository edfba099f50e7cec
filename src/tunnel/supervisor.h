// The tunnel supervisor: at most one sidecar process for the whole program,
// started on demand, spoken to in JSON lines, restarted within limits when it
// dies, and shut down at exit so that no sidecar outlives the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tunnel/line_protocol.h"
#include "tunnel/sidecar_child.h"
#include "tunnel/tunnel_clock.h"
#include "tunnel/tunnel_links.h"

namespace velmor::process {
class KillOnCloseJob;
}
namespace velmor::platform {
class SecretStore;
}

namespace velmor::tunnel {

class HelloChannel;

// Fixed when setup builds the supervisor.
struct TunnelConfig {
  std::filesystem::path sidecar_path;
  std::vector<std::string> prefix_args;  // before the sub-command; setup gives none
  std::filesystem::path state_dir;
  std::filesystem::path static_dir;
  std::string proxy_secret;
  uint16_t bridge_port = 0;
  std::optional<std::filesystem::path> tor_path;
  uint32_t parent_pid = 0;
  std::filesystem::path api_key_file;  // state_dir / "headscale-api-key"
};

// Emits one page event (name, payload).
using TunnelEventSink = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// Limits and waits of the supervisor.
struct TunnelTimings {
  unsigned start_limit = 10;
  std::chrono::seconds start_window{600};
  std::chrono::seconds hello_event_wait{5};
  std::chrono::seconds hello_request_limit{5};
  std::chrono::seconds shutdown_request_limit{3};
  std::chrono::seconds shutdown_exit_wait{5};
  std::chrono::milliseconds shutdown_poll{50};
  unsigned restart_attempts = 10;
  std::chrono::seconds restart_delay_cap{30};
  std::chrono::seconds call_limit{30};
};

// The sidecar's standard input. One whole line is written at a time by the
// writer that holds it; waiting to become that writer has a deadline.
class SidecarInput {
 public:
  explicit SidecarInput(int fd) : fd_(fd) {}
  ~SidecarInput();
  SidecarInput(const SidecarInput&) = delete;
  SidecarInput& operator=(const SidecarInput&) = delete;

  // Becomes the writer before `deadline`; false when another kept it too long.
  bool acquire(std::chrono::steady_clock::time_point deadline);
  void release();
  // The descriptor (non-blocking, close-on-exec); only the writer uses it.
  int fd() const { return fd_; }
  // Closes it for good (the writer, after leaving half a line behind).
  void close_fd();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  int fd_;
};

// One started sidecar. Copies share its handles; the job (and with it the
// sidecar) ends when the last copy is released.
struct SidecarConnection {
  std::shared_ptr<std::atomic<bool>> ready;
  std::shared_ptr<SidecarInput> stdin_pipe;
  std::shared_ptr<SidecarChild> child;
  std::shared_ptr<process::KillOnCloseJob> job;
  uint64_t generation = 0;
};

// One waiting caller's reply: a value or an error, delivered at most once.
// It belongs to the connection whose sidecar got the request.
class ReplySlot {
 public:
  explicit ReplySlot(uint64_t generation) : generation_(generation) {}
  uint64_t generation() const { return generation_; }
  void deliver(Result<nlohmann::json> reply);
  // Waits until a reply arrives or the deadline passes; none on time-out.
  std::optional<Result<nlohmann::json>> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<nlohmann::json>> reply_;
  const uint64_t generation_;
};

class TunnelSupervisor : public std::enable_shared_from_this<TunnelSupervisor> {
  struct Key {
    explicit Key() = default;
  };

 public:
  static constexpr const char* kStateType = "TunnelSupervisor";

  static std::shared_ptr<TunnelSupervisor> create(TunnelConfig config, TunnelEventSink events,
                                                  std::shared_ptr<TunnelObserver> observer, KeepAwakeSender keep_awake,
                                                  std::shared_ptr<TunnelClock> clock = steady_tunnel_clock(),
                                                  TunnelTimings timings = {});
  ~TunnelSupervisor();
  TunnelSupervisor(const TunnelSupervisor&) = delete;
  TunnelSupervisor& operator=(const TunnelSupervisor&) = delete;

  const TunnelConfig& config() const { return config_; }
  const TunnelTimings& timings() const { return timings_; }

  // Starts a new sidecar and completes the hello exchange. The caller holds
  // start_lock; a start never looks at the current connection itself.
  Status ensure_running();
  // Starts the restart thread unless one exists.
  void schedule_restart();
  // Ends that connection's sidecar; clears the slot if it still holds it.
  void stop_child(const SidecarConnection& conn);
  // The orderly shutdown of the exit sequence (once; later calls do nothing).
  void shutdown();

  // Writes one request to that connection's sidecar and waits for its reply.
  Result<nlohmann::json> send_request(const SidecarConnection& conn, const std::string& method, nlohmann::json args,
                                      std::chrono::seconds limit);
  // Gives every waiting request `error`, or only those sent to the
  // connection `generation` (an ended sidecar fails no request of the next).
  void fail_all_pending(const TunnelError& error, std::optional<uint64_t> generation = std::nullopt);
  // Feeds the registry from a successful call's result.
  void result_hooks(const std::string& method, const nlohmann::json& result);
  // Emits {"event": "tunnel.state", "data": state} as "tunnel://state".
  void emit_state(const std::string& state);

  // The current connection when its handshake succeeded.
  std::optional<SidecarConnection> ready_connection();

  // The shared state of the supervisor (locks named as the design names them).
  std::atomic<uint64_t> next_request_id{1};
  std::atomic<uint64_t> next_generation{1};
  std::mutex connection_mu;
  std::optional<SidecarConnection> connection;
  std::mutex pending_mu;
  std::map<uint64_t, std::shared_ptr<ReplySlot>> pending;
  std::mutex start_times_mu;
  std::deque<TunnelClock::time_point> start_times;
  std::mutex start_lock;
  std::atomic<bool> stopping{false};
  std::atomic<bool> restarting{false};

  // Where tunnel_delete_api_key deletes the stored key (the desktop's store when unset).
  std::shared_ptr<platform::SecretStore> secret_store;

  // Tests: a hook that makes the next thread start fail.
  std::function<bool()> fail_thread_start;

  // Built through create() only.
  TunnelSupervisor(Key, TunnelConfig config, TunnelEventSink events, std::shared_ptr<TunnelObserver> observer,
                   KeepAwakeSender keep_awake, std::shared_ptr<TunnelClock> clock, TunnelTimings timings);

 private:
  friend class SidecarReader;

  // Starts the reader of one sidecar's standard output (it owns `output_fd`).
  void start_reader(int output_fd, std::shared_ptr<SidecarChild> child, uint64_t generation,
                    std::shared_ptr<HelloChannel> hello);

  Status admit_start();
  Result<std::filesystem::path> check_sidecar_path() const;
  void restart_loop();
  void keep_awake_note(KeepAwakeNote note);
  void emit_event(const std::string& page_event, const nlohmann::ordered_json& payload);
  void observe(const std::function<void(TunnelObserver&)>& fn);
  // Starts a thread the supervisor joins when it is destroyed.
  void start_thread(std::function<void(std::stop_token)> body);

  const TunnelConfig config_;
  const TunnelTimings timings_;
  TunnelEventSink events_;
  std::shared_ptr<TunnelObserver> observer_;
  KeepAwakeSender keep_awake_;
  std::shared_ptr<TunnelClock> clock_;

  // Wakes the restart thread's sleep when the supervisor stops.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;

  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu_;
  std::vector<Worker> workers_;
};

// The page event a sidecar event goes out under: "tunnel://pair",
// "tunnel://devices" or "tunnel://state".
std::string tunnel_app_event_name(std::string_view sidecar_event);

// "--tor-bin" and the path, when there is one.
void push_tor_bin_arg(std::vector<std::string>& args, const std::optional<std::filesystem::path>& tor_path);

// The reserved methods that only the supervisor itself sends.
bool is_reserved_method(std::string_view method);

}  // namespace velmor::tunnel
