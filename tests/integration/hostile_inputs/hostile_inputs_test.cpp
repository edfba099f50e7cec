// Hostile input through the real dispatcher with every command registered and the
// states a headless program has: paths with a NUL inside, JSON nested absurdly deep
// (in arguments and in the preferences file). Each is a clear error and nothing on
// disk changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "setup/setup.h"
#include "common/json_limits.h"
#include "fakes/fake_app.h"
#include "fakes/fake_pty.h"
#include "fakes/temp_home.h"
#include "notch/state/notch_state.h"
#include "prefs/preferences.h"
#include "prefs/prefs_state.h"
#include "prefs/prefs_writer.h"
#include "workspace/browser/browser_commands.h"
#include "workspace/browser/browser_manager.h"
#include "workspace/desktop/workspace_commands.h"
#include "workspace/files/find_cache.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/watch/file_watcher.h"

using namespace velmor;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// States that belong to subsystems not built yet: their commands cannot bind here.
const std::set<std::string> kStatesNotBuiltYet = {"TunnelSupervisor"};

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileInputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // HOME and the XDG data folder, then the other XDG folders, in one private root.
    home_.emplace("velmor-hostile");
    root_ = home_->root();
    home_->env().set("XDG_CONFIG_HOME", (root_ / "config").string());
    home_->env().set("XDG_CACHE_HOME", (root_ / "cache").string());
    home_->env().set("XDG_STATE_HOME", (root_ / "state").string());
  }
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    work_ = root_ / ("work-" + std::to_string(++runs_));
    fs::create_directories(work_ / "tdir");
    std::ofstream(work_ / "tdir" / "inner.txt") << "inner";
    app::register_all_commands(d_);
  }
  void TearDown() override {
    if (terminals_) terminal::stop_all_terminals(*terminals_);
    if (watcher_) watcher_->stop();
    if (notch_) notch::stop_notch(*notch_);
    if (browsers_) browser::stop_all_browsers(*browsers_);
  }

  // The states setup builds, without a window.
  void manage_headless_states() {
    prefs::setup_preferences(*states_);
    terminals_ = std::make_shared<terminal::TerminalManager>(
        root_ / "home", app::EventSink(app_, "pty://exit"), app::EventSink(app_, "pty://view"),
        [] {
          return terminal::TerminalPrefs{std::string("/bin/sh"), {}, {}, "", ""};
        },
        nullptr,
        [this] {
          auto backend = std::make_shared<terminal::TerminalBackend>();
          backend->open_pty = ptys_.opener();
          return backend;
        }());
    states_->manage(terminals_);
    watcher_ = workspace::start_file_watcher(app_);
    states_->manage(watcher_);
    states_->manage(std::make_shared<files::FindCache>());
    workspace::manage_workspace_states(*states_);
    notch_ = notch::setup_notch_state(app_, states_);
    browsers_ = browser::setup_browsers(app_, *states_);
  }

  // Sends the request as the page does and waits for its one answer. The payload
  // is moved, never copied: copying a deep value recurses.
  app::Answer invoke(const std::string& name, json payload) {
    auto answered = std::make_shared<std::promise<app::Answer>>();
    auto future = answered->get_future();
    app::Request req{name, std::move(payload), false, [answered](app::Answer a) { answered->set_value(std::move(a)); }};
    if (!d_.handle(std::move(req))) return app::Answer::fail_text("not a command");
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return app::Answer::fail_text("no answer");
    return future.get();
  }

  // A payload every parameter of `cmd` accepts (paths point at the work folder).
  json valid_payload(const app::CommandSignature& cmd) const {
    json p = json::object();
    for (const auto& param : cmd.params) {
      const std::string key(param.key);
      switch (param.kind) {
        case app::ArgKind::Text:
          p[key] = param.path ? (work_ / "tdir").string() : std::string("x");
          break;
        case app::ArgKind::TextList:
          p[key] = json::array({(work_ / "tdir").string()});
          break;
        case app::ArgKind::U16:
        case app::ArgKind::U32:
        case app::ArgKind::U64:
          p[key] = 1;
          break;
        case app::ArgKind::Bool:
          p[key] = false;
          break;
        case app::ArgKind::Json:
        case app::ArgKind::Record:
          p[key] = json::object();
          break;
        case app::ArgKind::Channel:
          p[key] = "__CHANNEL__:1";
          break;
        case app::ArgKind::State:
          break;
      }
    }
    return p;
  }

  // The first state of `cmd` that is not managed here, or empty.
  std::string missing_state(const app::CommandSignature& cmd) const {
    for (const auto& param : cmd.params)
      if (param.kind == app::ArgKind::State && !states_->find(param.type)) return std::string(param.type);
    return {};
  }

  static std::string invalid_args(const app::CommandSignature& cmd, const std::string& key, std::string_view cause) {
    return "invalid args `" + key + "` for command `" + std::string(cmd.name) + "`: " + std::string(cause);
  }

  static inline std::optional<fakes::TempHome> home_;
  static inline fs::path root_;
  static inline int runs_ = 0;
  fs::path work_;
  std::shared_ptr<fakes::FakeApp> app_ = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  app::Runtime rt_{2, 4};
  app::Dispatcher d_{app_, states_, &rt_};
  fakes::FakePtySystem ptys_;
  std::shared_ptr<terminal::TerminalManager> terminals_;
  std::shared_ptr<workspace::FileWatcher> watcher_;
  std::shared_ptr<notch::NotchState> notch_;
  std::shared_ptr<browser::BrowserManager> browsers_;
};

// The system calls stop at a NUL: "tdir\0/inner.txt" would act on "tdir" itself.
TEST_F(HostileInputs, NulInEveryPathArgumentOfEveryCommandIsRefused) {
  manage_headless_states();
  const std::string tainted = (work_ / "tdir").string() + std::string("\0/inner.txt", 11);
  std::set<std::string> checked;
  for (const auto& cmd : app::command_table()) {
    for (const auto& param : cmd.params) {
      if (!param.path) continue;
      const std::string key(param.key);
      if (const std::string state = missing_state(cmd); !state.empty()) {
        EXPECT_TRUE(kStatesNotBuiltYet.count(state)) << cmd.name << " needs " << state;
        continue;
      }
      json payload = valid_payload(cmd);
      payload[key] = param.kind == app::ArgKind::TextList ? json::array({tainted}) : json(tainted);
      auto answer = invoke(std::string(cmd.name), std::move(payload));
      ASSERT_FALSE(answer.ok()) << cmd.name << " " << key;
      EXPECT_EQ(error_text(answer.error), invalid_args(cmd, key, app::kPathNulText)) << cmd.name;
      checked.insert(std::string(cmd.name) + "." + key);
    }
  }
  // The commands that acted on the shorter path before are all among them.
  for (const char* must : {"fs_trash.path",        "fs_write_text.path", "fs_create_file.path",   "fs_create_dir.path",
                           "fs_stat.path",         "fs_read_text.path",  "fs_copy.from",          "fs_copy.to",
                           "fs_rename.from",       "fs_rename.to",       "fs_list_dir.path",      "fs_drag_out.paths",
                           "fs_watch.path",        "git_status.dir",     "git_diff.root",         "git_diff.path",
                           "pty_spawn.cwd",        "shell_probe.cwd",    "preview_register.root", "office_convert.path",
                           "docgraph_scan.root",   "fs_find.root",       "browser_start.cwd",     "list_dirs.path",
                           "fs_open_default.path", "fs_reveal.path"})
    EXPECT_TRUE(checked.count(must)) << must << " was not checked";
  EXPECT_TRUE(fs::exists(work_ / "tdir" / "inner.txt")) << "the folder was acted on";
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1) << "something was made";
  EXPECT_EQ(terminals_->terminal_count(), 0u) << "a terminal was started";
}

TEST_F(HostileInputs, DeeplyNestedArgumentsAreRefused) {
  manage_headless_states();
  const std::string deep = nested_arrays(50'000);
  size_t refused = 0;
  for (const auto& cmd : app::command_table()) {
    if (!missing_state(cmd).empty()) continue;
    for (const auto& param : cmd.params) {
      if (param.kind == app::ArgKind::State) continue;
      const std::string key(param.key);
      json payload = valid_payload(cmd);
      payload[key] = json::parse(deep);
      auto answer = invoke(std::string(cmd.name), std::move(payload));
      ASSERT_FALSE(answer.ok()) << cmd.name << " " << key;
      EXPECT_EQ(error_text(answer.error), invalid_args(cmd, key, kJsonTooDeepText)) << cmd.name;
      ++refused;
    }
  }
  EXPECT_GT(refused, 50u);
  // The preferences were not touched; the program still answers.
  auto prefs = invoke("get_preferences", json::object());
  ASSERT_TRUE(prefs.ok());
  EXPECT_FALSE(fs::exists(*prefs::prefs_file_path()));
  // Deep, but within the limit, is an ordinary wrong type.
  auto within =
      invoke("set_preferences", {{"next", {{"projectRoots", json::parse(nested_arrays(kMaxJsonDepth - 2))}}}});
  ASSERT_FALSE(within.ok());
  EXPECT_NE(error_text(within.error).find("invalid type: sequence, expected a string"), std::string::npos)
      << error_text(within.error);
}

// A preferences file nested a million deep: the program starts with the defaults
// and leaves the file as it is.
TEST_F(HostileInputs, DeeplyNestedPreferencesFileGivesTheDefaults) {
  auto file = prefs::prefs_file_path();
  ASSERT_TRUE(file.has_value());
  fs::create_directories(file->parent_path());
  const std::string text = "{\"appearance\": " + nested_arrays(1'000'000) + "}";
  std::ofstream(*file, std::ios::binary) << text;
  manage_headless_states();
  auto answer = invoke("get_preferences", json::object());
  ASSERT_TRUE(answer.ok());
  auto defaults = prefs::preferences_answer(prefs::default_preferences());
  EXPECT_EQ(answer.value, defaults);
  std::ifstream in(*file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  std::error_code ec;
  fs::remove(*file, ec);
}

}  // namespace
