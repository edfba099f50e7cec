// Runs the real program's host under Xvfb and drives its page through
// window.__VELMOR__, the same way the page itself does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "fakes/xvfb.h"

namespace velmor::e2e {
host::GtkHost* g_host = nullptr;
nlohmann::json g_opening;
}  // namespace velmor::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!velmor::fakes::ensure_display()) {
    std::fprintf(stderr, "no display and Xvfb could not start\n");
    return 1;
  }
  // A private data folder for the web view's storage and the program's files;
  // a test that runs the program twice hands both runs the same one, and
  // removes it itself.
  char tmpl[] = "/tmp/velmor-e2e-XXXXXX";
  const char* kept = std::getenv("VELMOR_E2E_DATA_HOME");
  const char* dir = kept ? kept : ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", dir, 1);
  ::setenv("XDG_CONFIG_HOME", dir, 1);
#ifdef VELMOR_E2E_SAVED_WINDOW_STATE
  // A saved window state from an earlier run: the window must still open at its
  // configured size, centred and not full screen.
  {
    auto data = std::filesystem::path(dir) / "com.halventlab.velmor";
    std::filesystem::create_directories(data);
    std::ofstream(data / ".window-state.json") << R"({"main": {"x": 7, "y": 9, "fullscreen": true}})";
  }
#endif
  velmor::host::RunOptions options;
  int result = 1;
  // The window as it opens, before the page asks for the working size.
  options.after_setup = [](velmor::host::GtkHost& host) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(host.window(), &w, &h);
    gtk_window_get_position(host.window(), &x, &y);
    GdkRectangle mon;
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &mon);
    velmor::e2e::g_opening = {
        {"w", w},
        {"h", h},
        {"x", x},
        {"y", y},
        {"decorated", static_cast<bool>(gtk_window_get_decorated(host.window()))},
        {"fullscreen", gtk_widget_get_window(GTK_WIDGET(host.window())) &&
                           (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(host.window()))) &
                            GDK_WINDOW_STATE_FULLSCREEN) != 0},
        {"mw", mon.width},
        {"mh", mon.height}};
  };
  if (velmor::e2e::configure) {
    velmor::host::RunOptions own;
    velmor::e2e::configure(own);
    if (!own.args.empty()) options.args = own.args;
    if (own.resource_folder) options.resource_folder = own.resource_folder;
    if (own.after_setup)
      options.after_setup = [first = options.after_setup, then = own.after_setup](velmor::host::GtkHost& host) {
        first(host);
        then(host);
      };
  }
  std::thread tests;
  options.on_page_loaded = [&](velmor::host::GtkHost& host) {
    velmor::e2e::g_host = &host;
    tests = std::thread([&] {
      // The page's module script may still be running when the load finishes.
      velmor::host::call_js(host, "while (!window.__VELMOR__) await new Promise(r => setTimeout(r, 20)); return true;");
      result = RUN_ALL_TESTS();
      host.post_main([&host] { host.exit_now(0); });
    });
  };
  velmor::host::run(options);
  if (tests.joinable()) tests.join();
  std::error_code ec;
  if (!kept) std::filesystem::remove_all(dir, ec);
  std::fflush(nullptr);
  std::_Exit(result);
}

namespace velmor::e2e {

std::filesystem::path artifacts_dir() {
  std::filesystem::path dir = std::filesystem::path(VELMOR_BINARY_DIR) / "tests" / "e2e-page-artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

PageShot::~PageShot() {
  if (surface) cairo_surface_destroy(surface);
}

std::shared_ptr<PageShot> screenshot(const std::string& name) {
  auto shot = std::make_shared<PageShot>();
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  on_main([shot, done] {
    struct Pending {
      std::shared_ptr<PageShot> shot;
      std::shared_ptr<std::promise<void>> done;
    };
    auto* pending = new Pending{shot, done};  // NOLINT: released in the callback
    webkit_web_view_get_snapshot(
        g_host->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          p->shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          p->done->set_value();
        },
        pending);
  });
  EXPECT_EQ(ready.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
  EXPECT_NE(shot->surface, nullptr) << "screenshot " << name;
  if (shot->surface) {
    EXPECT_EQ(cairo_surface_write_to_png(shot->surface, (artifacts_dir() / (name + ".png")).c_str()),
              CAIRO_STATUS_SUCCESS)
        << "screenshot " << name;
  }
  return shot;
}

}  // namespace velmor::e2e
