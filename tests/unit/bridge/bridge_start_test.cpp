/*
 * Covers the steps that prepare the bridge: choosing a port, reading the developer switch, making
 * the secret, finding the phone page and opening the listener. The port choice carries a flag
 * telling whether it came from the environment, and the listener acts on it: a default port may be
 * swapped for a free one, a requested port may not. The tests use real folders under /tmp and real
 * loopback sockets.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "bridge/bridge_server.h"
#include "bridge/secret.h"

namespace velmor::bridge {
namespace {

namespace fs = std::filesystem;

TEST(BridgeStart, PortVariableRules) {
  struct Case {
    std::optional<std::string> value;
    uint16_t port;
    bool from_env;
  };
  // Accepted is a whole decimal number from 1 to 65535, with at most one leading plus and any
  // leading zeros. Anything else gives 3720 with the flag off, exactly as if the variable were
  // unset. 70000 must not wrap to 4464, nor 65536 to 0.
  const Case cases[] = {
      {std::nullopt, 3720, false}, {"", 3720, false},       {" 4000", 3720, false}, {"-4000", 3720, false},
      {"4000x", 3720, false},      {"70000", 3720, false},  {"0", 3720, false},     {"abc", 3720, false},
      {"+", 3720, false},          {"++4000", 3720, false}, {"4000", 4000, true},   {"+4000", 4000, true},
      {"04000", 4000, true},       {"65535", 65535, true},  {"65536", 3720, false},
  };
  for (const auto& c : cases) {
    auto got = bridge_port_from(c.value);
    EXPECT_EQ(got.port, c.port) << c.value.value_or("<unset>");
    EXPECT_EQ(got.from_environment, c.from_env) << c.value.value_or("<unset>");
  }
}

TEST(BridgeStart, DeveloperSwitchIsTheWholeArgument) {
  EXPECT_TRUE(dev_open_switch({"/usr/bin/velmor", "--dev-open-bridge"}));
  // The first argument is searched too, not skipped as the program name.
  EXPECT_TRUE(dev_open_switch({"--dev-open-bridge"}));
  EXPECT_FALSE(dev_open_switch({"velmor", "--Dev-Open-Bridge"}));
  EXPECT_FALSE(dev_open_switch({"velmor", "--dev-open-bridge=1"}));
  EXPECT_FALSE(dev_open_switch({"velmor", " --dev-open-bridge"}));
}

TEST(BridgeStart, SecretIs43UrlSafeCharactersAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = make_bridge_secret();
    ASSERT_EQ(s.size(), 43u);
    // The cast is needed because isalnum is undefined for negative char values.
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << s;
    seen.insert(s);
  }
  // The set drops duplicates, so 20 entries mean that no two secrets were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(BridgeStart, MobileFolderMustHoldThePage) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/velmor-res-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  // The argument is a result: an error in finding the resources is passed on inside the new
  // message.
  EXPECT_EQ(error_text(locate_mobile_folder(text_error("gone")).error()), "diretório de recursos indisponível: gone");
  EXPECT_EQ(error_text(locate_mobile_folder(root).error()), "bundle da página do celular não encontrado");
  fs::create_directories(root / "mobile" / "mobile.html");  // a folder is not the page
  EXPECT_EQ(error_text(locate_mobile_folder(root).error()), "bundle da página do celular não encontrado");
  fs::remove(root / "mobile" / "mobile.html");
  std::ofstream(root / "mobile" / "mobile.html") << "<!doctype html>";
  fs::create_directory_symlink(root / "mobile", root / "linked");
  auto found = locate_mobile_folder(root);
  ASSERT_TRUE(found);
  // The answer is the canonical path, so it matches even where /tmp is itself a link.
  EXPECT_EQ(found.value(), fs::canonical(root / "mobile"));
  fs::remove_all(root);
}

// A listener on some loopback port, kept open while the test needs it taken.
int occupy(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; the number it chose is read back and stored in the
  // caller's variable.
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(BridgeStart, TakenDefaultPortFallsBackAndAnEnvironmentPortDoesNot) {
  uint16_t taken = 0;
  int holder = occupy(taken);
  ASSERT_GE(holder, 0);
  std::vector<std::string> lines;
  auto fallback = bind_bridge_listener(PortChoice{taken, false}, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->port, taken);
  // The listener reports the port really bound, not the 0 that asks for any.
  EXPECT_NE(fallback->port, 0);
  ::close(fallback->fd);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "porta " + std::to_string(taken) + " da ponte ocupada; usando uma porta livre do loopback");

  auto strict = bind_bridge_listener(PortChoice{taken, true}, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_FALSE(strict);
  EXPECT_EQ(error_text(strict.error()), "Não foi possível abrir a ponte do Velmor: Address already in use");
  // Still one line: the strict failure is returned to the caller and logs nothing.
  EXPECT_EQ(lines.size(), 1u);
  ::close(holder);
}

}  // namespace
}  // namespace velmor::bridge
