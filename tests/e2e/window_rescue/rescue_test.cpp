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
#include "e2e/harness.h"

using namespace velmor;
using nlohmann::json;

namespace {
std::chrono::steady_clock::time_point g_setup_done;
}  // namespace

namespace {

using e2e::g_host;
using e2e::on_main;

json window_state() {
  return on_main([] {
    int w = 0, h = 0;
    gtk_window_get_size(g_host->window(), &w, &h);
    return json{{"w", w},
                {"h", h},
                {"decorated", (bool)gtk_window_get_decorated(g_host->window())},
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

namespace velmor::e2e {
// The page's two window commands answer without touching the window.
void configure(host::RunOptions& options) {
  options.after_setup = [](host::GtkHost& host) {
    g_setup_done = std::chrono::steady_clock::now();
    host.dispatcher().set_body("splash_ready", [](app::Invocation&) { return app::Answer::json(nullptr); });
    host.dispatcher().set_body("window_grow", [](app::Invocation&) { return app::Answer::json(false); });
  };
}
}  // namespace velmor::e2e
