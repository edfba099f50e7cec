/*
 * Starts, greets, restarts and stops the sidecar process. ensure_running() spawns it with two
 * pipes, publishes the connection, starts its reader and completes the hello exchange; only then
 * does ready_connection() hand the connection out. When a ready sidecar is lost, the reader calls
 * schedule_restart(), whose thread retries with growing delays. start_lock makes the restart loop
 * and shutdown() take turns, connection_mu guards the current connection, and the generation
 * number tells an old connection from its successor. Connections are copied or swapped out so that
 * waits and kills happen without connection_mu.
 */
#include "tunnel/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "app/log.h"
#include "platform/process/child_env.h"
#include "platform/process/jobs.h"
#include "platform/process/spawn.h"
#include "tunnel/sidecar_reader.h"
#include "tunnel/tunnel_error.h"

namespace velmor::tunnel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void kill_child_and_job(const SidecarConnection& conn) {
  if (conn.child) {
    conn.child->kill();
    conn.child->wait();
  }
  if (conn.job) conn.job->terminate();
}

// A pipe pair that closes what is still held.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Hands one end to the caller, who must close it; the -1 left behind makes the destructor skip
  // it.
  int take(int i) {
    int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

}  // namespace

SidecarInput::~SidecarInput() {
  if (fd_ >= 0) ::close(fd_);
}

// True makes the caller the holder, who must call release(); after false it must not. A flag with
// a condition variable stands in for a plain lock so that waiting can end at the deadline.
bool SidecarInput::acquire(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [this] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void SidecarInput::release() {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  cv_.notify_one();
}

void SidecarInput::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::shared_ptr<TunnelSupervisor> TunnelSupervisor::create(TunnelConfig config, TunnelEventSink events,
                                                           std::shared_ptr<TunnelObserver> observer,
                                                           KeepAwakeSender keep_awake,
                                                           std::shared_ptr<TunnelClock> clock, TunnelTimings timings) {
  // Built through make_shared because shared_from_this() and weak_from_this(), used for the
  // restart thread and the readers, work only on an object owned by a shared_ptr.
  return std::make_shared<TunnelSupervisor>(Key{}, std::move(config), std::move(events), std::move(observer),
                                            std::move(keep_awake), std::move(clock), timings);
}

TunnelSupervisor::TunnelSupervisor(Key, TunnelConfig config, TunnelEventSink events,
                                   std::shared_ptr<TunnelObserver> observer, KeepAwakeSender keep_awake,
                                   std::shared_ptr<TunnelClock> clock, TunnelTimings timings)
    : config_(std::move(config)),
      timings_(timings),
      events_(std::move(events)),
      observer_(std::move(observer)),
      keep_awake_(std::move(keep_awake)),
      clock_(clock ? std::move(clock) : steady_tunnel_clock()) {}

TunnelSupervisor::~TunnelSupervisor() {
  std::vector<Worker> workers;
  {
    std::lock_guard lk(workers_mu_);
    // Taken out under the lock and joined without it, so a worker that needs workers_mu_ can still
    // finish.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    // The last owner may be one of our own threads (a reader holding the
    // supervisor for one frame, the restart thread): it cannot join itself.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
      continue;
    }
    w.thread.request_stop();
    if (w.thread.joinable()) w.thread.join();
  }
  // Weak pointers to this object have expired by now, so a reader reaps its child but leaves
  // `connection` in place; what is left is ended here.
  std::optional<SidecarConnection> conn;
  {
    std::lock_guard lk(connection_mu);
    conn.swap(connection);
  }
  if (conn) kill_child_and_job(*conn);
}

void TunnelSupervisor::start_thread(std::function<void(std::stop_token)> body) {
  if (fail_thread_start && fail_thread_start())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "não foi possível criar a thread");
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock and therefore destroyed after it: the joins run with workers_mu_
  // already released.
  std::vector<std::jthread> finished;
  std::lock_guard lk(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.push_back({std::jthread([body = std::move(body), done](std::stop_token st) {
                        try {
                          body(st);
                        } catch (...) {
                          // Nothing may leave a thread; the sidecar's own end is handled by its reader.
                        }
                        done->store(true);
                      }),
                      done});
  // `finished` joins here, threads that have already returned.
}

void TunnelSupervisor::keep_awake_note(KeepAwakeNote note) {
  if (!keep_awake_) return;
  try {
    keep_awake_(note);
  } catch (...) {
  }
}

void TunnelSupervisor::emit_event(const std::string& page_event, const nlohmann::ordered_json& payload) {
  if (!events_) return;
  try {
    events_(page_event, payload);
  } catch (...) {
  }
}

// Exceptions stop here: one that reached SidecarReader::run() would skip end_of_output(), leaving
// the connection in place with no reader.
void TunnelSupervisor::observe(const std::function<void(TunnelObserver&)>& fn) {
  if (!observer_) return;
  try {
    fn(*observer_);
  } catch (...) {
  }
}

void TunnelSupervisor::emit_state(const std::string& state) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["event"] = "tunnel.state";
  payload["data"] = nlohmann::ordered_json{{"state", state}};
  emit_event(tunnel_app_event_name("tunnel.state"), payload);
}

std::optional<SidecarConnection> TunnelSupervisor::ready_connection() {
  std::lock_guard lk(connection_mu);
  // The copy shares the child, input and ready flag, so they outlive a replacement of `connection`
  // while the caller uses them.
  if (connection && connection->ready->load()) return *connection;
  return std::nullopt;
}

// A sliding window over start times. With, say, 3 starts allowed in 10 minutes and starts at
// minutes 0, 2 and 5, a try at minute 8 is refused with 120 seconds left; at minute 10 the first
// has aged out and the try passes. Refused tries are not recorded.
Status TunnelSupervisor::admit_start() {
  std::lock_guard lk(start_times_mu);
  auto now = clock_->now();
  while (!start_times.empty() && now - start_times.front() >= timings_.start_window) start_times.pop_front();
  if (start_times.size() >= timings_.start_limit) {
    auto left = timings_.start_window - (now - start_times.front());
    auto secs = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count());
    auto minutes =
        static_cast<unsigned>(std::chrono::duration_cast<std::chrono::minutes>(timings_.start_window).count());
    return errors::restart_limit(timings_.start_limit, minutes, secs);
  }
  start_times.push_back(now);
  return ok_status();
}

Result<fs::path> TunnelSupervisor::check_sidecar_path() const {
  const auto& p = config_.sidecar_path;
  if (!p.is_absolute()) return errors::start("o caminho do sidecar precisa ser absoluto");
  std::error_code ec;
  auto canon = fs::canonical(p, ec);
  if (ec) return errors::start("sidecar do túnel não encontrado: " + ec.message());
  if (!fs::is_regular_file(canon, ec)) return errors::start("o sidecar do túnel não é um arquivo");
  return canon;
}

void push_tor_bin_arg(std::vector<std::string>& args, const std::optional<fs::path>& tor_path) {
  if (!tor_path) return;
  args.push_back("--tor-bin");
  args.push_back(tor_path->string());
}

bool is_reserved_method(std::string_view method) {
  return method == "hello" || method == "shutdown" || method == "edge.serve" || method == "edge.stop";
}

// One full start, from admission to a finished handshake; the restart loop calls it with
// start_lock held. Failures after the connection is published go through stop_child(), so no
// half-started sidecar stays current.
Status TunnelSupervisor::ensure_running() {
  if (stopping.load()) return errors::stopping();
  // Counted this early, so a start that fails on a missing file also uses up a place in the
  // window.
  if (auto admitted = admit_start(); !admitted) return admitted;

  std::error_code ec;
  bool created = fs::create_directories(config_.state_dir, ec);
  if (ec) return errors::state(ec.message());
  // The sidecar keeps its keys there: only the user may look in.
  if (created) fs::permissions(config_.state_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  emit_state("starting");

  auto program = check_sidecar_path();
  if (!program) {
    auto text = error_text(program.error());
    app::log_line("[tunnel] sidecar não encontrado em " + config_.sidecar_path.string() + ": " + text);
    return Status::fail(program.error());
  }

  Pipe in, out;
  // Close-on-exec keeps the pipe ends out of other children, where a stray copy would hide the end
  // of output.
  if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0)
    return errors::start(std::string("Não foi possível iniciar o núcleo do túnel: ") + std::strerror(errno));

  process::Launch launch;
  launch.program = program->string();
  launch.args = config_.prefix_args;
  launch.args.insert(launch.args.end(), {"serve-stdio", "--state-dir", config_.state_dir.string(), "--parent-pid",
                                         std::to_string(config_.parent_pid)});
  push_tor_bin_arg(launch.args, config_.tor_path);
  launch.env = process::child_environment();
  process::apply_child_env(launch);
  launch.stdin_fd = in.fds[0];
  launch.stdout_fd = out.fds[1];
  launch.stderr_fd = -1;  // its diagnostics are not read
  process::lead_job(launch);
  // Our copies of the child's ends are closed next, whether or not the spawn worked: holding the
  // output's write end would keep the reader from ever seeing the end.
  auto pid = process::spawn(launch);
  ::close(in.take(0));
  ::close(out.take(1));
  if (!pid) return errors::start("Não foi possível iniciar o núcleo do túnel: " + error_text(pid.error()));

  auto child = std::make_shared<SidecarChild>(*pid);
  auto job = process::attach_kill_on_close_job(*pid);
  if (!job) {
    child->kill();
    child->wait();
    return errors::start("Não foi possível isolar o núcleo do túnel: " + error_text(job.error()));
  }
  int input_fd = in.take(1);
  int output_fd = out.take(0);
  if (input_fd < 0) return errors::start("O sidecar não abriu a entrada stdio.");
  if (output_fd < 0) return errors::start("O sidecar não abriu a saída stdio.");
  // Writes are bounded by each request's time limit, so the input never blocks.
  ::fcntl(input_fd, F_SETFL, ::fcntl(input_fd, F_GETFL) | O_NONBLOCK);

  SidecarConnection conn;
  conn.ready = std::make_shared<std::atomic<bool>>(false);
  conn.stdin_pipe = std::make_shared<SidecarInput>(input_fd);
  conn.child = child;
  conn.job = std::move(job).value();
  conn.generation = next_generation.fetch_add(1);

  std::optional<SidecarConnection> replaced;
  {
    // Published before the reader starts, so that a reader whose output ends at once finds its own
    // generation here and can clear it.
    std::lock_guard lk(connection_mu);
    replaced.swap(connection);
    connection = conn;
  }
  replaced.reset();

  auto hello = std::make_shared<HelloChannel>();
  try {
    start_reader(output_fd, conn.child, conn.generation, hello);
  } catch (const std::exception& e) {
    stop_child(conn);
    return errors::internal(e.what());
  }

  // Two steps: the sidecar announces itself with a hello event, then must answer a hello request.
  // The reader closes the channel if the output ends, which cuts this wait short.
  auto frame = hello->wait_until(std::chrono::steady_clock::now() + timings_.hello_event_wait);
  if (!frame || !is_valid_hello(*frame)) {
    stop_child(conn);
    return errors::handshake_not_negotiated();
  }

  auto answer = send_request(conn, "hello", json{{"protocol", kProtocolVersion}}, timings_.hello_request_limit);
  if (!answer) {
    stop_child(conn);
    return Status::fail(answer.error());
  }
  const json& result = answer.value();
  auto protocol = result.is_object() && result.contains("protocol") ? json_unsigned(result["protocol"]) : std::nullopt;
  if (!protocol || *protocol != kProtocolVersion) {
    stop_child(conn);
    return errors::handshake_incompatible();
  }
  conn.ready->store(true);
  emit_state("running");
  return ok_status();
}

void TunnelSupervisor::stop_child(const SidecarConnection& conn) {
  kill_child_and_job(conn);
  std::optional<SidecarConnection> taken;
  {
    std::lock_guard lk(connection_mu);
    // The reader may have cleared it already, or a newer start replaced it; the generation check
    // then leaves `connection` alone.
    if (connection && connection->generation == conn.generation) taken.swap(connection);
  }
}

void TunnelSupervisor::schedule_restart() {
  bool expected = false;
  // Only one restart loop runs at a time; a second call returns here.
  if (!restarting.compare_exchange_strong(expected, true)) return;
  try {
    auto self = shared_from_this();
    start_thread([self](std::stop_token) { self->restart_loop(); });
  } catch (...) {
    // Without a thread no restart will come: leave the way open for the next one.
    restarting.store(false);
  }
}

void TunnelSupervisor::restart_loop() {
  for (unsigned attempt = 0; attempt < timings_.restart_attempts; ++attempt) {
    if (stopping.load()) break;
    // Doubles from 1 second: 1, 2, 4, 8 and so on up to the cap. Limiting the exponent to 30 keeps
    // the shift in range however many attempts are set.
    auto delay =
        std::min<std::chrono::seconds>(std::chrono::seconds(1LL << std::min(attempt, 30u)), timings_.restart_delay_cap);
    if (!clock_->sleep_for(delay, wake_mu_, wake_cv_, [this] { return stopping.load(); })) break;
    std::unique_lock lk(start_lock);
    if (stopping.load()) break;
    // A call may have started a working sidecar while this thread slept:
    // replacing it would drop every phone connected through it.
    if (ready_connection()) {
      restarting.store(false);
      return;
    }
    auto started = ensure_running();
    if (started) {
      restarting.store(false);
      return;
    }
    // The start limit ends the loop at once; other failures go on to the next delay.
    if (std::get<TunnelError>(started.error()).code == "tunnel_restart_limit") break;
  }
  restarting.store(false);
  if (!stopping.load()) emit_state("failed");
}

void TunnelSupervisor::shutdown() {
  if (stopping.exchange(true)) return;
  { std::lock_guard lk(wake_mu_); }
  // Passing through wake_mu_ first means a sleeper that checks under it has either seen `stopping`
  // or is already waiting, so the wake-up cannot fall between the two.
  wake_cv_.notify_all();
  std::lock_guard start_guard(start_lock);
  std::optional<SidecarConnection> current;
  {
    std::lock_guard lk(connection_mu);
    // Copied, not taken: the reader still finds it and can end it in the usual way, while
    // `stopping` holds back a restart.
    current = connection;
  }
  // The connection lock is not held across the request and the wait: the
  // reader of a sidecar that leaves at once must be able to finish its end.
  if (current) {
    (void)send_request(*current, "shutdown", json::object(), timings_.shutdown_request_limit);
    auto since = std::chrono::steady_clock::now();
    // Gives the sidecar time to leave by itself; Exited and Failed both end the wait, and running
    // past the limit leads to the kill below.
    while (std::chrono::steady_clock::now() - since < timings_.shutdown_exit_wait) {
      if (current->child->try_wait() != SidecarChild::Poll::Running) break;
      std::this_thread::sleep_for(timings_.shutdown_poll);
    }
    kill_child_and_job(*current);
    current.reset();
  }
  std::optional<SidecarConnection> taken;
  {
    std::lock_guard lk(connection_mu);
    taken.swap(connection);
  }
  taken.reset();
  keep_awake_note({KeepAwakeNote::Kind::ReleaseAll, {}});
  // No generation is given, so every waiting request fails, whichever sidecar it was sent to.
  fail_all_pending(errors::stopped());
  emit_state("stopped");
}

}  // namespace velmor::tunnel
