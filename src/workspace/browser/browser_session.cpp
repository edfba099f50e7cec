// browser_start, browser_status, browser_list, browser_stop and the waiter that
// reports a Chromium's end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/i18n.h"
#include "common/atomic_file.h"
#include "common/text.h"
#include "platform/process/child_env.h"
#include "platform/process/jobs.h"
#include "platform/process/spawn.h"
#include "workspace/browser/browser_manager.h"
#include "workspace/browser/chromium_discovery.h"
#include "workspace/browser/chromium_install.h"
#include "workspace/browser/owner_records.h"
#include "workspace/browser/session_rules.h"
#include "workspace/browser/stderr_reader.h"

namespace velmor::browser {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

uint32_t self_pid() { return static_cast<uint32_t>(::getpid()); }

bool is_folder(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as one; a path that cannot be
  // examined does not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim_text(const std::string& s) { return std::string(text::trim_white_space(s)); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// What the waiter owns.
struct Waiter {
  // Owned here alone, since a child can be reaped once; the waiter is the one that collects its
  // exit after a successful start.
  std::unique_ptr<ChromiumChild> child;
  std::shared_ptr<app::AppHandle> app;
  fs::path sessions_dir;
  std::string session_id;
  std::string cwd;
  fs::path global_panel;
  // Shared with the session's map entry, so the job outlives the entry when a stop removes it
  // before the exit is reported.
  std::shared_ptr<BrowserJob> job;
  std::shared_ptr<StderrTail> tail;
  uint32_t pid = 0;
};

// Waits for the child in poll periods (a pidfd when the system has one).
std::optional<ChildExit> wait_for_child(std::stop_token& stop, ChromiumChild& child, bool& stopped) {
  // A kernel without pidfd_open gives -1, and the loop then falls back to asking the child at
  // intervals.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  std::optional<ChildExit> exit;
  for (;;) {
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // The 200 ms limit is what lets the loop notice a stop request while Chromium keeps running.
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) {
        ::close(pidfd);
        // A failed poll switches to the fallback for the remaining passes, and -1 also keeps the
        // descriptor from being closed twice.
        pidfd = -1;
      }
      if (r > 0) {
        // A readable pidfd means the process has ended, so this wait collects the status without
        // blocking.
        exit = child.wait();
        break;
      }
    } else {
      if ((exit = child.try_wait())) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return exit;
}

void browser_exit_watch(std::stop_token stop, Waiter& w) {
  bool stopped = false;
  auto exit = wait_for_child(stop, *w.child, stopped);
  if (stopped) return;  // the program is closing; the child's owner kills and reaps it
  const std::string tail_text = w.tail->text();
  remove_quietly(browser_profile_dir(w.sessions_dir, w.session_id) / "owner.json");
  release_port_folder(fs::path(w.cwd) / kPanelFolderName, w.session_id, self_pid());
  release_port_folder(w.global_panel, w.session_id, self_pid());
  nlohmann::ordered_json payload;
  payload["sessionId"] = w.session_id;
  payload["pid"] = w.pid;
  // The job's terminated flag goes in with the raw exit, so the reported code can take a requested
  // stop into account. It is null when no exit status was obtained.
  payload["code"] =
      exit ? nlohmann::ordered_json(browser_exit_code(*exit, w.job->terminated())) : nlohmann::ordered_json(nullptr);
  payload["signal"] = nullptr;
  payload["stderrTail"] = tail_text;
  if (w.app) w.app->emit_ordered("browser://exit", payload);
}

// The part of a start that runs with the id's start gate held.
Result<BrowserSession> start_locked(BrowserManager& m, const StartRequest& req) {
  // A session that is still alive is returned as it stands; the size, origin and start URL of the
  // new request are not applied to it.
  if (auto live = prune_dead_browser_session(m, req.sessionId)) return *live;

  sweep_stale_browser_sessions(SweepFolders{m.sessions_dir(), m.home_dir()});

  const auto configured = m.chromium_path();
  fs::path executable;
  // Installation is the fallback when discovery finds nothing, and it gets the same copy of the
  // configured path, so a change made meanwhile does not mix two settings in one start.
  if (auto found = find_playwright_chromium(m.home_dir(), configured)) {
    executable = *found;
  } else {
    auto installed = install_chromium(m, configured);
    if (!installed.ok()) return Result<BrowserSession>::fail(installed.error());
    executable = *installed;
  }

  const fs::path profile = browser_profile_dir(m.sessions_dir(), req.sessionId);
  if (auto err = ensure_private_dir(profile); !err.empty())
    return text_error(app::tr("native.error.profileCreate", {{"error", err}}));
  // A leftover DevToolsActivePort would be read by the endpoint loop below as this Chromium's
  // port. The Singleton entries mark a profile as in use and could make the new process give way
  // to one that is gone.
  for (const char* stale : {"SingletonLock", "SingletonSocket", "SingletonCookie", "DevToolsActivePort"})
    remove_quietly(profile / stale);

  const fs::path panel = fs::path(req.cwd) / kPanelFolderName;
  const fs::path downloads = panel / "downloads";
  (void)ensure_private_dir(downloads);

  // Small sizes are raised and missing ones get a default: a width of 100 becomes 320, no width
  // becomes 1200. The height follows with 240 and 800.
  const uint32_t width = req.width ? std::max<uint32_t>(*req.width, 320) : 1200;
  const uint32_t height = req.height ? std::max<uint32_t>(*req.height, 240) : 800;

  int pipefd[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. A stray copy of the
  // write end would hold the pipe open and the reader would not see its end when Chromium exits;
  // the parent's own copy is closed after the spawn for the same reason.
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return text_error(app::tr("native.error.chromiumStart", {{"error", std::strerror(errno)}}));
  process::Launch launch;
  launch.program = executable.string();
  launch.args = chromium_launch_args(executable, profile, req.origin, width, height, req.startUrl.value_or(""));
  launch.env = process::child_environment({{"HOME", m.home_dir().string()}});
  launch.stderr_fd = pipefd[1];
  // The kill with a negative pid further down addresses a process group, which works only if
  // Chromium leads its own.
  process::lead_job(launch);
  auto spawned = process::spawn(launch);
  ::close(pipefd[1]);
  if (!spawned.ok()) {
    ::close(pipefd[0]);
    return text_error(app::tr("native.error.chromiumStart", {{"error", error_text(spawned.error())}}));
  }
  // From here on a process exists, so the failure paths before the waiter takes over wait for the
  // child, or it would remain a zombie.
  auto child = std::make_unique<ChromiumChild>(*spawned);
  const auto pid = static_cast<uint32_t>(*spawned);

  auto attached = process::attach_kill_on_close_job(*spawned);
  std::shared_ptr<BrowserJob> job;
  bool exited_early = false;
  if (attached.ok()) {
    job = std::make_shared<BrowserJob>(*attached);
  } else if (child->has_exited()) {
    // Chromium died before it could be put in a job: an early exit, reported
    // with its standard error once the reader has drained it. Whatever it left
    // in its process group goes now (its unreaped id cannot have been reused).
    ::kill(-*spawned, SIGKILL);
    // A job with nothing behind it keeps the pointer non-null, since the failure path below
    // dereferences it.
    job = std::make_shared<BrowserJob>(nullptr);
    exited_early = true;
  } else {
    ::close(pipefd[0]);
    ::kill(*spawned, SIGKILL);
    (void)child->wait();
    return text_error(app::tr("native.error.chromiumIsolate", {{"error", error_text(attached.error())}}));
  }

  // The tail and the channel are shared pointers captured by value, because the reader thread can
  // run on after this function returns.
  auto tail = std::make_shared<StderrTail>();
  auto channel = std::make_shared<EndpointChannel>();
  const int read_fd = pipefd[0];
  if (auto err = m.threads.start("browser-stderr-" + req.sessionId, [read_fd, tail, channel](std::stop_token stop) {
        read_chromium_stderr(read_fd, *tail, *channel, &stop);
      })) {
    ::close(read_fd);
    // The order matters: Chromium is still running here, and waiting before ending the job could
    // block for as long as it lives.
    terminate_browser_job(*job);
    (void)child->wait();
    return text_error(*err);
  }

  std::optional<DevToolsEndpoint> endpoint;
  // The clock starts after the spawn, so time spent installing Chromium does not count against the
  // 20 s limit.
  const auto started = steady_clock::now();
  // The loop below is skipped in this case, so the endpoint stays empty and the start ends in the
  // error path.
  if (exited_early) {
    // Whatever it announced, it is gone: fail with what it said.
    channel->wait_reader_end(kEndpointLimit);
  }
  bool stderr_ended = false;
  // Two sources can supply the endpoint: the announcement on standard error and the port file. A
  // pass takes about 200 ms when nothing arrives, so roughly 100 passes fit in the limit.
  while (!exited_early) {
    DevToolsEndpoint received;
    if (!stderr_ended) {
      auto outcome = channel->receive(kEndpointPoll, received);
      if (outcome == EndpointChannel::Wait::Received) {
        endpoint = received;
        break;
      }
      stderr_ended = outcome == EndpointChannel::Wait::ReaderEnded;
    } else {
      // A Chromium whose standard error went elsewhere (a wrapper that closes
      // it) still writes its port file: keep looking for it until the limit.
      std::this_thread::sleep_for(kEndpointPoll);
    }
    // The child is checked before the port file, so a file left by a Chromium that has already
    // exited is not taken for a live endpoint.
    if (child->try_wait()) break;
    if ((endpoint = read_devtools_active_port(profile))) break;
    if (steady_clock::now() - started > kEndpointLimit) break;
  }
  channel->close_receiver();
  // An early exit and a timeout both end here with the same message, and the captured standard
  // error tells them apart. Ending the job comes first because after a timeout Chromium is still
  // running.
  if (!endpoint) {
    terminate_browser_job(*job);
    (void)child->wait();
    return text_error(app::tr("native.error.chromiumTimeout", {{"detail", trim_text(tail->text())}}));
  }

  Owner owner;
  // Both of these are this program's pid; Chromium's own goes into chromiumPid. Releasing a port
  // folder later passes this same pid and session id.
  owner.appPid = self_pid();
  owner.pid = self_pid();
  owner.chromiumPid = pid;
  owner.port = endpoint->port;
  owner.sessionId = req.sessionId;
  owner.cwd = req.cwd;
  (void)write_owner_file(profile / "owner.json", owner);

  BrowserSession session;
  session.sessionId = req.sessionId;
  session.port = endpoint->port;
  session.wsUrl = endpoint->wsUrl;
  session.pid = pid;
  session.profileDir = profile.string();
  session.binary = executable.string();
  // Failing to get the project's port folder does not fail the start. If another session holds it,
  // the result names that session and portFile stays empty; with any other outcome both stay
  // unset.
  auto project_claim = claim_port_folder(panel, owner);
  if (std::holds_alternative<Claimed>(project_claim)) {
    session.portOwner = "self";
    session.portFile = (panel / "port").string();
  } else if (auto* held = std::get_if<HeldByOther>(&project_claim)) {
    session.portOwnerSession = held->holder.sessionId;
  }
  session.downloadsDir = downloads.string();
  session.globalPort = std::holds_alternative<Claimed>(claim_port_folder(m.global_panel_dir(), owner));

  {
    // The entry goes in before the waiter starts, so a Chromium that dies at once is already
    // registered when its exit is reported.
    std::lock_guard lk(m.sessions_mu);
    m.sessions[req.sessionId] = BrowserSessionEntry{session, req.cwd, tail, job};
  }

  // The thread body is stored in a std::function, which must be copyable. The waiter holds a
  // unique_ptr, so it is captured through a shared pointer.
  auto waiter = std::make_shared<Waiter>();
  // Ownership of the child moves here, and the rest of this function must not use it.
  waiter->child = std::move(child);
  waiter->app = m.app();
  waiter->sessions_dir = m.sessions_dir();
  waiter->session_id = req.sessionId;
  waiter->cwd = req.cwd;
  waiter->global_panel = m.global_panel_dir();
  waiter->job = job;
  waiter->tail = tail;
  waiter->pid = pid;
  if (auto err = m.threads.start("browser-wait-" + req.sessionId,
                                 [waiter](std::stop_token stop) { browser_exit_watch(stop, *waiter); })) {
    // The entry stays registered with Chromium running; browser_stop ends it.
    return text_error(*err);
  }
  return session;
}

}  // namespace

Result<BrowserSession> browser_start(BrowserManager& m, const StartRequest& req) {
  // The arguments are checked before the gate is taken, so a refused request creates no gate and
  // never waits behind another start. The id comes first because folder names are built from it.
  if (!valid_session_id(req.sessionId)) return text_error(app::tr("native.error.sessionIdInvalid"));
  if (!allowed_page_origin(req.origin)) return text_error(app::tr("native.error.originRefused"));
  // The empty test must precede front(), which is undefined on an empty string. Relative paths are
  // refused, as they would depend on the program's own working folder.
  if (req.cwd.empty() || req.cwd.front() != '/' || !is_folder(req.cwd))
    return text_error(app::tr("native.error.folderNotFoundPath", {{"path", req.cwd}}));
  if (req.startUrl && !acceptable_start_url(*req.startUrl))
    return text_error(app::tr("native.error.argumentInvalid", {{"name", "startUrl"}}));

  // A second start of an id that is starting waits for the first and then
  // returns its session: two Chromiums on one profile would leave one unstoppable.
  auto gate = m.start_gate(req.sessionId);
  // A placeholder, because the result must outlive the locked block; it is overwritten inside.
  Result<BrowserSession> result = text_error("");
  {
    // The block ends before the gate is dropped: the mutex has to be unlocked before its last
    // reference can go away.
    std::lock_guard started(*gate);
    result = start_locked(m, req);
  }
  m.drop_start_gate(req.sessionId, gate);
  return result;
}

// Liveness is asked outside the session lock (it reads /proc); an entry is
// dropped only if it still holds the Chromium found dead.
std::optional<BrowserSession> prune_dead_browser_session(BrowserManager& m, const std::string& id) {
  uint32_t pid = 0;
  {
    std::lock_guard lk(m.sessions_mu);
    auto it = m.sessions.find(id);
    if (it == m.sessions.end()) return std::nullopt;
    // The pid is remembered so that the second lookup can tell whether the entry still describes
    // the same Chromium.
    pid = it->second.session.pid;
  }
  const bool alive = process_alive(pid);
  BrowserSessionEntry dropped;  // released after the lock
  std::lock_guard lk(m.sessions_mu);
  auto it = m.sessions.find(id);
  if (it == m.sessions.end()) return std::nullopt;
  // If pid 100 was found dead but a new start has since registered pid 200 under this id, the
  // entry is kept and the session with pid 200 is returned.
  if (alive || it->second.session.pid != pid) return it->second.session;
  dropped = std::move(it->second);
  m.sessions.erase(it);
  return std::nullopt;
}

std::optional<BrowserSession> browser_status(BrowserManager& m, const std::string& id) {
  // Asking for the status also cleans up: a session whose Chromium is dead is removed from the map
  // by this call.
  return prune_dead_browser_session(m, id);
}

std::vector<BrowserSession> browser_list(BrowserManager& m) {
  // Ids and pids are copied first, so the liveness checks run without holding up other users of
  // the map.
  std::vector<std::pair<std::string, uint32_t>> registered;
  {
    std::lock_guard lk(m.sessions_mu);
    for (const auto& [id, entry] : m.sessions) registered.emplace_back(id, entry.session.pid);
  }
  std::vector<std::pair<std::string, uint32_t>> dead;
  for (const auto& [id, pid] : registered)
    if (!process_alive(pid)) dead.emplace_back(id, pid);
  std::vector<BrowserSession> out;
  // Declared outside the locked block, so the removed entries are destroyed after the lock is
  // released.
  std::vector<BrowserSessionEntry> dropped;
  {
    std::lock_guard lk(m.sessions_mu);
    for (const auto& [id, pid] : dead) {
      auto it = m.sessions.find(id);
      // The same pid test as in the single-session prune: an entry replaced since the copy was
      // made stays.
      if (it != m.sessions.end() && it->second.session.pid == pid) {
        dropped.push_back(std::move(it->second));
        m.sessions.erase(it);
      }
    }
    // This reads the map again and not the earlier copy, so sessions started in between are
    // included.
    for (const auto& [id, entry] : m.sessions) out.push_back(entry.session);
  }
  std::sort(out.begin(), out.end(),
            [](const BrowserSession& a, const BrowserSession& b) { return a.sessionId < b.sessionId; });
  return out;
}

void browser_stop_session(BrowserManager& m, const std::string& id, bool purge) {
  std::optional<BrowserSessionEntry> entry;
  {
    std::lock_guard lk(m.sessions_mu);
    if (auto it = m.sessions.find(id); it != m.sessions.end()) {
      // Taking the entry out under the lock means that of two stops for one id, one gets it and
      // the other finds nothing to end.
      entry = std::move(it->second);
      m.sessions.erase(it);
    }
  }
  if (entry) {
    // The waiter still owns the child, so this only ends the processes; collecting the exit and
    // sending the event happen on the waiter's thread.
    if (process_alive(entry->session.pid) && entry->job) terminate_browser_job(*entry->job);
    release_port_folder(fs::path(entry->cwd) / kPanelFolderName, id, self_pid());
    release_port_folder(m.global_panel_dir(), id, self_pid());
    entry.reset();
  }
  // Paths are made from the id only when it cannot leave the sessions folder.
  if (!valid_session_id(id)) return;
  // This also runs when no entry was found, so a stop can clear what a session no longer in the
  // map left behind.
  remove_quietly(browser_profile_dir(m.sessions_dir(), id) / "owner.json");
  // Without purge the profile stays on disk, and a later start with the same id uses it again.
  if (purge) {
    std::error_code ec;
    fs::remove_all(m.sessions_dir() / id, ec);
  }
}

void stop_all_browsers(BrowserManager& m) {
  // The ids are copied because browser_stop_session locks the same mutex and erases from the map;
  // calling it from inside the loop over the map would deadlock.
  std::vector<std::string> ids;
  {
    std::lock_guard lk(m.sessions_mu);
    for (const auto& [id, entry] : m.sessions) ids.push_back(id);
  }
  for (const auto& id : ids) browser_stop_session(m, id, false);
  // Waiters of the stopped browsers report their exit; then every session
  // thread is stopped and joined.
  m.threads.stop_all(std::chrono::seconds(2));
}

}  // namespace velmor::browser
