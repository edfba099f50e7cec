// The velmor-tunnel program itself, run as the desktop program runs it: its
// standard input and output as the line protocol, a parent process to watch,
// tor for real inside a network namespace of its own (no outside network).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/scoped_env.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kBin = std::string(VELMOR_BINARY_DIR) + "/src/host/velmor-tunnel";

// Gives the first of the two paths that may be executed, or an empty string when neither can; the
// onion test asserts on that before it starts anything.
std::string tor_path() {
  for (const char* p : {"/usr/bin/tor", "/usr/sbin/tor"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// In a fresh network namespace only a loopback exists, and it starts down.
bool isolate_network() {
  // Moves only the calling process, so it runs in the forked child and the test keeps its own
  // network. It fails where the process may not create a network namespace.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  // The present flags are read first and IFF_UP is added to them, so the others stay as they were.
  // Each step runs only if the one before it worked, and the socket is closed either way.
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return up;
}

// A stand-in for the desktop program: a process that only waits to be killed.
struct Parent {
  // Above 0 while there is a child to kill and wait for. A test that has done so itself sets it
  // back to -1.
  pid_t pid = -1;
  Parent() {
    pid = ::fork();
    if (pid == 0) {
      // The child must never return from the constructor, or it would run the rest of the test a
      // second time.
      for (;;) ::pause();
    }
  }
  ~Parent() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Runs the program in serve-stdio mode and holds the other ends of its standard input and output.
// send() writes a request; response() reads through frame() and line(), which share buf_, so bytes
// that arrive early wait there for the next call. An object destroyed before wait_exit() saw the
// end kills its process.
class Sidecar {
 public:
  Sidecar(const fs::path& state, pid_t parent, bool with_tor) {
    int in[2], out[2];
    // With O_CLOEXEC no program started later inherits these ends. A stray copy of a write end
    // would keep the reader from ever seeing the end of input. dup2 clears the flag on descriptors
    // 0 and 1, so the sidecar keeps those two.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {kBin,           "serve-stdio",  "--state-dir",
                                     state.string(), "--parent-pid", std::to_string(parent)};
    if (with_tor) {
      args.push_back("--tor-bin");
      args.push_back(tor_path());
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // 99 says that the namespace could not be set up and 127 that the program could not be run,
      // so wait_exit() can tell them apart.
      if (!isolate_network()) ::_exit(99);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kBin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Sidecar() {
    ::close(to_);
    ::close(from_);
    // Once waited for, the pid may belong to another process, so it must not be killed or waited
    // for again.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const json& request) {
    // dump() escapes line breaks inside strings, so the only one in the text is the one that ends
    // the request.
    std::string line = request.dump() + "\n";
    // The pipe is blocking: a request larger than it can hold, such as the one of 300000
    // characters, waits here while the program reads.
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next whole line, or none within the limit.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The limit covers the whole line, however many reads it takes.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read can bring several lines. With "A\nB\n" in buf_ this call returns "A\n" and the
      // next one returns "B\n" without touching the pipe.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      // The end of the output gives none, just as a timeout does; a line without its line break
      // stays in buf_.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The frame as the desktop program's reader takes it: exact keys, a
  // non-empty ts for events, a non-null result whenever ok is true.
  json frame() {
    auto l = line();
    EXPECT_TRUE(l);
    // A null value stands for a line that did not come, and response() hands it on to the test.
    if (!l) return json();
    // The limit is 256 KiB, with the line break counted in.
    EXPECT_LE(l->size(), 262144u);
    json f = json::parse(l->substr(0, l->size() - 1));
    if (f.contains("event")) {
      // The three keys are event, data and ts. An answer has three as well: id, ok, and either
      // result or error.
      EXPECT_EQ(f.size(), 3u) << f;
      EXPECT_TRUE(f["ts"].is_string() && !f["ts"].get<std::string>().empty()) << f;
    } else {
      EXPECT_EQ(f.size(), 3u) << f;
      if (f["ok"] == true) {
        EXPECT_FALSE(f["result"].is_null()) << f;
      } else {
        EXPECT_EQ(f["error"].size(), 3u) << f;
      }
    }
    return f;
  }
  // The response to `id`, skipping events (kept).
  json response(uint64_t id) {
    for (;;) {
      json f = frame();
      // Without this a program that went silent would keep the loop going for ever.
      if (f.is_null()) return f;
      if (f.contains("event")) {
        events.push_back(f);
        continue;
      }
      // The first answer to come must be the one asked for. An answer to an earlier request, or to
      // one that should have been skipped, fails here.
      EXPECT_EQ(f["id"], id);
      return f;
    }
  }
  // Gives the exit code, or 128 plus the signal number: a process ended by SIGKILL, signal 9,
  // gives 137. None means that it was still running when the limit passed.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    std::optional<int> code;
    velmor::support::eventually(
        [&] {
          // WNOHANG returns 0 while the process runs, so each poll comes back at once.
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return code.has_value();
        },
        limit);
    return code;
  }
  pid_t pid() const { return pid_; }
  std::vector<json> events;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
  std::string buf_;
};

// Runs the doctor command to its end and returns its report. It inherits the test's environment,
// so it finds the same fake tailnet client as the sidecar, but it runs in the test's own network
// and cannot reach the loopback ports of the service.
json run_doctor(const fs::path& state) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> args = {kBin, "doctor", "--state-dir", state.string(), "--tor-bin", tor_path()};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kBin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  // The loop ends when the doctor closes its output, so the wait that follows is short.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  // Output that is not JSON gives a discarded value and no exception; is_object() is then false.
  return json::parse(text, nullptr, false);
}

// The fake tailnet client on a PATH of its own, answering from one fixture and
// keeping its serve config and the log of its commands in a folder of the test.
const std::string kFixtures = std::string(VELMOR_FIXTURES) + "/tailscale/";
const std::string kFakeTailscale = std::string(VELMOR_SOURCE_DIR) + "/tests/fakes/tailscale";

json fixture(const std::string& name) { return json::parse(velmor::support::read_file(kFixtures + name)); }

// Has to exist before the Sidecar or the doctor is started, because a child takes its environment
// at the fork. env is declared after dir, so it is destroyed while the folder still exists.
struct FakeTailnet {
  velmor::support::TempDir dir{"velmor-tailnet"};
  velmor::fakes::ScopedEnv env;
  std::string fixture_name;
  // Without `on_path` PATH holds no tailscale at all.
  explicit FakeTailnet(const std::string& name, bool on_path = true) : fixture_name(name) {
    fs::create_directories(dir.path() / "bin");
    if (on_path) fs::create_symlink(kFakeTailscale, dir.path() / "bin" / "tailscale");
    // PATH is replaced, not extended, so a client installed on the machine cannot be found in
    // place of the fake one.
    env.set("PATH", (dir.path() / "bin").string());
    env.set("FAKE_TAILSCALE_FIXTURE", kFixtures + name);
    env.set("FAKE_TAILSCALE_STATE", (dir.path() / "serve.json").string());
    env.set("FAKE_TAILSCALE_LOG", (dir.path() / "log").string());
  }
  // The serve config as the client holds it now.
  json serve() const {
    std::string text = velmor::support::read_file(dir.path() / "serve.json");
    // Until a command has changed something there is no file, and the config is still the one in
    // the fixture.
    return text.empty() ? fixture(fixture_name)["serve"] : json::parse(text);
  }
  // The user's own serve config, from before the sidecar ran.
  json users() const { return fixture(fixture_name)["serve"]; }
  // Every command that changes the serve config, in order.
  std::vector<json> serve_changes() const {
    std::vector<json> out;
    std::istringstream log(velmor::support::read_file(dir.path() / "log"));
    for (std::string line; std::getline(log, line);) {
      json args = json::parse(line);
      // Each line of the log is one command as an array. ["serve","--bg",...] counts as a change;
      // ["serve","status"] only reads, and ["status"] is no serve command.
      if (!args.empty() && args[0] == "serve" && !(args.size() > 1 && args[1] == "status")) out.push_back(args);
    }
    return out;
  }
};

json net_start_args(const fs::path& page, json extra = json::object()) {
  json args = {{"staticDir", page.string()}, {"bridgeUrl", "http://127.0.0.1:9"}, {"proxySecret", "secret"}};
  // Keys in extra are added to the common ones and win over those of the same name.
  args.update(extra);
  return args;
}

// Returns the first way of that kind, or none. status must contain "listen", because a constant
// json does not allow a lookup of a missing key.
std::optional<json> way_of(const json& status, const std::string& kind) {
  for (const auto& way : status["listen"])
    if (way["kind"] == kind) return way;
  return std::nullopt;
}

TEST(SidecarProgram, GreetsFirstAnswersEveryRequestAndLeavesOnShutdown) {
  // With no client on PATH, hello has to report "none" as the version.
  FakeTailnet no_client("running.json", false);
  velmor::support::TempDir dir{"velmor-tunnel"};
  Parent parent;
  Sidecar sidecar(dir.path() / "state", parent.pid, false);
  json hello = sidecar.frame();
  ASSERT_EQ(hello["event"], "hello");
  EXPECT_EQ(hello["data"]["protocol"], 1);
  EXPECT_EQ(hello["data"]["tailscale"], "none");
  // exec keeps the pid of the forked child, so the program must report the very pid that fork gave
  // the test.
  EXPECT_EQ(hello["data"]["pid"], sidecar.pid());
  EXPECT_TRUE(hello["data"]["version"].is_string());

  sidecar.send({{"id", 1}, {"cmd", "hello"}, {"args", {{"protocol", 1}}}});
  EXPECT_EQ(sidecar.response(1)["result"]["protocol"], 1);
  sidecar.send({{"id", 2}, {"cmd", "devices.list"}, {"args", json::object()}});
  EXPECT_EQ(sidecar.response(2)["result"], (json{{"devices", json::array()}}));
  sidecar.send({{"id", 3}, {"cmd", "net.status"}, {"args", json::object()}});
  json st = sidecar.response(3);
  EXPECT_EQ(st["result"]["state"], "stopped");
  EXPECT_TRUE(st["result"]["desktop"]["id"].is_string());
  // The args are an array where the other requests send an object, and that alone gets the request
  // refused.
  sidecar.send({{"id", 4}, {"cmd", "devices.rename"}, {"args", json::array()}});
  EXPECT_EQ(sidecar.response(4)["error"]["code"], "request_invalid");
  // A line too long for the protocol is skipped whole; the next one is answered.
  std::string huge = R"({"id":5,"cmd":"x","args":{"p":")" + std::string(300000, 'a') + "\"}}";
  // The 300000 characters are more than the 262144 bytes that frame() accepts for a line. No
  // answer to id 5 may come, since response(6) fails on any other id.
  sidecar.send(json::parse(huge));
  sidecar.send({{"id", 6}, {"cmd", "net.status"}, {"args", json::object()}});
  EXPECT_EQ(sidecar.response(6)["ok"], true);
  sidecar.send({{"id", 7}, {"cmd", "shutdown"}, {"args", json::object()}});
  EXPECT_EQ(sidecar.response(7)["result"], json::object());
  EXPECT_EQ(sidecar.wait_exit(std::chrono::seconds(5)), 0);
}

TEST(SidecarProgram, LeavesByItselfWhenTheDesktopProgramIsKilled) {
  velmor::support::TempDir dir{"velmor-tunnel"};
  Parent parent;
  Sidecar sidecar(dir.path() / "state", parent.pid, false);
  // Waiting for hello makes sure that the program is up before its parent is killed.
  ASSERT_EQ(sidecar.frame()["event"], "hello");
  ::kill(parent.pid, SIGKILL);
  ::waitpid(parent.pid, nullptr, 0);
  // The process was waited for just above, since a killed child keeps its pid as a zombie until
  // then. With -1 the destructor has nothing left to do.
  parent.pid = -1;
  // The sidecar's input is still open, so it must leave because its parent is gone and not because
  // its requests ended. Code 0 shows an orderly end, not a signal.
  EXPECT_EQ(sidecar.wait_exit(std::chrono::seconds(1)), 0);
}

TEST(SidecarProgram, OnionServiceWritesItsNameAndTheDoctorReportsIt) {
  ASSERT_FALSE(tor_path().empty()) << "Debian's tor is not installed (scripts/packages/base.txt)";
  velmor::support::TempDir dir{"velmor-tunnel"};
  const fs::path state = dir.path() / "state";
  fs::create_directories(dir.path() / "page");
  Parent parent;
  {
    Sidecar sidecar(state, parent.pid, true);
    ASSERT_EQ(sidecar.frame()["event"], "hello");
    sidecar.send({{"id", 1},
                  {"cmd", "net.start"},
                  {"args",
                   {{"staticDir", (dir.path() / "page").string()},
                    {"bridgeUrl", "http://127.0.0.1:9"},
                    {"proxySecret", "secret"},
                    {"tor", true}}}});
    json started = sidecar.response(1);
    ASSERT_EQ(started["ok"], true) << started;
    std::optional<std::string> onion;
    for (auto& way : started["result"]["listen"])
      if (way["kind"] == "tor" && way.contains("host")) onion = way["host"];
    ASSERT_TRUE(onion) << started;
    EXPECT_TRUE(fs::exists(state / "tor" / "onion" / "hostname"));
    // response() kept the events that came before the answer, so the change of state was announced
    // before net.start was answered.
    ASSERT_FALSE(sidecar.events.empty());
    EXPECT_EQ(sidecar.events.back()["event"], "net.state");

    // Asked while the service runs, on the same state folder, so the name it reports can be
    // compared with the one the service gave.
    json report = run_doctor(state);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["tor"]["onionHostname"], *onion);
    EXPECT_EQ(report["tor"]["installed"], true);
    EXPECT_EQ(report["stateDir"]["private"], true);
    EXPECT_EQ(report["running"], true);
    bool listed = false;
    for (auto& way : report["listen"]) listed = listed || (way["kind"] == "tor" && way["host"] == *onion);
    EXPECT_TRUE(listed) << report;
    EXPECT_EQ(report["certificate"]["exists"], false);

    sidecar.send({{"id", 2}, {"cmd", "shutdown"}, {"args", json::object()}});
    EXPECT_EQ(sidecar.response(2)["ok"], true);
    EXPECT_EQ(sidecar.wait_exit(std::chrono::seconds(5)), 0);
  }
  // The same folder after the shutdown: what the service left behind must not pass for a running
  // one.
  EXPECT_EQ(run_doctor(state)["running"], false);
}

TEST(SidecarTailnet, PublishesOneEntryForTheRelayAndRemovesExactlyIt) {
  FakeTailnet tailnet("running.json");
  velmor::support::TempDir dir{"velmor-tunnel"};
  const fs::path state = dir.path() / "state";
  fs::create_directories(dir.path() / "page");
  Parent parent;
  Sidecar sidecar(state, parent.pid, false);
  json hello = sidecar.frame();
  ASSERT_EQ(hello["event"], "hello");
  EXPECT_EQ(hello["data"]["tailscale"], "1.76.1");
  sidecar.send({{"id", 1}, {"cmd", "hello"}, {"args", {{"protocol", 1}}}});
  EXPECT_EQ(sidecar.response(1)["result"]["tailscale"], "1.76.1");

  sidecar.send({{"id", 5}, {"cmd", "net.status"}, {"args", json::object()}});
  EXPECT_EQ(sidecar.response(5)["result"]["tailnet"],
            (json{{"backendState", "Running"}, {"name", "mesa.tail1234.ts.net"}, {"https", true}}));
  sidecar.send({{"id", 2}, {"cmd", "net.start"}, {"args", net_start_args(dir.path() / "page", {{"tailnet", true}})}});
  json started = sidecar.response(2);
  ASSERT_EQ(started["ok"], true) << started;
  auto way = way_of(started["result"], "tailnet");
  ASSERT_TRUE(way) << started;
  EXPECT_EQ((*way)["url"], "https://mesa.tail1234.ts.net/");
  EXPECT_EQ((*way)["tls"], true);
  const std::string target = "http://127.0.0.1:" + std::to_string((*way)["localPort"].get<unsigned>());
  // One serve command, for the relay's port; the user's own site is as it was.
  EXPECT_EQ(tailnet.serve_changes(), (std::vector<json>{{"serve", "--bg", "--https=443", target}}));
  json served = tailnet.serve();
  EXPECT_EQ(served["Web"]["mesa.tail1234.ts.net:443"], (json{{"Handlers", {{"/", {{"Proxy", target}}}}}}));
  // With the relay's two entries taken out, the rest must equal the config from before, which
  // shows that nothing of the user's was changed.
  served["Web"].erase("mesa.tail1234.ts.net:443");
  served["TCP"].erase("443");
  EXPECT_EQ(served, tailnet.users());

  // The doctor tells the version and the entry the service keeps published.
  json report = run_doctor(state);
  EXPECT_EQ(report["tailscale"], "1.76.1");
  EXPECT_EQ(report["tailnet"]["published"],
            (json{{"host", "mesa.tail1234.ts.net"}, {"port", 443}, {"https", true}, {"target", target}}));
  EXPECT_EQ(report["tailnet"]["backendState"], "Running");

  sidecar.send({{"id", 3}, {"cmd", "net.stop"}, {"args", json::object()}});
  EXPECT_EQ(sidecar.response(3)["result"]["state"], "stopped");
  // The list holds every change since the test began, so the first command appears again. The
  // second names the port and the path "/", and so takes away that one handler and not the whole
  // config.
  EXPECT_EQ(tailnet.serve_changes(), (std::vector<json>{{"serve", "--bg", "--https=443", target},
                                                        {"serve", "--https=443", "--set-path=/", "off"}}));
  EXPECT_EQ(tailnet.serve(), tailnet.users());
  // nullptr stands for a JSON null: the entry is gone from the report too.
  EXPECT_EQ(run_doctor(state)["tailnet"]["published"], nullptr);
  sidecar.send({{"id", 4}, {"cmd", "shutdown"}, {"args", json::object()}});
  EXPECT_EQ(sidecar.response(4)["ok"], true);
  EXPECT_EQ(sidecar.wait_exit(std::chrono::seconds(5)), 0);
  EXPECT_EQ(tailnet.serve_changes().size(), 2u);  // a stopped way has nothing left to remove
}

TEST(SidecarTailnet, ACrashAndRestartLeaveOneEntryAndANewRunRemovesIt) {
  FakeTailnet tailnet("running.json");
  velmor::support::TempDir dir{"velmor-tunnel"};
  const fs::path state = dir.path() / "state";
  fs::create_directories(dir.path() / "page");
  Parent parent;
  std::string target;
  {
    Sidecar first(state, parent.pid, false);
    ASSERT_EQ(first.frame()["event"], "hello");
    first.send({{"id", 1}, {"cmd", "net.start"}, {"args", net_start_args(dir.path() / "page", {{"tailnet", true}})}});
    json started = first.response(1);
    ASSERT_EQ(started["ok"], true) << started;
    // Kept outside the block, because the later sidecars are measured against the port the first
    // one had.
    target = "http://127.0.0.1:" + std::to_string((*way_of(started["result"], "tailnet"))["localPort"].get<unsigned>());
    ::kill(first.pid(), SIGKILL);  // a crash: no net.stop, no shutdown
    // Any end will do here; the kill gives 137. The wait makes sure that the first sidecar is gone
    // before the next one uses its folder.
    EXPECT_TRUE(first.wait_exit(std::chrono::seconds(5)));
  }
  // Compares the whole entry, so a second handler beside the relay's, or another port, makes it
  // false.
  auto ours_only_once = [&] {
    json web = tailnet.serve()["Web"];
    return web.contains("mesa.tail1234.ts.net:443") &&
           web["mesa.tail1234.ts.net:443"] == json{{"Handlers", {{"/", {{"Proxy", target}}}}}};
  };
  // The client holds the entry, not the sidecar, so it outlives the crash.
  EXPECT_TRUE(ours_only_once());
  {
    // Started again by the same program run: the crashed entry goes, the way comes back on the same port.
    Sidecar second(state, parent.pid, false);
    ASSERT_EQ(second.frame()["event"], "hello");
    std::optional<json> back;
    // Other events, or a net.state that does not list the way yet, may come first, so up to 20
    // frames are looked at. A missing line ends the search at once.
    for (int i = 0; i < 20 && !back; ++i) {
      json f = second.frame();
      if (f.is_null()) break;
      if (f["event"] == "net.state") back = way_of(f["data"], "tailnet");
    }
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["url"], "https://mesa.tail1234.ts.net/");
    EXPECT_TRUE(ours_only_once());
    // The crashed entry is taken off before the new one is published, and the third command
    // repeats the first, port included.
    EXPECT_EQ(tailnet.serve_changes(), (std::vector<json>{{"serve", "--bg", "--https=443", target},
                                                          {"serve", "--https=443", "--set-path=/", "off"},
                                                          {"serve", "--bg", "--https=443", target}}));
    ::kill(second.pid(), SIGKILL);
    EXPECT_TRUE(second.wait_exit(std::chrono::seconds(5)));
  }
  {
    // A sidecar of another run of the program starts with remote access off:
    // it only removes what the crashed one had published.
    Parent other;
    // The state folder is the same as before and only the parent's pid differs. That is what
    // separates a new run, which starts stopped, from the restart above, which brought the way
    // back.
    Sidecar third(state, other.pid, false);
    ASSERT_EQ(third.frame()["event"], "hello");
    // Hello can come before the cleaning up is done, so the config is polled. The result is not
    // used, because the next check shows both configs if they differ.
    velmor::support::eventually([&] { return tailnet.serve() == tailnet.users(); }, std::chrono::seconds(10));
    EXPECT_EQ(tailnet.serve(), tailnet.users());
    third.send({{"id", 1}, {"cmd", "net.status"}, {"args", json::object()}});
    EXPECT_EQ(third.response(1)["result"]["state"], "stopped");
    // Three commands were there after the second start, and the removal by the third sidecar makes
    // four.
    EXPECT_EQ(tailnet.serve_changes().size(), 4u);
    EXPECT_EQ(tailnet.serve_changes().back(), (json{"serve", "--https=443", "--set-path=/", "off"}));
  }
}

TEST(SidecarTailnet, WithoutHttpsCertificatesTheWayFallsBackToPlainHttpAndSaysSo) {
  FakeTailnet tailnet("no_certs.json");
  velmor::support::TempDir dir{"velmor-tunnel"};
  fs::create_directories(dir.path() / "page");
  Parent parent;
  Sidecar sidecar(dir.path() / "state", parent.pid, false);
  ASSERT_EQ(sidecar.frame()["event"], "hello");
  sidecar.send({{"id", 1}, {"cmd", "net.start"}, {"args", net_start_args(dir.path() / "page", {{"tailnet", true}})}});
  json started = sidecar.response(1);
  ASSERT_EQ(started["ok"], true) << started;
  auto way = way_of(started["result"], "tailnet");
  ASSERT_TRUE(way);
  EXPECT_EQ((*way)["url"], "http://mesa.tail1234.ts.net/");
  EXPECT_EQ((*way)["tls"], false);
  // The start succeeds and the way works; the problem is a note beside it, not an error.
  EXPECT_EQ((*way)["problem"],
            "Os certificados HTTPS não estão ativados nesta tailnet: o acesso pela tailnet usa HTTP simples.");
  const std::string target = "http://127.0.0.1:" + std::to_string((*way)["localPort"].get<unsigned>());
  sidecar.send({{"id", 2}, {"cmd", "net.status"}, {"args", json::object()}});
  // net.status must repeat the note, so it is still there for a page that did not see the answer
  // to net.start.
  EXPECT_EQ((*way_of(sidecar.response(2)["result"], "tailnet"))["problem"], (*way)["problem"]);
  sidecar.send({{"id", 3}, {"cmd", "net.stop"}, {"args", json::object()}});
  EXPECT_EQ(sidecar.response(3)["ok"], true);
  // The removal names --http=80, the same kind and port as the publishing; the 443 of the other
  // tests would not match this entry.
  EXPECT_EQ(tailnet.serve_changes(),
            (std::vector<json>{{"serve", "--bg", "--http=80", target}, {"serve", "--http=80", "--set-path=/", "off"}}));
  EXPECT_EQ(tailnet.serve(), tailnet.users());
}

TEST(SidecarTailnet, EachFailureOfTheClientIsAnErrorInWordsAndTouchesNothing) {
  // One way for the client to fail, with what hello, net.status and net.start must each say about
  // it.
  struct Case {
    const char* fixture;
    bool on_path;
    const char* code;
    const char* message;
    bool retryable;
    const char* hello_version;
    const char* status_problem;  // what net.status says before any start; null: nothing wrong is seen there
  };
  // A version is expected even with the daemon down or logged out; only a missing client and an
  // unreadable one give "none". A denied or taken port has no status problem, because it shows
  // only when something is to be published.
  const Case cases[] = {
      {"running.json", false, "tailnet_missing",
       "O Tailscale não está instalado neste computador (comando tailscale não encontrado).", false, "none", nullptr},
      {"daemon_down.json", true, "tailnet_daemon",
       "O serviço do Tailscale (tailscaled) não está rodando neste computador.", true, "1.76.1", "tailnet_daemon"},
      {"needs_login.json", true, "tailnet_logged_out", "O Tailscale deste computador não está conectado a uma conta.",
       true, "1.76.1", "tailnet_logged_out"},
      {"stopped.json", true, "tailnet_stopped", "O Tailscale está desligado neste computador.", true, "1.76.1",
       "tailnet_stopped"},
      {"serve_denied.json", true, "tailnet_serve_denied",
       "O Tailscale não permite que este usuário publique serviços na tailnet.", false, "1.76.1", nullptr},
      {"port_taken.json", true, "tailnet_port_taken",
       "A porta 443 de mesa.tail1234.ts.net já publica outro serviço no Tailscale.", false, "1.76.1", nullptr},
      {"junk.json", true, "tailnet_invalid", "O Tailscale devolveu uma resposta ilegível.", true, "none",
       "tailnet_invalid"},
  };
  for (const auto& c : cases) {
    // Names the case in every failure message, as the same checks run for all of them.
    SCOPED_TRACE(c.fixture + std::string(c.on_path ? "" : ", not on PATH"));
    FakeTailnet tailnet(c.fixture, c.on_path);
    velmor::support::TempDir dir{"velmor-tunnel"};
    fs::create_directories(dir.path() / "page");
    Parent parent;
    Sidecar sidecar(dir.path() / "state", parent.pid, false);
    json hello = sidecar.frame();
    ASSERT_EQ(hello["event"], "hello");
    EXPECT_EQ(hello["data"]["tailscale"], c.hello_version);
    sidecar.send({{"id", 3}, {"cmd", "net.status"}, {"args", json::object()}});
    const json seen = sidecar.response(3)["result"]["tailnet"];
    // Without a client the whole tailnet value is null; with one it is an object, which holds a
    // problem only in the cases that name one.
    if (!c.on_path)
      EXPECT_EQ(seen, nullptr);
    else if (c.status_problem)
      EXPECT_EQ(seen["problem"]["code"], c.status_problem) << seen;
    else
      EXPECT_FALSE(seen.contains("problem")) << seen;
    sidecar.send({{"id", 1}, {"cmd", "net.start"}, {"args", net_start_args(dir.path() / "page", {{"tailnet", true}})}});
    json failed = sidecar.response(1);
    EXPECT_EQ(failed["ok"], false);
    // The whole error is compared, so an extra key fails as well as a wrong text.
    EXPECT_EQ(failed["error"], (json{{"code", c.code}, {"message", c.message}, {"retryable", c.retryable}}));
    sidecar.send({{"id", 2}, {"cmd", "net.status"}, {"args", json::object()}});
    EXPECT_EQ(sidecar.response(2)["result"]["state"], "stopped");
    EXPECT_EQ(tailnet.serve(), tailnet.users());
    // A reset would wipe the user's own entries too. The list itself need not be empty, since a
    // start that fails may have tried a command first.
    for (const auto& change : tailnet.serve_changes()) EXPECT_NE(change, (json{"serve", "reset"}));
    EXPECT_EQ(run_doctor(dir.path() / "state")["tailscale"], c.hello_version);
  }
}

}  // namespace
