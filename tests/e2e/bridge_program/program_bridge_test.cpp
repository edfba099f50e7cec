// The real program's bridge: started under a private display, reached over
// loopback by a WebSocket client, observed through its log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "fakes/xvfb.h"
#include "support/ws_client.h"

namespace velmor::bridge {
namespace {

namespace fs = std::filesystem;

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning so that the program under test can bind the number itself.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Owns one child process and its temporary folder; the destructor kills the child and waits for it
// before deleting the folder, so nothing is still writing there.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    char tmpl[] = "/tmp/velmor-bridge-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // execve replaces the whole environment, so the child sees just this list: a
    // VELMOR_BRIDGE_PORT set for the test runner does not reach it unless a test passes one in
    // extra_env.
    std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "PATH=/usr/bin:/bin",
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};
    if (const char* d = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::string bin = std::string(VELMOR_BINARY_DIR) + "/src/host/velmor";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's standard streams go to /dev/null, which leaves the log file as the way to
      // observe it.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // argv and envp hold bare pointers into bin, args_copy and env, so those strings must stay
      // alive and unchanged until execve. Both arrays end in a null pointer, as execve requires.
      std::vector<char*> argv{bin.data()};
      std::vector<std::string> args_copy = args;
      for (auto& a : args_copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Program() {
    // A failed fork leaves pid_ at -1, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Rereads the whole file on each call; before the program has created it, the result is an empty
  // string.
  std::string log() const {
    std::ifstream in(dir_ / "data" / "com.halventlab.velmor" / "logs" / "app.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool wait_log(const std::string& needle) const {
    return support::eventually([&] { return log().find(needle) != std::string::npos; }, std::chrono::seconds(30));
  }
  // The port of "Ponte Velmor em ws://127.0.0.1:<port>", once logged.
  std::optional<uint16_t> bridge_port() const {
    std::optional<uint16_t> port;
    support::eventually(
        [&] {
          std::smatch m;
          // The match refers into this string, so it needs a name that outlives m.
          std::string text = log();
          // The newline is part of the pattern so that a half-written line is not taken: "...:37"
          // does not match until "...:3720\n" is complete.
          if (std::regex_search(text, m, std::regex("Ponte Velmor em ws://127\\.0\\.0\\.1:([0-9]+)\n")))
            port = static_cast<uint16_t>(std::stoi(m[1]));
          return port.has_value();
        },
        std::chrono::seconds(30));
    // Still empty if the line did not appear within the 30 seconds.
    return port;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

struct ProgramBridge : ::testing::Test {
  // A fatal failure here keeps the test body from running.
  void SetUp() override {
    if (!fakes::ensure_display()) GTEST_FAIL() << "no display and Xvfb could not start";
  }
};

TEST_F(ProgramBridge, PortFromTheEnvironmentAndTheOpenSwitch) {
  const uint16_t port = free_port();
  Program closed({}, {"VELMOR_BRIDGE_PORT=" + std::to_string(port)});
  auto got = closed.bridge_port();
  // Waiting for the port line also means the bridge has announced itself before the raw request is
  // sent.
  ASSERT_TRUE(got) << closed.log();
  EXPECT_EQ(*got, port);
  // Without a credential a local client is refused.
  auto answer = support::raw_exchange(port, support::upgrade_request("/pty"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "HTTP/1.1 403 Forbidden\r\n\r\nCredencial da ponte recusada.");
  EXPECT_EQ(closed.log().find("--dev-open-bridge"), std::string::npos);

  const uint16_t open_port = free_port();
  // The leading "+" is deliberate: a value such as "+40123" must be read as port 40123.
  Program open({"--dev-open-bridge"}, {"VELMOR_BRIDGE_PORT=+" + std::to_string(open_port)});
  ASSERT_EQ(open.bridge_port().value_or(0), open_port) << open.log();
  EXPECT_TRUE(open.wait_log("[rede] aviso: --dev-open-bridge ligado"));
  support::WsClient client;
  // The same /pty path that got a 403 above now opens, and the greeting's auth field says why.
  ASSERT_FALSE(client.open(open_port, "/pty"));
  auto welcome = client.hello();
  ASSERT_FALSE(welcome.ec);
  EXPECT_EQ(nlohmann::json::parse(welcome.data)["auth"], "open");
}

TEST_F(ProgramBridge, TakenDefaultPortFallsBackToAFreeOne) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With no VELMOR_BRIDGE_PORT given, the program tries 3720 first; holding it here forces the
  // fallback.
  a.sin_port = htons(3720);
  // Connections of earlier runs still closing on the port (TIME_WAIT) must not
  // keep this placeholder from listening there. Another program started by a
  // test running alongside may hold it for a while: wait until it is ours, or
  // it could be free again by the time this program looks.
  int reuse = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  ASSERT_TRUE(support::eventually(
      [&] { return ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(holder, 4) == 0; },
      std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << "port 3720 stayed taken";
  Program program({}, {});
  auto got = program.bridge_port();
  ASSERT_TRUE(got) << program.log();
  // The port must differ from the held one, and the log must also name the fallback, so a bridge
  // that moved silently fails the test.
  EXPECT_NE(*got, 3720);
  EXPECT_NE(program.log().find("porta 3720 da ponte ocupada; usando uma porta livre do loopback"), std::string::npos);
  ::close(holder);
}

TEST_F(ProgramBridge, TakenEnvironmentPortLeavesNoBridge) {
  uint16_t port = 0;
  // Unlike free_port, this socket stays open and listening until the end, so the program finds the
  // port taken.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 4);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  Program program({}, {"VELMOR_BRIDGE_PORT=" + std::to_string(port)});
  // Wait for the failure line first: checking at once that no bridge line exists would pass merely
  // because the program had not got that far. A port asked for explicitly gets no fallback, unlike
  // the default one.
  EXPECT_TRUE(program.wait_log("[rede] indisponivel: Não foi possível abrir a ponte do Velmor: ")) << program.log();
  EXPECT_EQ(program.log().find("Ponte Velmor em"), std::string::npos);
  ::close(holder);
}

}  // namespace
}  // namespace velmor::bridge
