/*
 * Exercises the main window's growth, opening, page-start watchdog, commands, events and backdrop
 * against fakes instead of a real window system. A test sets the fake window's state, calls the
 * code under test through a handle, then checks the calls the fake recorded and the exact text
 * written to stderr. Growth, opening and watchdog calls share one fake window for the length of a
 * test, so a second call sees what the first one did. Work posted to the main loop must be drained
 * before its effects are read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/backdrop.h"
#include "app/dispatcher.h"
#include "app/main_window.h"
#include "app/window_ops.h"
#include "fakes/fake_app.h"
#include "fakes/fake_window.h"
#include "fakes/stderr_capture.h"

using namespace velmor;
using namespace velmor::app;
using fakes::FakeWindow;
using fakes::StderrCapture;

namespace {

// Waits until every task posted so far has run (the fake loop runs them in order).
void drain(fakes::FakeApp& app) {
  // The promise is fulfilled by a task at the tail of the queue, so everything posted earlier has
  // finished when the wait returns. Use it only with a loop that runs its tasks: the wait has no
  // time limit and would otherwise block forever.
  std::promise<void> done;
  app.post_main([&] { done.set_value(); });
  done.get_future().wait();
}

WindowTimings quick() {
  WindowTimings t;
  // Only this wait is shortened, and the other timings keep their defaults. The watchdog test
  // expects this value in its message as "50ms".
  t.watchdog_wait = std::chrono::milliseconds(50);
  return t;
}

// Each call to handle() builds a new handle around the same app and window, so state carries over
// between calls. The empty last field is a stop token with no source, so these handles can't be
// stopped.
struct Rig {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<FakeWindow> win = std::make_shared<FakeWindow>();
  WindowHandle handle() const { return WindowHandle{app, win, quick(), {}}; }
};

TEST(WindowGrowth, SplashJustInsideTheLimitGrowsAndBecomesResizable) {
  Rig rig;
  // One pixel over the 440 by 320 splash on both axes still counts as the opening size; the next
  // test uses a width of 443, which doesn't.
  rig.win->client = PhysRect{739, 359, 441, 321};
  StderrCapture log;
  EXPECT_TRUE(grow_window(rig.handle()));
  // Must be fatal, because front() and back() are undefined on an empty list. Asking for two also
  // proves that the first and last frames are separate placements.
  ASSERT_GE(rig.win->placements.size(), 2u);
  // First frame: where it was; last frame: the target.
  EXPECT_EQ(rig.win->placements.front(), (WindowPos{739, 359, 441, 321}));
  // The target is 1380 by 880 centred in the 1920 by 1040 area: (1920 - 1380) / 2 = 270 and (1040
  // - 880) / 2 = 80.
  EXPECT_EQ(rig.win->placements.back(), (WindowPos{270, 80, 1380, 880}));
  EXPECT_EQ(rig.win->logical(), (Rect{270, 80, 1380, 880}));
  EXPECT_TRUE(rig.win->resizable);
  EXPECT_EQ(rig.win->min_size, std::make_pair(1040.0, 680.0));
  EXPECT_EQ(rig.win->fullscreen_restores, 1);
  EXPECT_EQ(rig.win->shows, 0);  // already visible: no opening sequence

  std::string text = log.text();
  EXPECT_NE(text.find("[window] crescendo de Rect { x: 739.0, y: 359.0, width: 441.0, height: 321.0 } para "
                      "Rect { x: 270.0, y: 80.0, width: 1380.0, height: 880.0 }, area visivel "
                      "Some(Rect { x: 0.0, y: 0.0, width: 1920.0, height: 1040.0 })\n"),
            std::string::npos)
      << text;
  // The elapsed time differs from run to run, so the line is matched in two parts: the fixed text
  // before the milliseconds, then the frame count, searched for from that point on.
  std::string done = "[window] tamanho de trabalho Some(Rect { x: 270.0, y: 80.0, width: 1380.0, height: 880.0 }) em ";
  auto at = text.find(done);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(" ms e " + std::to_string(rig.win->placements.size()) + " quadros\n", at), std::string::npos)
      << text;
}

TEST(WindowGrowth, WindowPastTheOpeningSizeIsNotGrownButStillFinished) {
  Rig rig;
  rig.win->client = PhysRect{100, 100, 443, 320};
  StderrCapture log;
  EXPECT_FALSE(grow_window(rig.handle()));
  // The focus on the web view arrives as a posted task, so the count below is only reliable once
  // the queue is empty.
  drain(*rig.app);
  EXPECT_TRUE(rig.win->placements.empty());
  EXPECT_TRUE(rig.win->resizable);
  // The usual minimum of 1040 by 680 would exceed this window, so its current size becomes the
  // minimum instead.
  EXPECT_EQ(rig.win->min_size, std::make_pair(443.0, 320.0));
  EXPECT_EQ(rig.win->webview_focuses, 1);
  EXPECT_NE(log.text().find("[window] a janela ja saiu do tamanho de abertura: Rect { x: 100.0, y: 100.0, width: "
                            "443.0, height: 320.0 }\n"),
            std::string::npos);
}

// The 1380 by 880 target doesn't fit in 1000 by 600, so the window fills the work area. The
// minimum shrinks with it, since 1040 by 680 would be larger than the window itself.
TEST(WindowGrowth, SmallWorkAreaSetsTheGrownSizeAsMinimum) {
  Rig rig;
  rig.win->work_area = PhysRect{0, 0, 1000, 600};
  rig.win->client = PhysRect{280, 140, 440, 320};
  EXPECT_TRUE(grow_window(rig.handle()));
  EXPECT_EQ(rig.win->logical(), (Rect{0, 0, 1000, 600}));
  EXPECT_EQ(rig.win->min_size, std::make_pair(1000.0, 600.0));
}

TEST(WindowGrowth, ScaleTwoWorksInLogicalPixelsAndSetsPhysicalOnes) {
  Rig rig;
  rig.win->scale = 2.0;
  rig.win->work_area = PhysRect{0, 0, 3840, 2080};
  rig.win->client = PhysRect{1480, 720, 880, 640};  // the splash, centred
  rig.win->margins = Margins{2, 60, 2, 2};          // a system frame, in physical pixels
  EXPECT_TRUE(grow_window(rig.handle()));
  EXPECT_EQ(rig.win->logical(), (Rect{270, 80, 1380, 880}));
  // The logical target doubles to 540, 160, 2760, 1760. The frame then moves the origin by 2 and
  // 60, giving 538, 100, and adds 2 + 2 to the width and 60 + 2 to the height, giving 2764 by
  // 1822.
  EXPECT_EQ(rig.win->placements.back(), (WindowPos{538, 100, 2764, 1822}));
  EXPECT_EQ(rig.win->min_size, std::make_pair(1040.0, 680.0));
}

TEST(WindowGrowth, UnreadableFrameDoesNotGrow) {
  Rig rig;
  rig.win->readable = false;
  StderrCapture log;
  EXPECT_FALSE(grow_window(rig.handle()));
  EXPECT_TRUE(rig.win->placements.empty());
  EXPECT_TRUE(rig.win->resizable);
  // With no current size to compare against, the full minimum applies.
  EXPECT_EQ(rig.win->min_size, std::make_pair(1040.0, 680.0));
  EXPECT_NE(log.text().find("[window] quadro atual indisponivel; a janela nao cresce\n"), std::string::npos);
}

TEST(MainThreadDispatch, SilentRefusedAndDroppedTasks) {
  auto win = std::make_shared<FakeWindow>();
  WindowTimings t;
  // Short enough to wait out in full, and repeated in the expected message.
  t.reply_limit = std::chrono::milliseconds(80);
  {
    StderrCapture log;
    WindowHandle w{std::make_shared<fakes::FakeApp>(fakes::FakeApp::MainLoop::stalled), win, t, {}};
    EXPECT_FALSE(grow_window(w));
    EXPECT_NE(log.text().find("[window] a thread principal nao respondeu em 80 ms\n"), std::string::npos);
  }
  {
    StderrCapture log;
    WindowHandle w{std::make_shared<fakes::FakeApp>(fakes::FakeApp::MainLoop::refusing), win, t, {}};
    EXPECT_FALSE(run_on_main_thread_done(w, [](WindowOps&) {}));
    EXPECT_EQ(log.text(), "[window] nao foi possivel agendar tarefa na thread principal\n");
  }
  {
    // A task dropped without running ends the wait at once, not at the limit.
    t.reply_limit = std::chrono::seconds(20);
    StderrCapture log;
    WindowHandle w{std::make_shared<fakes::FakeApp>(fakes::FakeApp::MainLoop::dropping), win, t, {}};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_on_main_thread_done(w, [](WindowOps&) {}));
    // Five seconds is far below the 20 second limit, so passing proves the wait ended early. The
    // message still quotes the limit, not the time spent.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(log.text(), "[window] a thread principal nao respondeu em 20000 ms\n");
  }
  {
    // A stop (the program exiting) ends the wait without a complaint.
    std::stop_source stop;
    // The 20 second limit set in the previous block still applies here, so only the stop can end
    // this wait quickly.
    WindowHandle w{std::make_shared<fakes::FakeApp>(fakes::FakeApp::MainLoop::stalled), win, t, stop.get_token()};
    StderrCapture log;
    // The call below blocks this thread, so the stop has to come from another one.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_on_main_thread_done(w, [](WindowOps&) {}));
    // Join before the block ends: the thread uses the stop source by reference, and destroying a
    // joinable thread terminates the program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(log.text(), "");
  }
}

TEST(WindowOpening, HiddenWindowIsPlacedShownAndFocused) {
  Rig rig;
  rig.win->visible = false;
  rig.win->client = PhysRect{740, 360, 440, 320};
  StderrCapture log;
  EXPECT_TRUE(open_window(rig.handle()));
  EXPECT_EQ(rig.win->position_restores, 1);
  EXPECT_EQ(rig.win->shows, 1);
  EXPECT_EQ(rig.win->focuses, 1);
  ASSERT_EQ(rig.win->placements.size(), 1u);
  EXPECT_EQ(rig.win->logical(), (Rect{740, 360, 440, 320}));  // nothing moved it: same centre
  EXPECT_NE(log.text().find("[window] abertura em Some(Rect { x: 740.0, y: 360.0, width: 440.0, height: 320.0 })\n"),
            std::string::npos);

  // A visible window is left alone.
  EXPECT_FALSE(open_window(rig.handle()));
  EXPECT_EQ(rig.win->shows, 1);
}

// Without a frame there is nothing to compute a position from, but the window must still appear,
// so it is shown where it is and the log says None.
TEST(WindowOpening, HiddenWindowWithoutReadableFrameIsShownUnplaced) {
  Rig rig;
  rig.win->visible = false;
  rig.win->readable = false;
  StderrCapture log;
  EXPECT_TRUE(open_window(rig.handle()));
  EXPECT_TRUE(rig.win->placements.empty());
  EXPECT_EQ(rig.win->shows, 1);
  EXPECT_NE(log.text().find("[window] abertura em None\n"), std::string::npos);
}

TEST(FrontendWatchdog, RescuesOnlyAWindowWhosePageNeverReported) {
  {
    Rig rig;
    std::atomic<bool> opened{true};
    StderrCapture log;
    frontend_watchdog(rig.handle(), opened);
    EXPECT_TRUE(rig.win->placements.empty());
    EXPECT_FALSE(rig.win->decorated);
    EXPECT_EQ(log.text(), "");
  }
  {
    Rig rig;
    rig.win->client = PhysRect{740, 360, 440, 320};
    std::atomic<bool> opened{false};
    StderrCapture log;
    frontend_watchdog(rig.handle(), opened);
    EXPECT_TRUE(rig.win->decorated);
    EXPECT_EQ(rig.win->logical(), (Rect{270, 80, 1380, 880}));
    // Searching backwards from position 0 makes this a prefix test: the rescue message must come
    // first, and later lines may follow it.
    EXPECT_EQ(log.text().rfind("[window] o frontend nao sinalizou a abertura em 50ms; resgatando a janela "
                               "RescuePlan { grow: true, system_frame: true }\n",
                               0),
              0u)
        << log.text();
  }
  {
    Rig rig;
    // A window that already has its system frame is still grown, but the plan doesn't ask for the
    // frame again.
    rig.win->decorated = true;
    std::atomic<bool> opened{false};
    StderrCapture log;
    frontend_watchdog(rig.handle(), opened);
    EXPECT_NE(log.text().find("RescuePlan { grow: true, system_frame: false }"), std::string::npos);
  }
  EXPECT_EQ(duration_text(std::chrono::seconds(6)), "6s");
}

TEST(WindowCommands, NeedTheCallersWindowAndMarkTheFrontendOpened) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto states = std::make_shared<StateRegistry>();
  Dispatcher d(app, states, &Runtime::shared());
  register_window_commands(d);

  // No window: the lookup's error, nothing else.
  auto r = d.run_now(*find_command("window_grow"), nlohmann::json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error), "the calling web view is not a web-view window");
  // Quitting doesn't depend on the caller's window, so it succeeds while the registry is still
  // empty.
  EXPECT_TRUE(d.run_now(*find_command("app_request_quit"), nlohmann::json::object()).ok());

  auto win = std::make_shared<FakeWindow>();
  auto main = std::make_shared<MainWindow>(app, win, nullptr, nullptr, quick());
  // From here on the window lookup succeeds, because the commands find the window through this
  // registry.
  states->manage(main);
  auto ready = d.run_now(*find_command("splash_ready"), nlohmann::json::object());
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(ready.value.is_null());
  EXPECT_TRUE(main->frontend_opened.load());
  // Reporting ready only sets the flag; growing is left to its own command.
  EXPECT_TRUE(win->placements.empty());

  win->client = PhysRect{740, 360, 440, 320};
  auto grown = d.run_now(*find_command("window_grow"), nlohmann::json::object());
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown.value, true);
  // The first call left the window at its working size, past the opening limit, so repeating the
  // command does nothing and answers false.
  auto again = d.run_now(*find_command("window_grow"), nlohmann::json::object());
  EXPECT_EQ(again.value, false);
}

TEST(WindowEvents, FocusAndResizeMoveTheFocusIntoThePage) {
  Rig rig;
  on_window_event(WindowEvent::FocusGained, rig.handle(), nullptr);
  on_window_event(WindowEvent::Resized, rig.handle(), nullptr);
  drain(*rig.app);
  // One focus for each of the two events.
  EXPECT_EQ(rig.win->webview_focuses, 2);
}

TEST(WindowBackdrop, OnlyAutoSpeaksAndNothingIsChanged) {
  {
    StderrCapture log;
    apply_window_backdrop("auto");
    EXPECT_EQ(log.text().rfind("[window] Mica indisponivel: ", 0), 0u);
    // The first newline is also the last character, so exactly one line was written.
    EXPECT_EQ(log.text().find('\n'), log.text().size() - 1);
  }
  {
    StderrCapture log;
    apply_window_backdrop("solid");
    EXPECT_EQ(log.text(), "");
  }
  // Only the exact word "solid" is kept. A capital letter or a leading space is enough to fall
  // back to "auto".
  struct Case {
    const char* stored;
    const char* word;
  } cases[] = {{"solid", "solid"}, {"auto", "auto"}, {"Solid", "auto"}, {" solid", "auto"}, {"", "auto"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_backdrop(c.stored), c.word) << c.stored;
}

}  // namespace
