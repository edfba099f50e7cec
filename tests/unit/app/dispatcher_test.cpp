#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/dispatcher.h"
#include "fakes/fake_app.h"

using namespace velmor;
using namespace velmor::app;
using nlohmann::json;

namespace {

struct PrefsState {
  static constexpr const char* kStateType = "PrefsState";
};
struct TerminalManager {
  static constexpr const char* kStateType = "TerminalManager";
};

struct Fixture : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Runtime rt{4, 4};
  Dispatcher d{app, states, &rt};

  Fixture() {
    states->manage(std::make_shared<PrefsState>());
    states->manage(std::make_shared<TerminalManager>());
  }

  // Sends a request and waits for its answer.
  Answer call(const std::string& name, json payload, bool raw = false) {
    std::promise<Answer> p;
    Request r{name, std::move(payload), raw, [&](Answer a) { p.set_value(std::move(a)); }};
    EXPECT_TRUE(d.handle(std::move(r)));
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return f.get();
  }
  std::string error_of(const std::string& name, json payload, bool raw = false) {
    Answer a = call(name, std::move(payload), raw);
    EXPECT_EQ(a.kind, Answer::Kind::Error);
    EXPECT_TRUE(std::holds_alternative<std::string>(a.error));
    return std::holds_alternative<std::string>(a.error) ? std::get<std::string>(a.error) : "";
  }
};

TEST_F(Fixture, TableCounts) {
  const auto& t = command_table();
  ASSERT_EQ(t.size(), 72u);
  int main = 0, task = 0, pool = 0, native = 0, tunnel = 0, phone = 0;
  for (auto& c : t) {
    main += c.mode == RunMode::Main;
    task += c.mode == RunMode::Task;
    pool += c.mode == RunMode::TaskPool;
    native += c.errors == ErrorForm::Native;
    tunnel += c.errors == ErrorForm::Tunnel;
    phone += c.phone;
    EXPECT_GE(c.name.size(), 7u);
    EXPECT_LE(c.name.size(), 22u);
  }
  EXPECT_EQ(main, 29);
  EXPECT_EQ(task, 39);
  EXPECT_EQ(pool, 4);
  EXPECT_EQ(native, 17);
  EXPECT_EQ(tunnel, 3);
  EXPECT_EQ(phone, 18);
}

TEST_F(Fixture, UnrecognisedNames) {
  for (std::string name : {"pty_kill ", "PTY_KILL", "pty_kil", "pty_files_list", "pty_file_read", "", "x",
                           "a_name_that_is_far_too_long_for_any"}) {
    Request r{name, json::object(), false, [](Answer) { ADD_FAILURE() << "answered"; }};
    EXPECT_FALSE(d.handle(std::move(r))) << name;
    EXPECT_EQ(Dispatcher::unrecognised_message(name), "Command " + name + " not found");
  }
  EXPECT_NE(find_command("pty_kill"), nullptr);
}

TEST_F(Fixture, ArgumentErrors) {
  struct Case {
    std::string command;
    json payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pty_write", {{"id", -1}}, "invalid args `id` for command `pty_write`: invalid value: integer `-1`, expected u32"},
      {"pty_write", {{"id", 3.5}, {"data", "a"}},
       "invalid args `id` for command `pty_write`: invalid type: floating point `3.5`, expected u32"},
      {"pty_write", {{"id", "x"}, {"data", "a"}},
       "invalid args `id` for command `pty_write`: invalid type: string \"x\", expected u32"},
      {"pty_write", {{"id", 4294967296ULL}, {"data", "a"}},
       "invalid args `id` for command `pty_write`: invalid value: integer `4294967296`, expected u32"},
      {"pty_write", {{"id", 1}},
       "invalid args `data` for command `pty_write`: command pty_write missing required key data"},
      {"pty_write", {{"id", 1}, {"data", "a"}, {"binary", "yes"}},
       "invalid args `binary` for command `pty_write`: invalid type: string \"yes\", expected a boolean"},
      {"pty_write", {{"id", nullptr}, {"data", "a"}},
       "invalid args `id` for command `pty_write`: invalid type: null, expected u32"},
      {"pty_spawn", {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"cursorRow", 70000}, {"onOutput", "__CHANNEL__:1"}},
       "invalid args `cursorRow` for command `pty_spawn`: invalid value: integer `70000`, expected u16"},
      {"pty_spawn", {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"onOutput", "CHANNEL:1"}},
       "invalid channel value `CHANNEL:1`, expected a string in the `__CHANNEL__:ID` format"},
      {"pty_spawn", {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:4294967296"}},
       "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
      {"pty_spawn", {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:-1"}},
       "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
      {"pty_spawn", {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"onOutput", 7}},
       "invalid args `onOutput` for command `pty_spawn`: invalid type: integer `7`, expected a string"},
      {"fs_stat", json::object(), "invalid args `path` for command `fs_stat`: command fs_stat missing required key path"},
      {"pty_prune", {{"keep", {"a", 1}}},
       "invalid args `keep` for command `pty_prune`: invalid type: integer `1`, expected a string"},
      {"pty_prune", {{"keep", "a"}}, "invalid args `keep` for command `pty_prune`: invalid type: string \"a\", expected a sequence"},
      {"browser_start", {{"sessionId", "s"}, {"cwd", "/"}, {"width", -5}, {"origin", "o"}},
       "state not managed for field `browsers` on command `browser_start`. You must call `.manage()` before using this command"},
      {"tunnel_doctor", json::object(),
       "state not managed for field `supervisor` on command `tunnel_doctor`. You must call `.manage()` before using this command"},
      {"tunnel_call", {{"command", "x"}, {"args", nullptr}},
       "state not managed for field `supervisor` on command `tunnel_call`. You must call `.manage()` before using this command"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.payload), c.expected) << c.command << " " << c.payload;
}

TEST_F(Fixture, RawPayloadFailsOnFirstArgument) {
  EXPECT_EQ(error_of("fs_stat", json(), true),
            "invalid args `path` for command `fs_stat`: command fs_stat expected a value for key path but the IPC "
            "call used a bytes payload");
}

TEST_F(Fixture, BindsOptionalsAndIgnoresExtraMembers) {
  json seen;
  d.set_body("pty_spawn", [&](Invocation& inv) {
    seen = {{"cursorRow", inv.opt_u16("cursorRow") ? json(*inv.opt_u16("cursorRow")) : json()},
            {"tag", inv.opt_text("tag") ? json(*inv.opt_text("tag")) : json()},
            {"channel", inv.channel("onOutput")->id()},
            {"state", inv.state<TerminalManager>() != nullptr}};
    return Answer::json(json{{"ok", true}});
  });
  auto a = call("pty_spawn", {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"cursorRow", nullptr}, {"extra", json::array({1})},
                              {"onOutput", "__CHANNEL__:+42"}});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value, (json{{"ok", true}}));
  EXPECT_EQ(seen, (json{{"cursorRow", nullptr}, {"tag", nullptr}, {"channel", 42}, {"state", true}}));
}

TEST_F(Fixture, UnbuiltBodyAnswersAClearError) {
  EXPECT_EQ(error_of("pty_list", {{"anything", 1}}), "pty_list is not available in this build");
}

TEST_F(Fixture, TaskCommandDoesNotBlockMainThreadCommand) {
  std::promise<void> release;
  auto released = release.get_future().share();
  d.set_body("pty_metrics", [released](Invocation&) {
    released.wait();
    return Answer::json(1);
  });
  d.set_body("pty_list", [](Invocation&) { return Answer::json(json::array()); });
  std::promise<Answer> slow;
  ASSERT_TRUE(d.handle({"pty_metrics", json::object(), false, [&](Answer a) { slow.set_value(a); }}));
  auto fast = call("pty_list", json::object());
  EXPECT_TRUE(fast.ok());
  EXPECT_EQ(slow.get_future().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
}

TEST_F(Fixture, ErrorFormsAreKept) {
  d.set_body("fs_stat", [](Invocation&) { return Answer::fail(NativeError{"not_found", "nope"}); });
  auto a = call("fs_stat", {{"path", "/x"}});
  ASSERT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(error_to_json(a.error), (json{{"code", "not_found"}, {"message", "nope"}}));
}

}  // namespace
