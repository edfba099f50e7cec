/*
 * Follows a request to quit from the window's close event or the page's command, through the count
 * of open terminals and the question, to the exit steps. QuitController is tested alone with a
 * scripted dialog and a recorded exit function, and ExitSequence with named steps. The wiring
 * tests then let dress_main_window connect the fakes through a shared StateRegistry, so states
 * must be registered before the code that looks them up runs. Exits are recorded in a vector,
 * which keeps the test process alive.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <unistd.h>
#include <stdexcept>
#include <thread>

#include "setup/app_setup.h"
#include "app/i18n.h"
#include "app/main_window.h"
#include "app/quit.h"
#include "setup/setup.h"
#include "fakes/fake_app.h"
#include "fakes/fake_window.h"
#include "fakes/stderr_capture.h"
#include "prefs/commands/prefs_commands.h"
#include "prefs/prefs_state.h"
#include "workspace/terminal/terminal_manager.h"

using namespace velmor;
using namespace velmor::app;
using fakes::FakeWindow;
using fakes::StderrCapture;

namespace {

// A dialog the test answers by hand; `fail` makes the hand-off fail.
class ScriptedDialog : public QuitDialog {
 public:
  bool fail = false;
  // Counts successful hand-offs only, since show() returns before the increment when `fail` is
  // set.
  int shown = 0;
  QuitTexts last;
  std::function<void(bool)> answer;

  bool show(const QuitTexts& texts, std::function<void(bool)> a) override {
    if (fail) return false;
    ++shown;
    last = texts;
    answer = std::move(a);
    return true;
  }
  void respond(bool confirmed) {
    // The callback is moved out and the member cleared before the call, so a callback that leads
    // to a new show() can store the next answer without destroying the one still running. A
    // question must be pending: calling an empty std::function throws.
    auto a = std::move(answer);
    answer = nullptr;
    a(confirmed);
  }
};

struct QuitRig {
  // nullopt means that no count is available, which is different from a count of zero.
  std::optional<size_t> open = 0;
  std::vector<int> exits;
  std::shared_ptr<ScriptedDialog> dialog = std::make_shared<ScriptedDialog>();
  // Declared last because its initialiser uses `dialog`, and members are initialised in order of
  // declaration. The lambdas keep `this`, so a rig must stay where it was built.
  QuitController quit{[this] { return open; }, dialog, [this](int code) { exits.push_back(code); }};
};

// Lists an empty entry (no process behind it) under `id`.
void list_placeholder_terminal(const terminal::TerminalManager& m, uint32_t id) {
  terminal::TerminalEntry e;
  e.info.id = id;
  m.insert_terminal(std::move(e));
}

class Quit : public ::testing::Test {
 protected:
  // The expected texts below are the Portuguese ones, so the locale is set before each test
  // instead of relying on what an earlier test left.
  void SetUp() override { set_current_locale("pt-BR"); }
};

TEST_F(Quit, NothingOpenExitsAtOnceWithStatusZero) {
  for (std::optional<size_t> open : {std::optional<size_t>{0}, std::optional<size_t>{}}) {
    QuitRig rig;
    rig.open = open;
    rig.quit.confirm_quit();
    EXPECT_EQ(rig.exits, std::vector<int>{0});
    EXPECT_EQ(rig.dialog->shown, 0);
  }
}

TEST_F(Quit, AsksWithTheCatalogTexts) {
  const std::string detail =
      "Sair encerra os shells e os agentes que rodam neles. O histórico e as conversas de Claude Code e Codex ficam "
      "salvos e voltam quando você reabrir as sessões.";
  // One terminal and several take different sentences, singular and plural; the detail follows
  // after a single space.
  struct Case {
    size_t open;
    std::string first;
  } cases[] = {{1, "Há 1 terminal aberto."}, {3, "Há 3 terminais abertos."}};
  for (const auto& c : cases) {
    QuitRig rig;
    rig.open = c.open;
    rig.quit.confirm_quit();
    ASSERT_EQ(rig.dialog->shown, 1);
    EXPECT_EQ(rig.dialog->last.message, c.first + " " + detail);
    EXPECT_EQ(rig.dialog->last.title, "Sair do Velmor?");
    EXPECT_EQ(rig.dialog->last.confirm, "Sair");
    EXPECT_EQ(rig.dialog->last.cancel, "Cancelar");
    EXPECT_TRUE(rig.exits.empty());
  }
}

TEST_F(Quit, OneQuestionAtATimeAndCancelLetsTheNextCloseAskAgain) {
  QuitRig rig;
  rig.open = 2;
  rig.quit.confirm_quit();
  // The open question swallows this request: no second dialog and no exit.
  rig.quit.confirm_quit();  // a second close while the dialog shows
  EXPECT_EQ(rig.dialog->shown, 1);
  EXPECT_TRUE(rig.quit.dialog_open());

  // Cancelling must also clear the open state, or the next close would be ignored as a repeat.
  rig.dialog->respond(false);
  EXPECT_FALSE(rig.quit.dialog_open());
  EXPECT_TRUE(rig.exits.empty());

  rig.quit.confirm_quit();
  EXPECT_EQ(rig.dialog->shown, 2);
  rig.dialog->respond(true);
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  EXPECT_FALSE(rig.quit.dialog_open());
}

TEST_F(Quit, DialogThatCannotBeShownDoesNotLockTheWindowOpen) {
  QuitRig rig;
  rig.open = 1;
  rig.dialog->fail = true;
  // show() returns false and will never call back, so the controller has to clear its open state
  // itself.
  rig.quit.confirm_quit();
  EXPECT_FALSE(rig.quit.dialog_open());
  rig.dialog->fail = false;
  rig.quit.confirm_quit();
  EXPECT_EQ(rig.dialog->shown, 1);
}

TEST(ExitSequence, RunsOnceInTheFixedOrderWhateverTheOrderOfAdding) {
  ExitSequence seq;
  std::vector<std::string> ran;
  // The names are added out of order on purpose. "late addition" has no fixed place and is
  // expected after the known ones.
  for (const char* name : {"keep-awake", "late addition", "terminals", "tunnel", "exit log", "browsers", "notch"})
    seq.add(name, [&ran, name] {
      // Recorded before the throw, so "terminals" still appears in the list; the steps after it
      // show that the exception was contained.
      ran.push_back(name);
      if (std::string(name) == "terminals") throw std::runtime_error("a step that fails does not stop the exit");
    });
  seq.run();
  // The second run must add nothing to `ran`.
  seq.run();
  EXPECT_TRUE(seq.ran());
  EXPECT_EQ(ran, (std::vector<std::string>{"exit log", "notch", "browsers", "terminals", "tunnel", "keep-awake",
                                           "late addition"}));
}

TEST(ExitSequence, StartAndExitLinesAreStampedInTheLog) {
  ExitSequence exit;
  SetupContext ctx{std::make_shared<fakes::FakeApp>(), std::make_shared<StateRegistry>(), nullptr, &exit, {}};
  StderrCapture log;
  log_start_line(ctx);
  exit.run();
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";
  // regex_match has to cover the whole captured text, so any extra output fails the test, as does
  // a missing line or a changed order.
  EXPECT_TRUE(
      std::regex_match(log.text(), std::regex(stamp + "Velmor 0\\.2\\.5 iniciado, pid " + std::to_string(::getpid()) +
                                              "\n" + stamp + "saida pedida: encerrando browsers e terminais\n")))
      << log.text();
}

TEST(QuitWiring, TerminalCountComesFromTheManagersTable) {
  auto states = std::make_shared<StateRegistry>();
  auto count = open_terminal_count(states);
  // The same `count` gives nullopt here and a number once the manager is registered, so it looks
  // the manager up at each call.
  EXPECT_EQ(count(), std::nullopt);
  auto manager = std::make_shared<terminal::TerminalManager>("/tmp", EventSink{}, EventSink{}, terminal::PrefsReader{});
  states->manage(manager);
  EXPECT_EQ(count(), 0u);
  // The gap in the ids tells counting from taking the highest id: the answer is 3, not 5.
  for (uint32_t id : {1u, 2u, 5u}) list_placeholder_terminal(*manager, id);
  EXPECT_EQ(count(), 3u);
}

TEST(QuitWiring, MainWindowIsDressedAndItsCloseBecomesTheQuestion) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto states = std::make_shared<StateRegistry>();
  auto win = std::make_shared<FakeWindow>();
  auto dialog = std::make_shared<ScriptedDialog>();
  std::vector<int> exits;
  WindowTimings t;
  t.watchdog_wait = std::chrono::seconds(30);
  auto main = std::make_shared<MainWindow>(
      app, win, dialog, [&](int code) { exits.push_back(code); }, t);
  states->manage(main);
  auto prefs = std::make_shared<prefs::PrefsState>(prefs::Preferences{});
  states->manage(prefs);
  ExitSequence exit;
  SetupContext ctx{app, states, nullptr, &exit, {}};

  StderrCapture log;
  dress_main_window(ctx);
  EXPECT_EQ(win->title, "Velmor");
  // rfind with position 0 can match only at the start, so this checks that the log begins with the
  // text.
  EXPECT_EQ(log.text().rfind("[window] Mica indisponivel: ", 0), 0u);  // the default backdrop is "auto"
  ASSERT_TRUE(prefs->hooks().apply_backdrop);
  ASSERT_TRUE(win->handler);

  // No terminal manager: the close exits at once.
  win->handler(WindowEvent::CloseRequested);
  EXPECT_EQ(exits, std::vector<int>{0});

  // Registered after the window was dressed, yet the next close already counts its terminal.
  auto manager = std::make_shared<terminal::TerminalManager>("/tmp", EventSink{}, EventSink{}, terminal::PrefsReader{});
  list_placeholder_terminal(*manager, 1);
  states->manage(manager);
  win->handler(WindowEvent::CloseRequested);
  EXPECT_EQ(dialog->shown, 1);
  // Still the one exit from before: the new close only asked.
  EXPECT_EQ(exits.size(), 1u);

  // The page's app_request_quit reaches the same question.
  Dispatcher d(app, states, &Runtime::shared());
  register_window_commands(d);
  // The first question must be answered before the command runs, or the request would be dropped
  // as a repeat and `shown` would stay at 1.
  dialog->respond(false);
  EXPECT_TRUE(d.run_now(*find_command("app_request_quit"), nlohmann::json::object()).ok());
  EXPECT_EQ(dialog->shown, 2);

  // The exit stops the watchdog long before its 30 s wait is over.
  auto start = std::chrono::steady_clock::now();
  exit.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(QuitWiring, ExitCutsShortAGrowthWaitingOnTheEventLoop) {
  // An event loop that has stopped: it takes tasks and never runs them.
  auto app = std::make_shared<fakes::FakeApp>(fakes::FakeApp::MainLoop::stalled);
  auto states = std::make_shared<StateRegistry>();
  WindowTimings t;
  t.reply_limit = std::chrono::seconds(20);
  t.watchdog_wait = std::chrono::seconds(30);
  // No dialog and no exit function are given, since nothing in this test asks to quit.
  auto main = std::make_shared<MainWindow>(app, std::make_shared<FakeWindow>(), nullptr, nullptr, t);
  states->manage(main);
  ExitSequence exit;
  SetupContext ctx{app, states, nullptr, &exit, {}};
  StderrCapture quiet;
  dress_main_window(ctx);

  // A window_grow still running when the exit comes: each of its steps would
  // otherwise wait the whole reply limit.
  std::atomic<bool> grown{true};
  std::thread command([&] { grown = grow_window(main->handle()); });
  // Gives the other thread time to get into its wait before the exit begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  exit.run();
  // Joined before the time is taken, so the 5 s bound covers the command's return too; a single
  // uncut wait would last 20 s.
  command.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(grown.load());
}

TEST(QuitWiring, SavedBackdropReachesTheWindowOnlyWhenItsKindChanges) {
  char tmpl[] = "/tmp/velmor-backdrop-XXXXXX";
  // Lookups of the data folder through XDG_DATA_HOME land in this throwaway folder. The variable
  // belongs to the whole process, so it is unset at the end.
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  auto app = std::make_shared<fakes::FakeApp>();
  auto states = std::make_shared<StateRegistry>();
  states->manage(std::make_shared<MainWindow>(app, std::make_shared<FakeWindow>(), nullptr, nullptr));
  states->manage(std::make_shared<prefs::PrefsState>(prefs::Preferences{}));
  SetupContext ctx{app, states, nullptr, nullptr, {}};
  {
    // Dressing the window logs the backdrop line as well; capturing it here keeps it out of what
    // save() looks at.
    StderrCapture quiet;
    dress_main_window(ctx);
  }
  Dispatcher d(app, states, &Runtime::shared());
  prefs::register_commands(d);
  // Saves through the real command and returns whether the backdrop was applied, judged by the log
  // line that applying "auto" leaves.
  auto save = [&](const char* backdrop) {
    StderrCapture log;
    auto r = d.run_now(*find_command("set_preferences"), {{"next", {{"window", {{"backdrop", backdrop}}}}}});
    EXPECT_TRUE(r.ok()) << error_text(r.error);
    return log.text().find("[window] Mica indisponivel: ") != std::string::npos;
  };
  EXPECT_FALSE(save("auto"));   // unchanged
  EXPECT_FALSE(save("solid"));  // to solid: nothing to remove on this platform, and nothing said
  EXPECT_FALSE(save("solid"));
  // The match is exact, so "Solid" is not "solid" and counts as auto: the kind changes and the
  // line appears. "anything" counts as auto too, so the last save changes nothing.
  EXPECT_TRUE(save("Solid"));  // back to auto
  EXPECT_FALSE(save("anything"));
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
