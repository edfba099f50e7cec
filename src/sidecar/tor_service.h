// The onion service: a tor of our own (Debian's `tor`, or the one given with
// --tor-bin) with a private configuration in the state folder, publishing one
// hidden service that forwards to a loopback listener of the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace velmor::process {
class KillOnCloseJob;
}

namespace velmor::sidecar {

// "<state>/tor/onion/hostname", where tor writes the service's address.
std::filesystem::path onion_hostname_file(const std::filesystem::path& state_dir);
// The onion address tor wrote ("abc...xyz.onion"), if any.
std::optional<std::string> read_onion_hostname(const std::filesystem::path& state_dir);

class TorService {
 public:
  // Writes the configuration and starts tor; it forwards port 80 of the
  // service to 127.0.0.1:`target_port` and exits with this process.
  static Result<std::unique_ptr<TorService>> start(const std::filesystem::path& tor_bin,
                                                   const std::filesystem::path& state_dir, uint16_t target_port);
  ~TorService();
  TorService(const TorService&) = delete;
  TorService& operator=(const TorService&) = delete;

  // Waits up to `limit` for tor to write the hostname.
  std::optional<std::string> wait_hostname(std::chrono::milliseconds limit) const;
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  TorService(std::filesystem::path state_dir, pid_t pid, std::shared_ptr<process::KillOnCloseJob> job)
      : state_dir_(std::move(state_dir)), pid_(pid), job_(std::move(job)) {}
  std::filesystem::path state_dir_;
  pid_t pid_;
  std::shared_ptr<process::KillOnCloseJob> job_;
  mutable bool reaped_ = false;
};

}  // namespace velmor::sidecar
