// A stand-in for the tunnel sidecar in tests. It speaks the JSON-line protocol
// on its standard input and output; its behaviour comes from its environment:
//
//   FAKE_SIDECAR_MODE   normal (default), late_hello, no_hello, wrong_protocol,
//                       hello_no_tailscale, reply_protocol_2, ignore_shutdown
//   FAKE_SIDECAR_DELAY_MS      the delay of late_hello (default 6000)
//   FAKE_SIDECAR_CRASH_AFTER   exit(3) after reading this many requests
//   FAKE_SIDECAR_AFTER_HELLO   once "hello" is answered: empty_line, long_line,
//                              or a JSON array of event objects to write
//   FAKE_SIDECAR_DEVICES       the "devices" array that "devices.list" answers
//   FAKE_SIDECAR_LOG           a file that receives one line per received request,
//                              after a first line {"argv": [...], "pid": N}
//   FAKE_DOCTOR_OUTPUT         what "doctor" prints (default a small object)
//   FAKE_DOCTOR_EXIT           the exit status of "doctor"
//   FAKE_DOCTOR_SLEEP_MS       how long "doctor" sleeps first
//
// Methods besides those the supervisor relies on: "echo" (answers its args),
// "fail" (answers {code,message,retryable} from its args), "sleep" ({"ms"}),
// "never" (no answer), "raw" (writes args.lines verbatim, then answers {}),
// "long_line" (writes a line of args.bytes bytes, its line feed included),
// "stop_reading" (answers, then never reads its input again), "exit".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

void write_all(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) std::_Exit(4);
    off += static_cast<size_t>(n);
  }
}

void send(const json& v) { write_all(v.dump() + "\n"); }

void log_line(const std::string& line) {
  auto path = env_or("FAKE_SIDECAR_LOG", "");
  if (path.empty()) return;
  std::ofstream f(path, std::ios::app);
  f << line << "\n";
}

std::string ts() { return "2026-01-01T00:00:00Z"; }

void reply_ok(const json& id, const json& result) { send({{"id", id}, {"ok", true}, {"result", result}}); }

void after_hello() {
  auto what = env_or("FAKE_SIDECAR_AFTER_HELLO", "");
  if (what.empty()) return;
  if (what == "empty_line") {
    write_all("\n");
  } else if (what == "long_line") {
    write_all(std::string(300000, 'x') + "\n");
  } else {
    for (const auto& ev : json::parse(what)) send(ev);
  }
}

int doctor() {
  auto sleep_ms = std::stoi(env_or("FAKE_DOCTOR_SLEEP_MS", "0"));
  if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  write_all(env_or("FAKE_DOCTOR_OUTPUT", "{\"ok\":true,\"checks\":[]}"));
  return std::stoi(env_or("FAKE_DOCTOR_EXIT", "0"));
}

}  // namespace

int main(int argc, char** argv) {
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  log_line(json{{"argv", args}, {"pid", ::getpid()}}.dump());
  if (argc > 1 && std::string(argv[1]) == "doctor") return doctor();

  const auto mode = env_or("FAKE_SIDECAR_MODE", "normal");
  const int crash_after = std::stoi(env_or("FAKE_SIDECAR_CRASH_AFTER", "0"));

  if (mode == "late_hello")
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(env_or("FAKE_SIDECAR_DELAY_MS", "6000"))));
  if (mode != "no_hello") {
    json data = {{"protocol", mode == "wrong_protocol" ? 2 : 1}, {"version", "0.0.0-fake"}, {"pid", ::getpid()}};
    if (mode != "hello_no_tailscale") data["tailscale"] = "fake";
    send({{"event", "hello"}, {"data", data}, {"ts", ts()}});
  }

  std::string line;
  int seen = 0;
  while (std::getline(std::cin, line)) {
    log_line(line);
    ++seen;
    if (crash_after > 0 && seen >= crash_after) std::_Exit(3);
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded()) continue;
    const json id = req["id"];
    const std::string cmd = req["cmd"];
    const json a = req["args"];
    if (cmd == "hello") {
      reply_ok(id, {{"protocol", mode == "reply_protocol_2" ? 2 : 1}});
      after_hello();
    } else if (cmd == "shutdown") {
      if (mode == "ignore_shutdown") continue;
      reply_ok(id, json::object());
      return 0;
    } else if (cmd == "net.start" || cmd == "net.status" || cmd == "net.refresh") {
      reply_ok(id, {{"desktop", {{"id", "desk-1"}, {"name", "Desk"}}}, {"state", "running"}});
    } else if (cmd == "devices.list") {
      reply_ok(id, {{"devices", json::parse(env_or("FAKE_SIDECAR_DEVICES", "[]"))}});
    } else if (cmd == "devices.rename") {
      reply_ok(
          id, {{"id", a.value("deviceId", "")}, {"name", a.value("name", "")}, {"deviceKey", "k"}, {"revoked", false}});
    } else if (cmd == "echo") {
      reply_ok(id, a);
    } else if (cmd == "fail") {
      send({{"id", id}, {"ok", false}, {"error", a}});
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(a.value("ms", 0)));
      reply_ok(id, json::object());
    } else if (cmd == "never") {
    } else if (cmd == "raw") {
      for (const auto& l : a["lines"]) write_all(l.get<std::string>());
      reply_ok(id, json::object());
    } else if (cmd == "long_line") {
      write_all(std::string(a.value("bytes", 1) - 1, 'x') + "\n");
      reply_ok(id, json::object());
    } else if (cmd == "stop_reading") {
      reply_ok(id, json::object());
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (cmd == "exit") {
      std::_Exit(a.value("code", 0));
    } else {
      send(
          {{"id", id}, {"ok", false}, {"error", {{"code", "unknown_method"}, {"message", cmd}, {"retryable", false}}}});
    }
  }
  return 0;
}
