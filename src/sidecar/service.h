// The sidecar's service mode: the methods the desktop program calls over
// standard input, the events it writes, and the relay, tor and pairing they
// drive.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/result.h"
#include "sidecar/approval_desk.h"
#include "sidecar/device_store.h"
#include "sidecar/line_output.h"
#include "sidecar/pairing.h"
#include "sidecar/relay_server.h"
#include "sidecar/saved_ways.h"
#include "sidecar/tailnet.h"
#include "sidecar/tls_cert.h"
#include "sidecar/tor_service.h"

namespace velmor::sidecar {

struct ServiceOptions {
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> tor_bin;
  std::string version;
  PairingLimits pairing;
  MsClock clock = system_ms_clock();
  pid_t parent_pid = 0;  // the desktop program that runs this service, when known
};

// Where phones can reach this computer, with what each way needs.
nlohmann::json phone_needs(const std::string& kind);

class Service {
 public:
  static Result<std::unique_ptr<Service>> open(ServiceOptions options, LineOutput& out);
  ~Service();

  // The first line of the run.
  void send_hello();
  // Brings back the ways in that were on when a sidecar of the same program
  // run ended without "net.stop" (it crashed or was killed); announced in
  // "net.state". Nothing happens for another run of the program, whose
  // bridge is another.
  void resume();
  // Handles one request line; true when it was "shutdown" (answered already).
  bool handle_line(const std::string& line);
  // Stops serving: listeners, relays and tor.
  void stop();

  // One method with its arguments (tests call this directly).
  Result<nlohmann::json> call(const std::string& method, const nlohmann::json& args);

 private:
  Service(ServiceOptions options, LineOutput& out, std::unique_ptr<DeviceStore> store);
  Result<nlohmann::json> net_start(const nlohmann::json& args);
  Result<nlohmann::json> pair_answer(const nlohmann::json& args);
  nlohmann::json net_stop();
  nlohmann::json status();
  Result<nlohmann::json> pair_start(const nlohmann::json& args);
  Result<nlohmann::json> devices_rename(const nlohmann::json& args);
  Result<nlohmann::json> devices_revoke(const nlohmann::json& args);
  std::chrono::milliseconds pair_exchange(const nlohmann::json& body, const std::string& address,
                                          const RelayHooks::PairAnswer& answer);
  std::pair<unsigned, nlohmann::json> finish_pairing(const std::string& name, const std::string& same_phone,
                                                     const std::optional<std::string>& request_id);
  void announce_state();
  // Asks the tailnet client for its version ("none" without one) and whether
  // it runs and is logged in; `given` is a client named by the caller instead
  // of the one on PATH.
  void detect_tailnet(const std::optional<std::string>& given);
  std::string tailscale_version();
  nlohmann::json tailnet_info();
  // Publishes the tailnet way for the relay's listener on `port`; the way, or
  // the client's failure in words.
  struct Way;
  Result<Way> start_tailnet(const std::optional<std::string>& given, uint16_t remembered_port);
  // Removes the serve entry this service published (or a crashed one left),
  // exactly it; forgotten once removed.
  void remove_tailnet_entry();
  void write_status_file(const nlohmann::json& st);

  ServiceOptions options_;
  LineOutput& out_;
  std::unique_ptr<DeviceStore> store_;
  PairingGate gate_;
  std::unique_ptr<RelayServer> relay_;
  // Declared after the relay: its waiting requests are settled (and their
  // answers posted to the relay) before the relay goes.
  std::unique_ptr<ApprovalDesk> desk_;

  std::mutex ops_mu_;  // one change of the ways in at a time
  std::mutex mu_;      // the network state below
  bool running_ = false;
  struct Way {
    std::string kind;
    std::string host;  // as a phone names it
    uint16_t port = 0;
    bool tls = false;
    std::string notice;       // the remembered port was taken
    std::string problem;      // the tailnet way runs on plain HTTP
    uint16_t local_port = 0;  // the relay's own port where a proxy stands in front
  };
  std::vector<Way> ways_;
  std::optional<CertificateInfo> cert_;
  std::unique_ptr<TorService> tor_;
  std::optional<std::string> tor_problem_;
  std::string tailscale_ = "none";  // the tailnet client's version
  nlohmann::json tailnet_;          // what it said of this computer; null without a client
  bool require_approval_ = false;
  std::map<std::string, nlohmann::json> waiting_requests_;  // pairing requests not yet answered, as announced
  std::mutex saved_mu_;                                     // ways.json and its copy
  SavedWays saved_;
};

}  // namespace velmor::sidecar
