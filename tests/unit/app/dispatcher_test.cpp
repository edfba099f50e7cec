/*
 * Checks how the dispatcher takes a named request with a JSON payload, binds its arguments from
 * the command table, runs the registered body and hands one answer to the responder. The fixture
 * owns an app, a state registry, a runtime and a dispatcher, and its helpers turn the asynchronous
 * answer into a plain return value. The tests pin the table's totals, the exact error texts, the
 * threading of slow commands and the rules for registering bodies. A derived fixture registers the
 * remaining states and record readers, so that each command in the table can be run with valid
 * arguments and then with one left out.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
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
// The fixture registers this one, and the pty_spawn test looks it up by type from inside a body.
struct TerminalManager {
  static constexpr const char* kStateType = "TerminalManager";
};
// Left out of the fixture on purpose of scope: the fs_find test registers it for itself.
struct FindCache {
  static constexpr const char* kStateType = "FindCache";
};

// The dispatcher is declared last because it is built from the members above it. Members are
// destroyed in reverse order, so it also goes before the runtime and the registry it was given.
// Only two states are registered, which is what lets tests see the "state not managed" errors.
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
    // The promise lives in this frame and the responder refers to it, so the function must not
    // return before the answer has arrived.
    std::promise<Answer> p;
    Request r{name, std::move(payload), raw, [&](Answer a) { p.set_value(std::move(a)); }};
    EXPECT_TRUE(d.handle(std::move(r)));
    auto f = p.get_future();
    // The limit turns a lost answer into a reported failure instead of a hang. Returning here
    // would destroy a promise that a late answer could still write to, so the process ends without
    // unwinding.
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered within 5 s";
      std::_Exit(1);  // the responder still refers to this frame
    }
    return f.get();
  }
  // Only for errors in text form. A structured error fails the check and yields an empty string,
  // so tests of that form use call directly.
  std::string error_of(const std::string& name, json payload, bool raw = false) {
    Answer a = call(name, std::move(payload), raw);
    EXPECT_EQ(a.kind, Answer::Kind::Error);
    EXPECT_TRUE(std::holds_alternative<std::string>(a.error));
    return std::holds_alternative<std::string>(a.error) ? std::get<std::string>(a.error) : "";
  }
};

TEST_F(Fixture, TableCounts) {
  const auto& t = command_table();
  // Adding, removing or reclassifying a command means updating these totals. The three run modes
  // add up to the whole table, 29 + 39 + 4 = 72, so no command has any other mode.
  ASSERT_EQ(t.size(), 72u);
  int main = 0, task = 0, pool = 0, native = 0, tunnel = 0, phone = 0, ordered = 0, socket = 0;
  for (auto& c : t) {
    main += c.mode == RunMode::Main;
    task += c.mode == RunMode::Task;
    pool += c.mode == RunMode::TaskPool;
    native += c.errors == ErrorForm::Native;
    tunnel += c.errors == ErrorForm::Tunnel;
    phone += c.phone != PhoneAccess::None;
    ordered += c.phone == PhoneAccess::Ordered;
    socket += c.socket;
    // The shortest and longest names allowed in the table; fs_stat, for one, sits exactly on the
    // lower bound with 7 characters.
    EXPECT_GE(c.name.size(), 7u);
    EXPECT_LE(c.name.size(), 22u);
  }
  EXPECT_EQ(main, 29);
  EXPECT_EQ(task, 39);
  EXPECT_EQ(pool, 4);
  EXPECT_EQ(native, 17);
  EXPECT_EQ(tunnel, 3);
  EXPECT_EQ(phone, 18);
  EXPECT_EQ(ordered, 8);
  EXPECT_EQ(socket, 4);
}

// The bridge reads the phone's access from here: the table's column, or the
// column of the bridge's own calls, which no desktop command shares a name with.
TEST(CommandTable, PhoneAccessOfEveryKindOfName) {
  // Names must match exactly: a change of case, a trailing space or a mere prefix such as pty_file
  // gives no access. pty_files_list and pty_file_read get theirs from the bridge's own list, since
  // the dispatcher does not know them.
  const std::pair<std::string_view, PhoneAccess> cases[] = {
      {"pty_write", PhoneAccess::Ordered},
      {"pty_view_release", PhoneAccess::Ordered},
      {"pty_list", PhoneAccess::Concurrent},
      {"agent_profile_create", PhoneAccess::Concurrent},
      {"pty_files_list", PhoneAccess::Concurrent},
      {"pty_file_read", PhoneAccess::Concurrent},
      {"pty_resize", PhoneAccess::None},
      {"fs_read_text", PhoneAccess::None},
      {"PTY_LIST", PhoneAccess::None},
      {"pty_list ", PhoneAccess::None},
      {"pty_file", PhoneAccess::None},
      {"", PhoneAccess::None},
  };
  for (const auto& [name, access] : cases) EXPECT_EQ(phone_access(name), access) << name;
  // Keeps the two lists apart. A name in both would have two access values, and a bridge call
  // without any access would have no use there.
  for (const auto& extra : kBridgeOnlyCommands) {
    EXPECT_EQ(find_command(extra.name), nullptr) << extra.name;
    EXPECT_NE(extra.phone, PhoneAccess::None) << extra.name;
  }
}

TEST_F(Fixture, UnrecognisedNames) {
  for (std::string name : {"pty_kill ", "PTY_KILL", "pty_kil", "pty_files_list", "pty_file_read", "", "x",
                           "a_name_that_is_far_too_long_for_any"}) {
    // For an unknown name handle returns false and leaves the responder uncalled, so the caller
    // has to send the message itself.
    Request r{name, json::object(), false, [](Answer) { ADD_FAILURE() << "answered"; }};
    EXPECT_FALSE(d.handle(std::move(r))) << name;
    EXPECT_EQ(Dispatcher::unrecognised_message(name), "Command " + name + " not found");
  }
  // Shows that the real name is in the table, so the near misses above fail on their spelling
  // alone.
  EXPECT_NE(find_command("pty_kill"), nullptr);
}

TEST_F(Fixture, ArgumentErrors) {
  struct Case {
    std::string command;
    json payload;
    std::string expected;
  };
  // Arguments are bound in order and the first failure is reported: the first case also lacks
  // data, yet only id is named. An integer out of range is an invalid value, while a different
  // type is an invalid type. For u32, 4294967296 is one too many, and for u16 the top is 65535. A
  // malformed channel string has a message without the usual prefix. In the browser_start case the
  // missing state is reported before the bad width.
  const std::vector<Case> cases = {
      {"pty_write",
       {{"id", -1}},
       "invalid args `id` for command `pty_write`: invalid value: integer `-1`, expected u32"},
      {"pty_write",
       {{"id", 3.5}, {"data", "a"}},
       "invalid args `id` for command `pty_write`: invalid type: floating point `3.5`, expected u32"},
      {"pty_write",
       {{"id", "x"}, {"data", "a"}},
       "invalid args `id` for command `pty_write`: invalid type: string \"x\", expected u32"},
      {"pty_write",
       {{"id", 4294967296ULL}, {"data", "a"}},
       "invalid args `id` for command `pty_write`: invalid value: integer `4294967296`, expected u32"},
      {"pty_write",
       {{"id", 1}},
       "invalid args `data` for command `pty_write`: command pty_write missing required key data"},
      {"pty_write",
       {{"id", 1}, {"data", "a"}, {"binary", "yes"}},
       "invalid args `binary` for command `pty_write`: invalid type: string \"yes\", expected a boolean"},
      {"pty_write",
       {{"id", nullptr}, {"data", "a"}},
       "invalid args `id` for command `pty_write`: invalid type: null, expected u32"},
      {"pty_spawn",
       {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"cursorRow", 70000}, {"onOutput", "__CHANNEL__:1"}},
       "invalid args `cursorRow` for command `pty_spawn`: invalid value: integer `70000`, expected u16"},
      {"pty_spawn",
       {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"onOutput", "CHANNEL:1"}},
       "invalid channel value `CHANNEL:1`, expected a string in the `__CHANNEL__:ID` format"},
      {"pty_spawn",
       {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:4294967296"}},
       "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
      {"pty_spawn",
       {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:-1"}},
       "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
      {"pty_spawn",
       {{"cwd", "/"}, {"cols", 80}, {"rows", 24}, {"onOutput", 7}},
       "invalid args `onOutput` for command `pty_spawn`: invalid type: integer `7`, expected a string"},
      {"fs_stat", json::object(),
       "invalid args `path` for command `fs_stat`: command fs_stat missing required key path"},
      {"pty_prune",
       {{"keep", {"a", 1}}},
       "invalid args `keep` for command `pty_prune`: invalid type: integer `1`, expected a string"},
      {"pty_prune",
       {{"keep", "a"}},
       "invalid args `keep` for command `pty_prune`: invalid type: string \"a\", expected a sequence"},
      {"browser_start",
       {{"sessionId", "s"}, {"cwd", "/"}, {"width", -5}, {"origin", "o"}},
       "state not managed for field `browsers` on command `browser_start`. You must call `.manage()` before using this "
       "command"},
      {"tunnel_doctor", json::object(),
       "state not managed for field `supervisor` on command `tunnel_doctor`. You must call `.manage()` before using "
       "this command"},
      {"tunnel_call",
       {{"command", "x"}, {"args", nullptr}},
       "state not managed for field `supervisor` on command `tunnel_call`. You must call `.manage()` before using this "
       "command"},
  };
  // No body is registered in this test, so binding errors come ahead of the answer for a command
  // that is not built.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.payload), c.expected) << c.command << " " << c.payload;
}

TEST_F(Fixture, RawPayloadFailsOnFirstArgument) {
  // The flag marks the payload as bytes, which has no keys to look up, so the wording differs from
  // that of a missing key.
  EXPECT_EQ(error_of("fs_stat", json(), true),
            "invalid args `path` for command `fs_stat`: command fs_stat expected a value for key path but the IPC "
            "call used a bytes payload");
}

TEST_F(Fixture, BindsOptionalsAndIgnoresExtraMembers) {
  json seen;
  d.set_body("pty_spawn", [&](Invocation& inv) {
    // An explicit null for cursorRow and a tag that is absent both bind as no value, which is why
    // both are null in the result. The body may write to seen by reference because call waits for
    // the answer.
    seen = {{"cursorRow", inv.opt_u16("cursorRow") ? json(*inv.opt_u16("cursorRow")) : json()},
            {"tag", inv.opt_text("tag") ? json(*inv.opt_text("tag")) : json()},
            {"channel", inv.channel("onOutput")->id()},
            {"state", inv.state<TerminalManager>() != nullptr}};
    return Answer::json(json{{"ok", true}});
  });
  auto a = call("pty_spawn", {{"cwd", "/"},
                              {"cols", 80},
                              {"rows", 24},
                              {"cursorRow", nullptr},
                              {"extra", json::array({1})},
                              {"onOutput", "__CHANNEL__:+42"}});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value, (json{{"ok", true}}));
  EXPECT_EQ(seen, (json{{"cursorRow", nullptr}, {"tag", nullptr}, {"channel", 42}, {"state", true}}));
}

TEST_F(Fixture, UnbuiltBodyAnswersAClearError) {
  // The command is in the table but has no body, so it is accepted and answered with an error,
  // unlike an unknown name, which is refused.
  EXPECT_FALSE(d.has_body("pty_list"));
  EXPECT_EQ(error_of("pty_list", {{"anything", 1}}), "pty_list is not available in this build");
  d.set_body("pty_list", [](Invocation&) { return Answer::json(json::array()); });
  EXPECT_TRUE(d.has_body("pty_list"));
  EXPECT_TRUE(call("pty_list", json::object()).ok());
}

// A body registered under a name the table lacks would leave the command it
// was meant for unbuilt: registration fails at once, and registers nothing.
TEST_F(Fixture, BodiesForNamesOutsideTheTableAreRefusedAtOnce) {
  // Covers a typo, wrong case, a trailing space, a name only the bridge knows, a plugin call and
  // the empty name. Both kinds of registration must throw.
  for (std::string name : {"pty_lst", "PTY_LIST", "pty_list ", "pty_files_list", "plugin:app|version", ""}) {
    EXPECT_THROW(d.set_body(name, [](Invocation&) { return Answer::json("ran"); }), std::logic_error) << name;
    EXPECT_THROW(d.set_quick_body(name, [](Invocation&) { return std::optional<Answer>(); }), std::logic_error) << name;
    EXPECT_FALSE(d.has_body(name)) << name;
  }
  std::string what;
  try {
    d.set_body("pty_lst", [](Invocation&) { return Answer::json("ran"); });
  } catch (const std::logic_error& e) {
    what = e.what();
  }
  // The message has to quote the rejected name, so that a typo can be found from the error alone.
  EXPECT_NE(what.find("`pty_lst`"), std::string::npos) << what;
  EXPECT_EQ(error_of("pty_list", json::object()), "pty_list is not available in this build");
}

TEST_F(Fixture, TaskCommandDoesNotBlockMainThreadCommand) {
  std::promise<void> release;
  // Shared because the body is stored as a copyable callable and a plain future cannot be copied.
  // If the test returns early, destroying the promise also makes the future ready, so the waiting
  // task still ends.
  auto released = release.get_future().share();
  d.set_body("pty_metrics", [released](Invocation&) {
    released.wait();
    return Answer::json(1);
  });
  d.set_body("pty_list", [](Invocation&) { return Answer::json(json::array()); });
  // The responder shares ownership of the promise, so it stays valid even if a failed check ends
  // the test before the answer comes.
  auto slow = std::make_shared<std::promise<Answer>>();
  auto slow_answer = slow->get_future();
  ASSERT_TRUE(d.handle({"pty_metrics", json::object(), false, [slow](Answer a) { slow->set_value(a); }}));
  // Made while the other body is still held at its gate. If that body blocked this command, the
  // call would run into its five second limit.
  auto fast = call("pty_list", json::object());
  EXPECT_TRUE(fast.ok());
  // A zero wait only polls, and the timeout proves that the slow command was still pending when
  // the fast one finished.
  EXPECT_EQ(slow_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  // The task completes its promise before the test's frame goes.
  ASSERT_EQ(slow_answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(slow_answer.get().ok());
}

// A command with a quick body answers on the caller's thread when that body can,
// binding its arguments as a run would; otherwise the caller runs it as usual.
TEST_F(Fixture, AnswersAtOnceOnlyWhereTheQuickBodyCan) {
  states->manage(std::make_shared<FindCache>());
  const CommandSignature& find = *find_command("fs_find");
  const json args = {{"root", "/p"}, {"query", "a"}};
  // With no quick body registered the result is empty, which tells the caller to send the request
  // the usual way.
  EXPECT_FALSE(d.answer_at_once(find, args)) << "no quick body";
  bool ready = false;
  // Returning nothing declines, and the flag is captured by reference so the test can switch the
  // body from declining to answering.
  d.set_quick_body("fs_find", [&](Invocation& inv) -> std::optional<Answer> {
    if (!ready) return std::nullopt;
    return Answer::json(json{{"query", inv.text("query")}, {"on", "caller"}});
  });
  EXPECT_FALSE(d.answer_at_once(find, args)) << "the body declines";
  ready = true;
  auto now = d.answer_at_once(find, args);
  ASSERT_TRUE(now && now->ok());
  EXPECT_EQ(now->value, (json{{"query", "a"}, {"on", "caller"}}));
  // A binding error counts as an answer, not as a refusal: without root the caller gets the error
  // at once and need not run the command.
  auto bad = d.answer_at_once(find, {{"query", "a"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(std::get<std::string>(bad->error),
            "invalid args `root` for command `fs_find`: command fs_find missing required key root");
  // A new body leaves no quick answer of the old one behind.
  d.set_body("fs_find", [](Invocation&) { return Answer::json("replaced"); });
  // Registering an ordinary body drops the quick one, so a command that has both must have its
  // quick body set last.
  EXPECT_FALSE(d.answer_at_once(find, args));
  EXPECT_EQ(call("fs_find", args).value, "replaced");
}

// A queued task owns what it runs with: the dispatcher may be gone before it ends.
TEST_F(Fixture, TaskOutlivesItsDispatcher) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto answer = std::make_shared<std::promise<Answer>>();
  auto answered = answer->get_future();
  {
    // Shares the fixture's app, states and runtime, so the dispatcher is the only thing destroyed
    // at the end of the block.
    auto doomed = std::make_unique<Dispatcher>(app, states, &rt);
    doomed->set_body("pty_metrics", [released](Invocation& inv) {
      // Holds the body until the block below has ended, so the look at the app happens after the
      // dispatcher is gone.
      released.wait();
      return Answer::json(inv.app_ptr() != nullptr);
    });
    ASSERT_TRUE(doomed->handle({"pty_metrics", json::object(), false, [answer](Answer a) { answer->set_value(a); }}));
  }
  release.set_value();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = answered.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, json(true));
}

TEST_F(Fixture, ErrorFormsAreKept) {
  // A native error must keep its code and message as separate members all the way to the
  // responder, not be flattened into one text.
  d.set_body("fs_stat", [](Invocation&) { return Answer::fail(NativeError{"not_found", "nope"}); });
  auto a = call("fs_stat", {{"path", "/x"}});
  ASSERT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(error_to_json(a.error), (json{{"code", "not_found"}, {"message", "nope"}}));
}

// The JSON reader's wording of values it did not expect, as it reaches the page.
TEST_F(Fixture, CausesDescribeTheValueAsTheJsonReaderDoes) {
  struct Case {
    std::string id_json;  // the value of `id` as the page wrote it
    std::string found;
  };
  const std::vector<Case> cases = {
      {"3.5", "floating point `3.5`"},
      {"5.0", "floating point `5.0`"},
      {"-0.5", "floating point `-0.5`"},
      {"0.00001", "floating point `0.00001`"},
      {"1e-7", "floating point `1e-7`"},
      {"123456.789", "floating point `123456.789`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"1e+21", "floating point `1e21`"},
      {"2.5e-300", "floating point `2.5e-300`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"true", "boolean `true`"},
      {R"("a\"b\\c\n\t\u0001\u007f\u0085é")", R"(string "a\"b\\c\n\t\u{1}\u{7f}\u{85}é")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    // The value is pasted in as text and then parsed, so it takes the same path through the JSON
    // parser as a value written by the page.
    json payload = json::parse(R"({"data": "x", "id": )" + c.id_json + "}");
    EXPECT_EQ(error_of("pty_write", payload),
              "invalid args `id` for command `pty_write`: invalid type: " + c.found + ", expected u32")
        << c.id_json;
  }
}

TEST_F(Fixture, ChannelReferences) {
  uint32_t seen = 0;
  d.set_body("pty_attach", [&](Invocation& inv) {
    seen = inv.channel("onOutput")->id();
    return Answer::json();
  });
  // A plus sign and leading zeros are allowed. The last reference has twelve digits but still
  // fits, so the range applies to the value and not to the number of digits.
  for (auto [ref, id] : std::vector<std::pair<std::string, uint32_t>>{{"__CHANNEL__:7", 7},
                                                                      {"__CHANNEL__:+7", 7},
                                                                      {"__CHANNEL__:0007", 7},
                                                                      {"__CHANNEL__:004294967295", 4294967295u}}) {
    // Cleared for each case because three of them expect 7, and a leftover from the one before
    // would hide a body that did not run.
    seen = 0;
    EXPECT_TRUE(call("pty_attach", {{"id", 1}, {"onOutput", ref}}).ok()) << ref;
    EXPECT_EQ(seen, id) << ref;
  }
  // At least one digit is needed after the prefix, and no space, leading text or trailing text is
  // tolerated.
  for (std::string ref : {"__CHANNEL__:", "__CHANNEL__:+", "__CHANNEL__: 7", "x__CHANNEL__:7", "__CHANNEL__:7x"})
    EXPECT_EQ(error_of("pty_attach", {{"id", 1}, {"onOutput", ref}}),
              "invalid channel value `" + ref + "`, expected a string in the `__CHANNEL__:ID` format");
}

// Every state registered, and a reader for each record type, so that each command
// binds as far as its own arguments.
struct AllStates : Fixture {
  AllStates() {
    // Filed by name with a plain int as the value, which is enough for binding to find them.
    // Bodies run under this fixture should therefore not fetch these states by their real types.
    for (const char* type : {"UsageCache", "FindCache", "PreviewRoots", "OfficeQueue", "DocgraphScans", "FileWatcher",
                             "NotchState", "BrowserManager", "TunnelSupervisor"})
      states->put(type, std::make_shared<int>(0));
    // The reader accepts any object and passes the JSON on unchanged. NotchVisibility is not
    // listed because it binds without a reader registered here.
    for (const char* type : {"Preferences", "NotchPreferences", "TerminalPresentation"})
      d.set_record_reader(type, [](const json& v) -> Result<std::any> {
        if (!v.is_object())
          return Result<std::any>::fail_text("invalid type: " + describe_unexpected(v) + ", expected a map");
        return std::any(v);
      });
  }
  // A valid value for each kind of argument.
  static json sample(const Param& p) {
    // The integer kinds use their largest values, so a command that binds them also proves that
    // the upper bound is included.
    switch (p.kind) {
      case ArgKind::Text:
        return "t";
      case ArgKind::U16:
        return 65535;
      case ArgKind::U32:
        return 4294967295u;
      case ArgKind::U64:
        return std::numeric_limits<uint64_t>::max();
      case ArgKind::Bool:
        return true;
      case ArgKind::TextList:
        return json::array({"a", "b"});
      case ArgKind::Json:
        return json{{"any", {1, 2}}};
      case ArgKind::Record:
        // This record is read from one of its names, so an empty object would be rejected where
        // the other records accept it.
        return p.type == "NotchVisibility" ? json("hidden") : json::object();
      case ArgKind::Channel:
        return "__CHANNEL__:9";
      // States come from the registry and not from the payload, so there is nothing to supply;
      // callers skip this kind before asking.
      case ArgKind::State:
        break;
    }
    return nullptr;
  }
};

TEST_F(AllStates, EveryCommandBindsItsKeysAndNamesTheMissingOne) {
  for (const auto& cmd : command_table()) {
    const std::string name(cmd.name);
    // Replaces the body for each command, so the answer "ran" shows that binding succeeded and the
    // body was reached.
    d.set_body(name, [](Invocation&) { return Answer::json("ran"); });
    json full = json::object();
    for (const auto& p : cmd.params)
      if (p.kind != ArgKind::State) full[std::string(p.key)] = sample(p);
    // A member the table does not list must be ignored for every command.
    full["unlisted"] = "ignored";
    auto a = call(name, full);
    ASSERT_TRUE(a.ok()) << name << ": " << error_text(a.error);
    EXPECT_EQ(a.value, "ran") << name;
    for (const auto& p : cmd.params) {
      if (p.kind == ArgKind::State) continue;
      const std::string key(p.key);
      // A fresh copy for each key, so exactly one argument is missing at a time and the error can
      // only name that one.
      json without = full;
      without.erase(key);
      auto r = call(name, without);
      if (p.optional) {
        EXPECT_TRUE(r.ok()) << name << " without " << key;
      } else {
        EXPECT_EQ(std::get<std::string>(r.error), "invalid args `" + key + "` for command `" + name + "`: command " +
                                                      name + " missing required key " + key);
      }
    }
    std::string upper = name;
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char can hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(d.handle({upper, full, false, [](Answer) { ADD_FAILURE() << "answered"; }})) << upper;
  }
}

TEST_F(AllStates, OptionalAndRequiredArgumentsOfTheTable) {
  json seen;
  d.set_body("browser_start", [&](Invocation& inv) {
    seen = {inv.opt_u32("width") ? json(*inv.opt_u32("width")) : json(),
            inv.opt_u32("height") ? json(*inv.opt_u32("height")) : json()};
    return Answer::json();
  });
  // The token is optional here but required by docgraph_scan, so the two commands treat the same
  // missing key differently.
  d.set_body("docgraph_cancel", [](Invocation& inv) { return Answer::json(inv.opt_text("token").has_value()); });
  d.set_body("tunnel_call", [](Invocation& inv) { return Answer::json(inv.json_arg("args")); });

  ASSERT_TRUE(call("browser_start", {{"sessionId", "s"}, {"cwd", "/"}, {"origin", "o"}}).ok());
  EXPECT_EQ(seen, json::array({nullptr, nullptr}));
  // The same payload gives a missing state error under the plain fixture. Here the state is
  // registered, so binding gets as far as the width.
  EXPECT_EQ(error_of("browser_start", {{"sessionId", "s"}, {"cwd", "/"}, {"width", -5}, {"origin", "o"}}),
            "invalid args `width` for command `browser_start`: invalid value: integer `-5`, expected u32");

  EXPECT_EQ(error_of("docgraph_scan", {{"key", "k"}, {"root", "/"}}),
            "invalid args `token` for command `docgraph_scan`: command docgraph_scan missing required key token");
  auto cancel = call("docgraph_cancel", {{"key", "k"}});
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(cancel.value, false);

  // A JSON argument takes null as a value; absent it is missing.
  auto null_args = call("tunnel_call", {{"command", "c"}, {"args", nullptr}});
  ASSERT_TRUE(null_args.ok());
  EXPECT_EQ(null_args.value, nullptr);
  EXPECT_EQ(error_of("tunnel_call", {{"command", "c"}}),
            "invalid args `args` for command `tunnel_call`: command tunnel_call missing required key args");
}

TEST_F(Fixture, NotchVisibilityIsReadFromItsNames) {
  // Without this state the command would fail before its visibility argument could be tested; the
  // value itself is not used.
  states->put("NotchState", std::make_shared<int>(0));
  std::string bound;
  d.set_body("notch_set_visibility", [&](Invocation& inv) {
    bound = inv.record<std::string>("visibility");
    return Answer::json(bound);
  });
  // A variant may be given as a plain string or as a map with that name as its single key and null
  // as the value. Both bind to the same string.
  for (auto [given, expected] :
       std::vector<std::pair<json, std::string>>{{"collapsed", "collapsed"}, {json{{"hidden", nullptr}}, "hidden"}}) {
    auto a = call("notch_set_visibility", {{"visibility", given}});
    ASSERT_TRUE(a.ok()) << given;
    EXPECT_EQ(bound, expected);
  }
  const std::string head = "invalid args `visibility` for command `notch_set_visibility`: ";
  // Names are case-sensitive, a map needs exactly one key, and the value under it must be null.
  // With {"open": 1} the name is valid, so the error is about the 1.
  const std::vector<std::pair<json, std::string>> failures = {
      {"Hidden", "unknown variant `Hidden`, expected one of `open`, `collapsed`, `hidden`"},
      {json{{"shut", nullptr}}, "unknown variant `shut`, expected one of `open`, `collapsed`, `hidden`"},
      {json{{"open", 1}}, "invalid type: integer `1`, expected unit"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {json{{"open", nullptr}, {"hidden", nullptr}}, "invalid value: map, expected map with a single key"},
      {3, "invalid type: integer `3`, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
  };
  for (const auto& [given, cause] : failures)
    EXPECT_EQ(error_of("notch_set_visibility", {{"visibility", given}}), head + cause) << given;
}

TEST_F(Fixture, ThrowingRecordReaderStillAnswers) {
  // The payload is an empty object, so at throws. The exception must become an error answer,
  // because otherwise the responder would never be called and the caller would wait in vain.
  d.set_record_reader("Preferences", [](const json& v) -> Result<std::any> { return std::any(v.at("missing")); });
  auto a = call("set_preferences", {{"next", json::object()}});
  ASSERT_EQ(a.kind, Answer::Kind::Error);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the exception's own text unchecked.
  EXPECT_EQ(std::get<std::string>(a.error).rfind("set_preferences failed: ", 0), 0u);
}

}  // namespace
