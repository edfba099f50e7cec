// Terminals on fake pseudo-terminals with a saved store in a private folder,
// a movable lease clock, and the commands registered.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "common/atomic_file.h"
#include "fakes/fake_app.h"
#include "fakes/fake_pty.h"
#include "fakes/manual_clock.h"
#include "support/temp_dir.h"
#include "workspace/terminal/saved_store.h"
#include "workspace/terminal/terminal_commands.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::testing {

using namespace std::chrono_literals;

// Members are built in the order they are declared, and some take others as arguments: folder
// needs root, store needs folder, and the dispatcher takes app, states and the address of rt. Keep
// each one below what it uses. Tests derive from this struct, so each test has its own folder,
// clock and manager.
struct SavedTerminals : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  fakes::FakePtySystem ptys;
  std::shared_ptr<terminal::TerminalBackend> backend = std::make_shared<terminal::TerminalBackend>();
  support::TempDir dir{"velmor-saved"};
  std::filesystem::path root = dir.path();
  std::filesystem::path folder = root / "data" / "terminals";
  std::shared_ptr<terminal::SavedStore> store = std::make_shared<terminal::SavedStore>(folder);
  std::shared_ptr<terminal::TerminalManager> m;
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  fakes::ManualClock clock;  // the view leases' clock

  // The backend gets its fake pty opener, shortened waits and manual clock before the manager
  // receives it, so no terminal can start on the defaults.
  SavedTerminals() {
    backend->open_pty = ptys.opener();
    backend->exit_drain = 50ms;
    backend->kill_grace = 100ms;
    backend->now = clock.steady();
    m = std::make_shared<terminal::TerminalManager>(
        root, app::EventSink(app, "pty://exit"), app::EventSink(app, "pty://view"),
        [] {
          return terminal::TerminalPrefs{std::string("/bin/bash"), {}, {}, "", ""};
        },
        store, backend);
    states->manage(m);
    terminal::register_commands(d);
  }
  ~SavedTerminals() override {
    // Threads are joined, for up to 2 s, before the members go, because the fake ptys and the
    // clock are destroyed only after this body.
    terminal::stop_all_terminals(*m);
    m->threads->join_all(2s);
  }

  app::Answer run(const std::string& name, const nlohmann::json& payload) {
    // The result of the lookup is dereferenced at once, so the name has to be a registered
    // command.
    return d.run_now(*app::find_command(name), payload);
  }
  static std::string error_of(const app::Answer& a) { return a.ok() ? std::string("(no error)") : error_text(a.error); }
  nlohmann::json spawn(const std::string& tag = "", uint32_t channel = 1) {
    nlohmann::json p = {
        {"cwd", ""}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:" + std::to_string(channel)}};
    // With no tag the key is left out altogether instead of being sent as an empty string.
    if (!tag.empty()) p["tag"] = tag;
    auto a = run("pty_spawn", p);
    EXPECT_TRUE(a.ok()) << error_of(a);
    return a.value;
  }
  bool wait_until(const std::function<bool()>& pred, int ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so it runs at least once, and one that already
    // holds costs no sleep.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string file(const std::string& name) {
    std::string s;
    // A failed read is not reported here; use exists() where a missing file must be told from an
    // empty one.
    read_file(folder / name, s);
    return s;
  }
  bool exists(const std::string& name) { return std::filesystem::exists(folder / name); }
};

}  // namespace velmor::testing
