// velmor-tunnel: lets paired phones reach the desktop program's terminals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include "common/atomic_file.h"
#include "sidecar/doctor.h"
#include "sidecar/line_output.h"
#include "sidecar/parent_watch.h"
#include "sidecar/service.h"

#ifndef VELMOR_TUNNEL_VERSION
// Used only when the build defines no version; the value goes into the doctor's report and the
// service's options.
#define VELMOR_TUNNEL_VERSION "0.0.0"
#endif

namespace {

namespace fs = std::filesystem;
using velmor::sidecar::LineOutput;

// Printed on standard output for --help and on standard error after a usage error. The figures in
// it are plain text: the 8 characters, 5 minutes, 5 wrong tries and 10 tries per 10 minutes repeat
// kCodeLength and the defaults of PairingLimits, and have to be changed together with them.
constexpr const char* kHelp = R"(velmor-tunnel - lets paired phones reach the Velmor desktop's terminals

Usage:
  velmor-tunnel serve-stdio --state-dir DIR --parent-pid PID [--tor-bin PATH]
  velmor-tunnel doctor --state-dir DIR [--tor-bin PATH]
  velmor-tunnel --help

serve-stdio
  Speaks JSON lines on standard input and output with the Velmor program that
  started it (standard output carries nothing else), and exits after
  "shutdown", at the end of its input, or as soon as PID is gone.
doctor
  Prints one JSON object: the state folder, tor, the addresses the running
  service listens on, and the LAN certificate.

How it works
  State: DIR (created 0700) holds devices.json (paired phones), net.json (what
  the service listens on, for the doctor), ways.json (the ways in that are on,
  their ports and the LAN address), tls/ (the LAN certificate) and tor/
  (tor's configuration, data and onion service). Files are 0600. ways.json
  also remembers the tailnet serve entry while it is published.
  Stable ways in: "net.start" without "port"/"lanPort" takes the ports of last
  time (a free one, with a "notice" on that way, when another program holds
  it). Started again by the same desktop program after a crash, the service
  brings back the ways that were on and says so in "net.state".
  Pairing: "pair.start" makes an 8-character code that lives 5 minutes, works
  once, and dies after 5 wrong tries; each network address gets 10 tries per
  10 minutes. The phone opens one of the listed addresses (the code rides in
  the address's "#pair=" fragment, which never reaches a server) and posts
  {"code", "name"} to /pair. It gets a device id and a random device key; only
  a hash of that key is stored. Pairing again under the same name (or with
  the earlier device's id and key in the body) replaces that device. With
  "requireApproval" in "net.start" the exchange waits, at most for the rest
  of the code's life, for "pair.answer" {requestId, approve} after the event
  "pair.request" {requestId, name, address, expiresAtMs}; "pair.refused"
  tells of a refusal or a time-out. The try that kills a code sends
  "pair.burnt". "desktopName" in "net.start" is the name phones see. A second random key per device is what the
  desktop's bridge checks ("deviceKey" in "devices.list"); the relay presents
  it for the phone, so it never travels to the phone.
  Relay: the phone's WebSocket on /pty carries its device id and key (headers
  x-velmor-device-id/x-velmor-device-key, or the query members deviceId and
  deviceKey). Only a matching key, compared in constant time, is relayed, to
  the bridge's /pty on the loopback, with the bridge secret and the device
  headers. Before that, only the phone page (the folder given as staticDir)
  and the pairing exchange are served, and only to requests whose Host is one
  this service answers to and whose Origin, when present, is that same place.
  "devices.revoke" forgets a device and closes its live connections.
  Tailnet: with the user's own Tailscale client (`tailscale` on PATH, or the
  absolute path in "tailscaleBin"), "hello", "net.status" and the doctor carry
  its version as "tailscale" ("none" without one); "net.status" also says in
  "tailnet" whether it runs and is logged in (asked at start and on
  "net.refresh").

Ways in ("net.start" options) and what a phone needs for each
  loopback (always on; "port" picks the port): http://127.0.0.1:PORT/, for
    this computer only (local use and tests).
  lan ("lan": true, optional "lanAddress" and "lanPort"): https:// on an
    address of this computer's local network, with a self-signed certificate
    made at the first start. The phone must be on the same network, and its
    browser will warn about the certificate: accept it only after comparing
    the SHA-256 fingerprint shown with the pairing code.
  tailnet ("tailnet": true, needs Tailscale running and logged in): the
    client's serve feature publishes the relay (still on the loopback) at
    https://<machine>.<tailnet>.ts.net/ with the certificate the client
    manages, or at http://<machine>.<tailnet>.ts.net/ where the tailnet has no
    HTTPS certificates (the way says so in "problem"). Only that one entry is
    published and removed again ("net.stop", "shutdown", or the next start
    after a crash); the user's other serve entries are left as they are. The
    phone needs Tailscale connected to the same tailnet.
  tor ("tor": true, needs tor, e.g. Debian's `tor`, given with --tor-bin): an
    onion service (http://<name>.onion/) reachable from any network without an
    account or an open port. The phone needs a tor browser (such as Tor
    Browser); ordinary browsers cannot open .onion addresses.
)";

// The parsed command line. A non-empty `error` means parsing stopped early and the other fields
// may be only partly filled. Which options a mode requires is checked by run_serve and run_doctor,
// not here.
struct Args {
  std::string mode;
  std::optional<fs::path> state_dir;
  std::optional<pid_t> parent_pid;
  std::optional<fs::path> tor_bin;
  std::string error;
};

// Takes the first argument as the mode without checking it, then reads the rest strictly in pairs
// of option and value. The first problem ends parsing, and an option given twice keeps its last
// value.
Args parse_args(int argc, char** argv) {
  Args a;
  if (argc < 2) {
    a.error = "missing mode";
    return a;
  }
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    // This comes before the option's name is looked at, so an unknown option in last place is
    // reported as lacking its value.
    if (i + 1 >= argc) {
      a.error = "missing value for " + opt;
      return a;
    }
    std::string value = argv[++i];
    if (opt == "--state-dir") {
      a.state_dir = fs::path(value);
    } else if (opt == "--tor-bin") {
      a.tor_bin = fs::path(value);
    } else if (opt == "--parent-pid") {
      char* end = nullptr;
      errno = 0;
      long v = std::strtol(value.c_str(), &end, 10);
      // Each test catches a different bad input: errno a number too large for long, *end trailing
      // characters as in "12x", and v <= 0 both negative numbers and an empty value, which strtol
      // turns into 0. The upper bound keeps the cast to pid_t from changing the number.
      if (errno || !end || *end || v <= 0 || v > 0x7fffffff) {
        a.error = "bad --parent-pid";
        return a;
      }
      a.parent_pid = static_cast<pid_t>(v);
    } else {
      a.error = "unknown option " + opt;
      return a;
    }
  }
  return a;
}

// Writes the report to the ordinary standard output, which only run_serve redirects. The status is
// 0 whenever a report was made, whatever it says; a caller has to read the JSON.
int run_doctor(const Args& a) {
  if (!a.state_dir) {
    std::fprintf(stderr, "doctor needs --state-dir\n");
    return 2;
  }
  auto report = velmor::sidecar::doctor_report(*a.state_dir, a.tor_bin, VELMOR_TUNNEL_VERSION);
  // With the `replace` handler, bytes that are not valid UTF-8, for example from a file name,
  // become replacement characters; the default handler would throw and no report would be printed.
  std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// Reads request lines from standard input until "shutdown" or its end. A line
// longer than the protocol allows is skipped whole.
void serve_lines(velmor::sidecar::Service& service) {
  // Holds the start of a line whose line feed has not arrived yet, carried over from one read to
  // the next.
  std::string buf;
  // True from the moment a line outgrows the limit until its line feed has been seen.
  bool skipping = false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The end of input and a read error both end the service. Bytes after the last line feed are
    // not a complete request and are dropped.
    if (n <= 0) return;
    size_t start = 0;
    // One read may hold several lines and parts of lines. For "ab\ncd", the line feed at i = 2
    // completes "ab", start moves to 3, and "cd" waits in buf for the next read.
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (chunk[i] != '\n') continue;
      // The length is checked before the append, because a line can also pass the limit within the
      // chunk that ends it.
      if (!skipping && buf.size() + (i - start) <= velmor::sidecar::kMaxLineBytes) {
        buf.append(chunk + start, i - start);
        // Accepts lines ended by CR LF as well; a line that is empty after this is ignored.
        if (!buf.empty() && buf.back() == '\r') buf.pop_back();
        if (!buf.empty() && service.handle_line(buf)) return;
      }
      buf.clear();
      // The line feed that ends an oversized line also ends the skipping, so the next line is
      // handled normally.
      skipping = false;
      start = i + 1;
    }
    if (!skipping) buf.append(chunk + start, static_cast<size_t>(n) - start);
    // Checked after each chunk, so buf holds at most the limit plus one chunk, 262144 + 65536
    // bytes, however long the sender's line is.
    if (buf.size() > velmor::sidecar::kMaxLineBytes) {
      buf.clear();
      skipping = true;
    }
  }
}

// Sets up in a fixed order: the output descriptor, the check of the parent, the service, the watch
// on the parent, the greeting, then the request loop. `out` is declared before the service because
// the service is given a reference to it and must not outlive it.
int run_serve(const Args& a) {
  if (!a.state_dir || !a.parent_pid) {
    std::fprintf(stderr, "serve-stdio needs --state-dir and --parent-pid\n");
    return 2;
  }
  // Nothing but protocol lines may reach standard output: keep the real one
  // for the lines and point descriptor 1 of any library at standard error.
  int lines_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // The copy is numbered 3 or higher, clear of the standard descriptors, and is closed on exec, so
  // programs started from here cannot write into the protocol.
  if (lines_fd < 0) return 1;
  ::dup2(2, 1);
  LineOutput out([lines_fd](const std::string& line) {
    size_t done = 0;
    // A pipe may take only part of a line, so the rest is written in further rounds. A reader that
    // has gone shows up here as an error, since main ignores SIGPIPE, and the false result reports
    // it.
    while (done < line.size()) {
      ssize_t w = ::write(lines_fd, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  });
  // A parent that is already gone is a normal end, not a failure; checking now avoids opening the
  // service for nobody.
  if (!velmor::sidecar::process_alive(*a.parent_pid)) return 0;
  velmor::sidecar::ServiceOptions options;
  options.state_dir = *a.state_dir;
  options.tor_bin = a.tor_bin;
  options.version = VELMOR_TUNNEL_VERSION;
  options.parent_pid = *a.parent_pid;
  auto service = velmor::sidecar::Service::open(options, out);
  if (!service) {
    std::fprintf(stderr, "velmor-tunnel: %s\n", velmor::error_text(service.error()).c_str());
    return 1;
  }
  // Parent gone: leave at once; tor and every relay go with this process.
  velmor::sidecar::ParentWatch watch(*a.parent_pid, [] { std::_Exit(0); });
  (*service)->send_hello();
  {
    // Bringing the ways back may wait for tor; requests are read meanwhile.
    std::jthread resumer([&service] { (*service)->resume(); });
    // Returns on "shutdown" or at the end of input. The closing brace then joins the resumer, so
    // resume() has finished before stop() runs.
    serve_lines(**service);
  }
  (*service)->stop();
  return 0;
}

}  // namespace

// Exit status 0 is a normal end, 1 a failure while running and 2 a wrong command line. Ignoring
// SIGPIPE and setting the umask come first, so that they hold for each file and thread made later.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  // Only a negative result is a failure; sodium_init returns 1 when the library was already set
  // up.
  if (sodium_init() < 0) return 1;
  // Answered before parse_args, which would take "--help" for the name of a mode.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  Args a = parse_args(argc, argv);
  if (!a.error.empty()) {
    std::fprintf(stderr, "velmor-tunnel: %s\n\n%s", a.error.c_str(), kHelp);
    return 2;
  }
  // An exception from either mode becomes a message and status 1; left uncaught, it would abort
  // the process.
  try {
    if (a.mode == "serve-stdio") return run_serve(a);
    if (a.mode == "doctor") return run_doctor(a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmor-tunnel: %s\n", e.what());
    return 1;
  }
  // Reached only with well-formed options, since a bad option is reported before the mode is
  // looked at.
  std::fprintf(stderr, "velmor-tunnel: unknown mode %s\n\n%s", a.mode.c_str(), kHelp);
  return 2;
}
