// The page's commands on their way to the core without a window: which ones
// the command socket takes, how each way of running reaches the dispatcher,
// the allow-list in front of framework operations, and the answers' forms.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "fakes/fake_app.h"
#include "host/command_router.h"

using nlohmann::json;

namespace velmor::host {
namespace {

// Drives a CommandRouter over a dispatcher in which each command's body answers with the command's
// own name, so an answer tells which command ran. Socket commands go in through route_socket and
// page invokes through route. Work meant for the main thread is only collected in `posted`, so a
// test can tell what was posted from what ran at once, and nothing posted runs until run_posted is
// called. The two empty state types are registered before any command runs. The last test leaves
// the router out and checks how an answer turns into a reply.
struct TerminalManager {
  static constexpr const char* kStateType = "TerminalManager";
};
struct FindCache {
  static constexpr const char* kStateType = "FindCache";
};

// Both defaults matter: the empty answer returned after a timeout reads as a refusal with no text,
// so it cannot pass for a success.
struct SocketAnswer {
  bool ok = false;
  std::string text;
};

// Member order counts here. The dispatcher takes the app, the states and the runtime, and the
// router takes the dispatcher and the allow-list, so each is declared after what it uses and
// destroyed before it.
struct Router : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  config::CommandAllowlist acl;
  // Work handed to the "main thread", run when the test says.
  std::vector<std::function<void()>> posted;
  bool refuse_posts = false;
  // Read through a callback on each question, so a test can set it after the router has been
  // built.
  bool closing = false;
  std::vector<std::string> framework_calls;
  std::unique_ptr<CommandRouter> router;

  Router() {
    states->manage(std::make_shared<TerminalManager>());
    states->manage(std::make_shared<FindCache>());
    // Every command in the table gets a body, so a new one needs no change here. The name is
    // copied into the closure, which outlives the loop. A test that needs other behaviour sets its
    // own body for that name later.
    for (const auto& cmd : app::command_table())
      d.set_body(cmd.name, [name = std::string(cmd.name)](app::Invocation&) { return app::Answer::json(name); });
    RouterWindow window;
    window.post_main = [this](std::function<void()> work) {
      if (refuse_posts) return false;
      posted.push_back(std::move(work));
      return true;
    };
    window.closing = [this] { return closing; };
    // Answers twice on purpose: the page must get "done" and never "twice", and invoke() checks
    // that just one answer comes through.
    window.framework = [this](const std::string& name, const json& args, Respond respond) {
      framework_calls.push_back(name + " " + args.dump());
      respond(app::Answer::json("done"));
      respond(app::Answer::json("twice"));
    };
    router = std::make_unique<CommandRouter>(d, acl, std::move(window));
  }

  void run_posted() {
    // The list is moved out before it runs, because a piece of work may post more and growing the
    // vector under the loop would invalidate it. What is posted meanwhile waits for the next call.
    auto work = std::move(posted);
    posted.clear();
    for (auto& w : work) w();
  }

  // Sends a socket command; runs what it posted; waits for its answer.
  SocketAnswer send_on_socket(const std::string& name, const std::string& body) {
    // The promise is shared with the callback, so an answer that comes after the five seconds
    // still finds it alive.
    auto answer = std::make_shared<std::promise<SocketAnswer>>();
    auto got = answer->get_future();
    router->route_socket(name, body, [answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
    // Posted work has to run before the wait: this thread plays the main thread, and while it is
    // blocked nothing else would run that work. The wait itself is for commands answered from
    // another thread.
    run_posted();
    if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return {};
    }
    return got.get();
  }

  app::Answer invoke(const std::string& name, Result<app::InvokeArguments> args) {
    auto answer = std::make_shared<std::promise<app::Answer>>();
    auto got = answer->get_future();
    int answers = 0;
    // Only the first answer is stored, since setting a promise twice throws. The count still rises
    // for later ones, and so a double answer fails the check below instead of ending the test with
    // an exception.
    router->route(name, std::move(args), [answer, &answers](const app::Answer& a) {
      if (answers++ == 0) answer->set_value(a);
    });
    run_posted();
    EXPECT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    EXPECT_EQ(answers, 1) << name;
    return got.get();
  }
};

// Arguments that bind for each socket command of the table.
std::string socket_body(std::string_view name) {
  if (name == "pty_write") return R"({"id":1,"data":"a"})";
  if (name == "pty_ack") return R"({"id":1,"bytes":10})";
  if (name == "pty_resize") return R"({"id":1,"cols":80,"rows":24})";
  if (name == "fs_find") return R"({"root":"/p","query":"a"})";
  // Enough for commands without required keys, and for names that are refused before their body
  // matters. A new socket command with required keys needs its own line above, or the table test
  // gets a binding error for it.
  return "{}";
}

TEST_F(Router, TheSocketTakesTheTablesSocketCommandsAndRefusesEveryOtherName) {
  // Near misses: a framework operation, a known name in the wrong case, one with a trailing space,
  // and the empty name. Names must match exactly, with no trimming or case folding.
  std::vector<std::string> names = {"plugin:window|close", "PTY_WRITE", "pty_write ", "pty_files_list", ""};
  for (const auto& cmd : app::command_table()) names.emplace_back(cmd.name);
  for (const auto& name : names) {
    const app::CommandSignature* cmd = app::find_command(name);
    const SocketAnswer a = send_on_socket(name, socket_body(name));
    // The expectation comes from the table's own flag, so a command that gains or loses the socket
    // is checked without an edit here. Texts are JSON, so pty_ack answers with its name in quotes.
    if (cmd && cmd->socket) {
      EXPECT_TRUE(a.ok) << name << ": " << a.text;
      EXPECT_EQ(a.text, json(name).dump());
    } else {
      EXPECT_FALSE(a.ok) << name;
      EXPECT_EQ(a.text, json("Command " + name + " is not taken on the command socket").dump());
    }
  }
}

// Keys, acknowledgements and sizes run on the socket's thread before the call
// returns, never through the main thread; a task goes to its thread from the
// socket's, and one with a quick body answers before the call returns.
TEST_F(Router, SocketCommandsRunWhereTheirModeSays) {
  for (const char* name : {"pty_write", "pty_ack", "pty_resize"}) {
    std::optional<SocketAnswer> now;
    // Neither run_posted nor a wait follows, so `now` can only be set if the command ran and
    // answered inside this call.
    router->route_socket(name, socket_body(name), [&](bool ok, std::string text) { now = SocketAnswer{ok, text}; });
    EXPECT_TRUE(posted.empty()) << name;
    ASSERT_TRUE(now) << name;
    EXPECT_TRUE(now->ok) << name;
    EXPECT_EQ(now->text, json(name).dump());
    // The invoke path keeps the table's mode: the main thread.
    EXPECT_EQ(app::find_command(name)->mode, app::RunMode::Main);
  }

  // The ordinary body would answer "fs_find". Getting "quick a" instead, with the query taken from
  // the arguments, shows that the quick body answered.
  d.set_quick_body("fs_find", [](app::Invocation& inv) -> std::optional<app::Answer> {
    return app::Answer::json("quick " + inv.text("query"));
  });
  std::optional<SocketAnswer> quick;
  router->route_socket("fs_find", socket_body("fs_find"), [&](bool ok, std::string text) {
    quick = SocketAnswer{ok, text};
  });
  EXPECT_TRUE(posted.empty());
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->ok);
  EXPECT_EQ(quick->text, "\"quick a\"");

  // A body that does not parse is answered with the parser's error.
  const auto unparsed = app::parse_invoke_body("{\"id\":", false);
  // The expected text is taken from the parser itself, so rewording its error does not break this
  // test.
  ASSERT_FALSE(unparsed.ok());
  const SocketAnswer bad = send_on_socket("pty_resize", "{\"id\":");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, json(error_text(unparsed.error())).dump());
}

TEST_F(Router, AClosingWindowRefusesSocketCommands) {
  const std::string closing_text = json("the window is closing").dump();
  closing = true;
  // The bodies are all valid, so the closing window is the only reason left to refuse. The list
  // holds both commands that run at once and fs_find, which runs as a task.
  for (const char* name : {"pty_write", "pty_ack", "pty_resize", "fs_find"}) {
    SocketAnswer a = send_on_socket(name, socket_body(name));
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.text, closing_text) << name;
  }
}

// Keys sent on the socket reach the terminal in the order sent, each answered
// with its own answer, errors included, while the main thread does nothing.
TEST_F(Router, SocketKeysKeepTheirOrder) {
  std::vector<std::string> seen;
  d.set_body("pty_write", [&seen](app::Invocation& inv) {
    seen.push_back(inv.text("data"));
    return app::Answer::json(json{{"n", seen.size()}});
  });
  std::vector<SocketAnswer> answers;
  for (int i = 0; i < 200; ++i) {
    // Message 100 lacks its `data` key. It fails while its arguments are bound, before the body
    // runs, which is why 200 answers come back but only 199 keys are seen.
    const std::string body = i == 100 ? R"({"id":1})" : json{{"id", 1}, {"data", "k" + std::to_string(i)}}.dump();
    router->route_socket("pty_write", body, [&](bool ok, std::string text) { answers.push_back({ok, text}); });
  }
  EXPECT_TRUE(posted.empty());
  ASSERT_EQ(answers.size(), 200u);
  ASSERT_EQ(seen.size(), 199u);
  // `i` counts messages and `k` the keys that reached the body, and they part at the failed one.
  // For i = 101, k is still 100: seen[100] must be "k101", then k becomes 101 and the answer must
  // be {"n":101}, as the body counts its own key too.
  for (int i = 0, k = 0; i < 200; ++i) {
    if (i == 100) {
      EXPECT_FALSE(answers[i].ok);
      EXPECT_EQ(
          answers[i].text,
          json("invalid args `data` for command `pty_write`: command pty_write missing required key data").dump());
      continue;
    }
    EXPECT_EQ(seen[static_cast<size_t>(k)], "k" + std::to_string(i));
    EXPECT_TRUE(answers[i].ok);
    ++k;
    EXPECT_EQ(answers[i].text, json({{"n", k}}).dump());
  }
}

TEST_F(Router, InvokesReachTheAllowListTheFrameworkOrTheDispatcher) {
  // Without an entry in the allow-list the operation is refused before the framework callback is
  // reached, so no call is recorded.
  app::Answer refused = invoke("plugin:window|close", app::InvokeArguments{});
  ASSERT_EQ(refused.kind, app::Answer::Kind::Error);
  EXPECT_EQ(std::get<std::string>(refused.error), "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(framework_calls.empty());

  // The router already exists at this point: it has to see changes made to the list later, not a
  // copy from its construction. An entry with nothing filled in is enough to grant the command.
  acl.allowed["plugin:window|close"].push_back(config::AllowEntry{});
  app::Answer granted = invoke("plugin:window|close", app::InvokeArguments{json{{"label", "main"}}, false});
  EXPECT_EQ(granted.value, "done");
  EXPECT_EQ(framework_calls, std::vector<std::string>{"plugin:window|close {\"label\":\"main\"}"});

  app::Answer unknown = invoke("pty_nothing", app::InvokeArguments{});
  EXPECT_EQ(std::get<std::string>(unknown.error), "Command pty_nothing not found");

  // Arguments that failed to parse arrive as an error and that error is the answer. Had the
  // command run, the answer would be its name, "pty_list".
  app::Answer unparsed = invoke("pty_list", Result<app::InvokeArguments>::fail_text("the body is not JSON"));
  EXPECT_EQ(std::get<std::string>(unparsed.error), "the body is not JSON");

  EXPECT_EQ(invoke("git_status", app::InvokeArguments{json{{"dir", "/p"}}, false}).value, "git_status");
}

TEST(AnswerReply, EachAnswerInTheFormThePageReads) {
  struct Case {
    app::Answer answer;
    int status;
    std::string type;
    std::string body;
  };
  // A json object sorts its keys, so this value alone would be written as {"a":2,"b":1}. When
  // `text` is set it is sent as it stands, which keeps b before a.
  app::Answer written = app::Answer::json(json{{"b", 1}, {"a", 2}});
  written.text = R"({"b":1,"a":2})";
  // The byte 0xff is not valid UTF-8, and a plain dump() would throw on it; the reply must carry
  // the replacement character, bytes ef bf bd, instead. The raw answer begins with a zero byte, so
  // its length is given explicitly. Errors get status 400, as a JSON string or as an object with
  // code and message.
  const Case cases[] = {
      {app::Answer::json(json{{"b", 1}, {"a", 2}}), 200, "application/json", R"({"a":2,"b":1})"},
      {written, 200, "application/json", R"({"b":1,"a":2})"},
      {app::Answer::json(), 200, "application/json", "null"},
      {app::Answer::json(std::string("bad \xff byte")), 200, "application/json", "\"bad \xef\xbf\xbd byte\""},
      {app::Answer::raw(std::string("\0\x01", 2)), 200, "application/octet-stream", std::string("\0\x01", 2)},
      {app::Answer::fail_text("no such terminal"), 400, "application/json", "\"no such terminal\""},
      {app::Answer::fail(NativeError{"not_found", "nope"}), 400, "application/json",
       R"({"code":"not_found","message":"nope"})"},
  };
  for (const auto& c : cases) {
    const SchemeReply r = answer_reply(c.answer);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.content_type, c.type) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace velmor::host
