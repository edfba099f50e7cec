// The phone page's browser for end-to-end tests: Debian's Chromium, headless
// in its own session, driven over the DevTools protocol on the loopback.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/ws_client.h"

extern char** environ;

namespace velmor::e2e {

using nlohmann::json;

// Headless Chromium in its own session, killed whole at the end; `extra`
// switches go on its command line.
class Chromium {
 public:
  explicit Chromium(const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/velmor-mobile-chromium-XXXXXX";
    profile_ = ::mkdtemp(tmpl);
    std::vector<std::string> args = {"chromium",
                                     "--no-sandbox",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--no-first-run",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_.string(),
                                     "--remote-debugging-port=0",
                                     "--window-size=390,844"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, "/usr/bin/chromium", &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Chromium() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
  // The DevTools port, once Chromium has written it.
  uint16_t devtools_port() const {
    uint16_t port = 0;
    support::eventually(
        [&] {
          std::ifstream in(profile_ / "DevToolsActivePort");
          int p = 0;
          if (in >> p) port = static_cast<uint16_t>(p);
          return port != 0;
        },
        std::chrono::seconds(30));
    return port;
  }
  bool started() const { return pid_ > 0; }

 private:
  std::filesystem::path profile_;
  pid_t pid_ = -1;
};

// One HTTP/1.1 GET on loopback, read up to its Content-Length (DevTools keeps
// the connection open).
inline std::optional<std::string> http_get(uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[65536];
    for (;;) {
      const size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::smatch m;
        const std::string head = got.substr(0, head_end);
        if (std::regex_search(head, m, std::regex("Content-Length:\\s*([0-9]+)", std::regex::icase)) &&
            got.size() >= head_end + 4 + std::stoul(m[1].str()))
          break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// The DevTools protocol over one page's WebSocket.
class Devtools {
 public:
  bool open(uint16_t port) {
    std::optional<std::string> list;
    std::smatch m;
    support::eventually(
        [&] {
          list = http_get(port, "/json/list");
          return list && std::regex_search(
                             *list, m, std::regex(R"re("webSocketDebuggerUrl": "ws://[^/]+(/devtools/page/[^"]+)")re"));
        },
        std::chrono::seconds(30));
    if (m.empty()) {
      ADD_FAILURE() << "DevTools list: " << list.value_or("(none)");
      return false;
    }
    return !ws_.open(port, m[1].str());
  }
  json send(const std::string& method, const json& params = json::object()) {
    const int id = next_++;
    ws_.write(json{{"id", id}, {"method", method}, {"params", params}}.dump());
    for (int i = 0; i < 5000; ++i) {
      auto got = ws_.read(std::chrono::seconds(30));
      if (got.ec) return json{{"error", got.ec.message()}};
      auto msg = json::parse(got.data, nullptr, false);
      if (msg.is_object() && msg.value("id", -1) == id) return msg;
    }
    return json{{"error", "no answer"}};
  }
  json eval(const std::string& expression) {
    auto r = send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    return r["result"]["result"].value("value", json());
  }
  bool wait_true(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return support::eventually([&] { return eval(expression) == json(true); }, limit);
  }

 private:
  support::WsClient ws_;
  int next_ = 1;
};

// Counts the page's sockets: how many it made, when, and the most that were
// connecting or open at once (two pending retry timers show as two at once).
inline constexpr const char* kSocketCounter = R"js(
(() => {
  const Base = window.WebSocket;
  const seen = { made: 0, live: 0, most: 0, times: [] };
  window.__sockets = seen;
  window.WebSocket = class extends Base {
    constructor(...args) {
      super(...args);
      seen.made++;
      seen.live++;
      seen.most = Math.max(seen.most, seen.live);
      seen.times.push(Date.now());
      this.addEventListener("close", () => { seen.live--; });
    }
  };
})();
)js";

// A phone-sized page whose browser speaks `language`, opened at `address`.
inline void open_phone(Devtools& page, const std::string& address, const std::string& language, bool count_sockets) {
  page.send("Emulation.setDeviceMetricsOverride",
            {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 2}, {"mobile", true}});
  const json version = page.send("Browser.getVersion");
  page.send("Emulation.setUserAgentOverride",
            {{"userAgent", version["result"].value("userAgent", "Mozilla/5.0")}, {"acceptLanguage", language}});
  if (count_sockets) {
    page.send("Page.enable");
    const json added = page.send("Page.addScriptToEvaluateOnNewDocument", {{"source", kSocketCounter}});
    EXPECT_TRUE(added.contains("result")) << added;
  }
  page.send("Page.navigate", {{"url", address}});
}

// Types a line into the focused element as a phone's keyboard does, then Enter.
inline void type_line(Devtools& page, const std::string& text) {
  page.send("Input.insertText", {{"text", text}});
  page.send("Input.dispatchKeyEvent",
            {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"}});
  page.send("Input.dispatchKeyEvent",
            {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}});
}

}  // namespace velmor::e2e
