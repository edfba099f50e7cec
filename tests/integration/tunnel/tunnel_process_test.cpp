/*
 * Checks the tunnel supervisor from outside, by running the helper program as a separate process
 * and reading what it prints. One test kills the helper and looks whether its sidecar outlives it;
 * the others have it delete an API key that may lie in the desktop's credential store, in a file
 * in the state folder, or in both. Where a real store is needed, a shell script runs in a private
 * bus session, sets up a keyring, calls the helper and echoes markers for the test to find. Each
 * test has its own temporary folder, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process/run_child.h"
#include "platform/process/spawn.h"
#include "support/proc.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using velmor::support::process_alive;

// SIGKILL cannot be caught, so none of the helper's own shutdown code runs. The sidecar has to end
// without it.
TEST(TunnelProcess, SigkillOfTheProgramLeavesNoSidecar) {
  velmor::support::TempDir dir{"velmor-tunnel-it"};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  velmor::process::Launch l;
  l.program = VELMOR_TUNNEL_HELPER;
  l.args = {"hold", VELMOR_FAKE_SIDECAR, (dir.path() / "state").string()};
  l.env = velmor::process::current_environment();
  l.stdout_fd = out[1];
  // The parent's copy of the write end is closed straight after the spawn. While it stayed open,
  // the read loop below would never see the end of the pipe if the helper died before printing a
  // line.
  auto pid = velmor::process::spawn(l);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok());
  std::string line;
  // Reading stops at the first newline, because a helper in hold mode keeps running and the end of
  // its output would not come.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object. A helper that failed prints an error object, so the "sidecar" key is asked for as
  // well.
  auto pids = json::parse(line, nullptr, false);
  ASSERT_TRUE(pids.is_object() && pids.contains("sidecar")) << line;
  pid_t sidecar = pids["sidecar"];
  // Without this check, a sidecar that had never run would pass the test.
  ASSERT_TRUE(process_alive(sidecar));
  ::kill(*pid, SIGKILL);
  int st = 0;
  ::waitpid(*pid, &st, 0);
  std::this_thread::sleep_for(2s);  // the stated bound: checked once, after 2 s
  EXPECT_FALSE(process_alive(sidecar));
}

// The credential store for real: a private session bus with gnome-keyring.
struct KeyringRun {
  std::string out;
  std::string lookup;
};

// The script gets a bus of its own, and HOME and the XDG folders point into the test's folder, so
// the user's keyring is not touched. If the run fails, both strings stay empty and the callers'
// checks on the output fail.
KeyringRun run_in_private_keyring(const std::filesystem::path& home, const std::string& script) {
  velmor::process::RunRequest req;
  req.program = "dbus-run-session";
  req.args = {"--", "sh", "-c", script};
  req.env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
             "XDG_RUNTIME_DIR=" + (home / "run").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  req.limits.timeout = 60s;
  auto r = velmor::process::run_child(req);
  KeyringRun k;
  if (!r) return k;
  k.out = r->out;
  return k;
}

bool have(const char* program) { return velmor::process::find_program(program).has_value(); }

TEST(TunnelApiKey, DesktopStoreAndFallbackFile) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("secret-tool"))
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon and secret-tool are needed";
  velmor::support::TempDir home{"velmor-tunnel-it"};
  std::filesystem::create_directories(home.path() / "run");
  // owner_all is mode 0700: the XDG rules want the runtime folder open to its owner alone.
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  auto state = home.path() / "state";
  std::filesystem::create_directories(state);
  // The key is put in both places, this file and the keyring, so the test can see that one command
  // clears both.
  std::ofstream(state / "headscale-api-key") << "plain key";
  const std::string helper = VELMOR_TUNNEL_HELPER;
  const std::string script =
      "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
      "printf 'k3y' | secret-tool store --label=key service com.halventlab.velmor user headscale-api-key; "
      "echo stored=$(secret-tool lookup service com.halventlab.velmor user headscale-api-key); " +
      helper + " delete-api-key " + state.string() + "; " + helper + " delete-api-key " + state.string() +
      "; secret-tool lookup service com.halventlab.velmor user headscale-api-key >/dev/null 2>&1; echo after=$?";
  auto r = run_in_private_keyring(home.path(), script);
  // This shows that the key really was in the keyring. Without it, the failed lookup at the end
  // would prove nothing.
  EXPECT_NE(r.out.find("stored=k3y\n"), std::string::npos) << r.out;
  // Removed once, then absent: both answer null.
  EXPECT_NE(r.out.find("null\nnull\n"), std::string::npos) << r.out;
  // The script echoes the exit status of the last lookup, and secret-tool ends with 1 when it
  // finds no such entry.
  EXPECT_NE(r.out.find("after=1"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(state / "headscale-api-key"));
  EXPECT_TRUE(std::filesystem::is_directory(state));
}

TEST(TunnelApiKey, StoreThatNeverAnswersIsGivenUpOnInTime) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("dbus-send") || !have("secret-tool"))
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon, dbus-send and secret-tool are needed";
  velmor::support::TempDir home{"velmor-tunnel-it"};
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  auto state = home.path() / "state";
  std::filesystem::create_directories(state);
  // The keyring is stopped while it owns the service name: every call to it
  // waits, as on an unlock prompt nobody answers. The helper allows 5 s.
  const std::string script =
      "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
      "printf 'k3y' | secret-tool store --label=key service com.halventlab.velmor user headscale-api-key; "
      "pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/{print $2}'); "
      "kill -STOP $pid; start=$(date +%s); " +
      std::string(VELMOR_TUNNEL_HELPER) + " delete-api-key " + state.string() +
      "; echo took=$(( $(date +%s) - start )); kill -CONT $pid";
  // The script's last step lets the keyring continue, so it is not left stopped when the session
  // ends.
  auto r = run_in_private_keyring(home.path(), script);
  // The setup steps print nothing, so the first line of output is the helper's answer. Empty
  // output gives an empty line, which fails the object check below.
  auto first_line = r.out.substr(0, r.out.find('\n'));
  auto answer = json::parse(first_line, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.out;
  EXPECT_EQ(answer["code"], "keyring_unavailable");
  EXPECT_EQ(answer["message"], "armazenamento seguro indisponível: o serviço de segredos não respondeu em 5 s");
  auto took = r.out.find("took=");
  ASSERT_NE(took, std::string::npos) << r.out;
  // The script measures in whole seconds, so a wait of 5 s can show as 5 or 6. The limit of 7
  // leaves a little room for starting the helper.
  EXPECT_LE(std::stoi(r.out.substr(took + 5)), 7) << r.out;
}

TEST(TunnelApiKey, UnusableStoreStillRemovesTheFile) {
  velmor::support::TempDir home{"velmor-tunnel-it"};
  auto state = home.path() / "state";
  std::filesystem::create_directories(state);
  std::ofstream(state / "headscale-api-key") << "plain key";
  velmor::process::RunRequest req;
  req.program = VELMOR_TUNNEL_HELPER;
  req.args = {"delete-api-key", state.string()};
  req.env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string()};
  // The bus address names a socket that does not exist, so the store cannot be reached at all,
  // unlike the stopped keyring above.
  req.limits.timeout = 30s;
  auto r = velmor::process::run_child(req);
  ASSERT_TRUE(r.ok());
  auto answer = json::parse(r->out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r->out;
  EXPECT_EQ(answer["code"], "keyring_unavailable");
  // rfind with position 0 only tests how the message starts. The reason after the colon is left
  // open.
  EXPECT_EQ(answer["message"].get<std::string>().rfind("armazenamento seguro indisponível: ", 0), 0u) << r->out;
  EXPECT_EQ(answer["retryable"], false);
  // The command reports an error and has still removed the file: a store that fails must not keep
  // the plain key on disk.
  EXPECT_FALSE(std::filesystem::exists(state / "headscale-api-key"));
}

}  // namespace
