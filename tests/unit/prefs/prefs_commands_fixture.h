// A dispatcher with the preferences commands over a private HOME.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "fakes/fake_app.h"
#include "notch/usage/usage_cache.h"
#include "notch/usage/commands/usage_commands.h"
#include "prefs/commands/prefs_commands.h"
#include "prefs/prefs_state.h"
#include "fakes/temp_home.h"

namespace velmor::testing_support {

struct PrefsCommandsTest : ::testing::Test {
  fakes::TempHome env;
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Dispatcher d{app, states, nullptr};
  std::shared_ptr<prefs::PrefsState> prefs;
  // The usage cache's clock; usage reports are reused for less than 2 s.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

  PrefsCommandsTest() {
    prefs::register_commands(d);
    usage::register_usage_commands(d);  // "agent_profiles" reads the usage reports
    prefs = prefs::setup_preferences(*states);
    states->manage(std::make_shared<usage::UsageCache>([this] { return now; }));
    // agent_profiles binds the terminal manager; its own type lives elsewhere.
    states->put("TerminalManager", std::make_shared<int>(0));
  }

  app::Answer call(std::string_view name, const nlohmann::json& payload = nlohmann::json::object()) {
    return d.run_now(*app::find_command(name), payload);
  }
  static std::string error_of(const app::Answer& a) {
    EXPECT_EQ(a.kind, app::Answer::Kind::Error);
    return a.ok() ? "<ok>" : error_text(a.error);
  }
  size_t profile_events() const { return app->events_named("agents://profiles").size(); }
};

}  // namespace velmor::testing_support
