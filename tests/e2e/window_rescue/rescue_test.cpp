// A page that never reports: the watchdog rescues the window 6 s after setup.
// The page's two window commands answer without touching the window here, so
// the program sees a page that never called them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/main_window.h"
#include "common/folders.h"
#include "fakes/xvfb.h"
#include "host/gtk_host.h"
#include "host/js_eval.h"

using namespace velmor;
using nlohmann::json;

namespace {

host::GtkHost* g_host = nullptr;
std::chrono::steady_clock::time_point g_setup_done;

template <class F>
auto on_main(F&& fn) -> decltype(fn()) {
  std::promise<decltype(fn())> p;
  g_host->post_main([&] { p.set_value(fn()); });
  return p.get_future().get();
}

json window_state() {
  return on_main([] {
    int w = 0, h = 0;
    gtk_window_get_size(g_host->window(), &w, &h);
    return json{{"w", w}, {"h", h}, {"decorated", (bool)gtk_window_get_decorated(g_host->window())},
                {"resizable", (bool)gtk_window_get_resizable(g_host->window())}};
  });
}

TEST(FrontendWatchdog, RescuesAWindowWhosePageNeverReported) {
  auto main = g_host->states()->get<app::MainWindow>();
  ASSERT_TRUE(main);
  // Before the 6 s: still the frameless splash.
  std::this_thread::sleep_until(g_setup_done + std::chrono::milliseconds(4500));
  EXPECT_EQ(window_state(), (json{{"w", 440}, {"h", 320}, {"decorated", false}, {"resizable", false}}));
  EXPECT_FALSE(main->frontend_opened.load());

  json s;
  while (std::chrono::steady_clock::now() < g_setup_done + std::chrono::seconds(15)) {
    s = window_state();
    if (s["resizable"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - g_setup_done, std::chrono::milliseconds(6000));
  EXPECT_EQ(s, (json{{"w", 1380}, {"h", 880}, {"decorated", true}, {"resizable", true}}));

  std::ifstream in(*app_log_folder() / "app.log");
  std::stringstream log;
  log << in.rdbuf();
  if (!log.str().empty()) {
    EXPECT_NE(log.str().find("[window] o frontend nao sinalizou a abertura em 6s; resgatando a janela "
                             "RescuePlan { grow: true, system_frame: true }\n"),
              std::string::npos)
        << log.str();
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!velmor::fakes::ensure_display()) {
    std::fprintf(stderr, "no display and Xvfb could not start\n");
    return 1;
  }
  char tmpl[] = "/tmp/velmor-e2e-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", dir, 1);
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  host::RunOptions options;
  options.after_setup = [](host::GtkHost& host) {
    g_setup_done = std::chrono::steady_clock::now();
    host.dispatcher().set_body("splash_ready", [](app::Invocation&) { return app::Answer::json(nullptr); });
    host.dispatcher().set_body("window_grow", [](app::Invocation&) { return app::Answer::json(false); });
  };
  int result = 1;
  std::thread tests;
  options.on_page_loaded = [&](host::GtkHost& host) {
    g_host = &host;
    tests = std::thread([&] {
      host::call_js(host, "while (!window.__VELMOR__) await new Promise(r => setTimeout(r, 20)); return true;");
      result = RUN_ALL_TESTS();
      host.post_main([&host] { host.exit_now(0); });
    });
  };
  host::run(options);
  if (tests.joinable()) tests.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(nullptr);
  std::_Exit(result);
}
