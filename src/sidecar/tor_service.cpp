/*
 * Runs tor as a child process that publishes an onion service forwarding to a loopback port. start
 * prepares the folders and configuration, spawns tor and hands the process and its job to a
 * TorService. It returns before the onion name is known; wait_hostname polls for the file that tor
 * writes. running and the destructor share reaped_, so the process is waited for only once.
 */
#include "sidecar/tor_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/atomic_file.h"
#include "common/text.h"
#include "platform/process/child_env.h"
#include "platform/process/jobs.h"
#include "platform/process/spawn.h"

namespace velmor::sidecar {

namespace fs = std::filesystem;

// Must stay in step with HiddenServiceDir in the torrc below, since tor itself creates "hostname"
// in that folder.
fs::path onion_hostname_file(const fs::path& state_dir) { return state_dir / "tor" / "onion" / "hostname"; }

std::optional<std::string> read_onion_hostname(const fs::path& state_dir) {
  std::string data;
  if (!read_file(onion_hostname_file(state_dir), data, 256)) return std::nullopt;
  std::string host(text::trim_white_space(data));
  // Seven is the shortest possible length: one character plus ".onion". A file whose name is not
  // complete yet fails this test, and wait_hostname tries again.
  if (host.size() < 7 || host.size() > 100 || host.substr(host.size() - 6) != ".onion") return std::nullopt;
  // Onion names use the base32 alphabet, a to z and 2 to 7; the dot is the only other character
  // accepted.
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7') || c == '.')) return std::nullopt;
  return host;
}

Result<std::unique_ptr<TorService>> TorService::start(const fs::path& tor_bin, const fs::path& state_dir,
                                                      uint16_t target_port) {
  std::error_code ec;
  if (tor_bin.empty() || !fs::is_regular_file(tor_bin, ec) || ::access(tor_bin.c_str(), X_OK) != 0)
    return TunnelError{"tor_missing", "O tor não está instalado (" + tor_bin.string() + ").", false};
  const fs::path dir = state_dir / "tor";
  for (const fs::path& d : {dir, dir / "data", dir / "onion"})
    if (auto err = ensure_private_dir(d); !err.empty())
      return TunnelError{"tor_state", "Não foi possível preparar a pasta do tor: " + err, false};
  // tor refuses folders that others can read.
  fs::permissions(dir / "data", fs::perms::owner_all, ec);
  fs::permissions(dir / "onion", fs::perms::owner_all, ec);
  // Port 80 of the onion name leads to target_port on the loopback, so a changed port needs a new
  // start. SOCKS and control ports are off, and tor exits by itself once the process named in the
  // last line is gone.
  const std::string torrc =
      "DataDirectory " + (dir / "data").string() + "\n" + "HiddenServiceDir " + (dir / "onion").string() + "\n" +
      "HiddenServicePort 80 127.0.0.1:" + std::to_string(target_port) + "\n" +
      "SocksPort 0\n"
      "ControlPort 0\n"
      "ClientOnly 1\n"
      "AvoidDiskWrites 1\n"
      "Log notice file " +
      (dir / "tor.log").string() + "\n" + "__OwningControllerProcess " + std::to_string(::getpid()) + "\n";
  if (auto err = write_file_atomic(dir / "torrc", torrc, 0600); !err.empty())
    return TunnelError{"tor_state", "Não foi possível gravar a configuração do tor: " + err, false};
  if (auto err = write_file_atomic(dir / "torrc-defaults", "", 0600); !err.empty())
    return TunnelError{"tor_state", "Não foi possível gravar a configuração do tor: " + err, false};

  process::Launch launch;
  launch.program = tor_bin.string();
  // Both configuration files are named explicitly, so tor does not read the system-wide ones.
  launch.args = {"--defaults-torrc", (dir / "torrc-defaults").string(), "-f", (dir / "torrc").string()};
  launch.env = process::child_environment();
  process::lead_job(launch);
  auto pid = process::spawn(launch);
  if (!pid) return TunnelError{"tor_start", "Não foi possível iniciar o tor: " + error_text(pid.error()), true};
  auto job = process::attach_kill_on_close_job(*pid);
  // No TorService owns the child yet, so it is killed and reaped here; otherwise it would go on
  // running unowned.
  if (!job) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return TunnelError{"tor_start", "Não foi possível isolar o tor: " + error_text(job.error()), true};
  }
  return std::unique_ptr<TorService>(new TorService(state_dir, *pid, *job));
}

TorService::~TorService() {
  if (job_) job_->terminate();
  // Once the child is reaped, the system may give its pid to another process, so it must not be
  // signalled again.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool TorService::running() const {
  int status = 0;
  // The child is reaped only here and in the destructor.
  if (reaped_) return false;
  // WNOHANG returns 0 while the child lives and its pid once it has ended. That second result also
  // reaps it, which reaped_ has to record.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return r == 0;
}

std::optional<std::string> TorService::wait_hostname(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The file is read before the deadline is checked, so even a zero limit gets one look. A name
    // kept from an earlier run returns at once and does not show that tor is up; running tells
    // that.
    if (auto host = read_onion_hostname(state_dir_)) return host;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace velmor::sidecar
