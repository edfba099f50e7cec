#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include <cairo.h>

#include "host/gtk_host.h"
#include "host/js_eval.h"

namespace velmor::e2e {
extern host::GtkHost* g_host;
// The window "main" right after setup, before the page grows it.
extern nlohmann::json g_opening;

// A test program may define this to adjust the run (it is optional); its
// after_setup runs after the harness's own.
void configure(host::RunOptions& options) __attribute__((weak));

// Runs `fn` on the main thread and waits for it. A main thread that does not run
// it within 30 s ends the test program with a message instead of hanging it.
template <class F>
auto on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto p = std::make_shared<std::promise<R>>();
  auto done = p->get_future();
  bool posted = g_host->post_main([p, fn = std::forward<F>(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      p->set_value();
    } else {
      p->set_value(fn());
    }
  });
  if (!posted || done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the main thread did not run the test's work within 30 s\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  return done.get();
}

// A sidecar method called through the page's `tunnel_call`: {"ok": result} or
// {"error": the rejection}.
inline nlohmann::json tunnel_call(const std::string& command, const nlohmann::json& args) {
  auto r =
      host::call_js(*g_host,
                    "return await window.__VELMOR__.invoke('tunnel_call', {command: " + nlohmann::json(command).dump() +
                        ", args: " + args.dump() + "}).then(v => ({ok: v}), e => ({error: e}));",
                    60000);
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

// The build tree's folder of page screenshots, made when missing.
std::filesystem::path artifacts_dir();

// The window's page as an image (none when the web view gave none), also
// written as `name`.png among the artifacts.
struct PageShot {
  cairo_surface_t* surface = nullptr;
  PageShot() = default;
  PageShot(const PageShot&) = delete;
  PageShot& operator=(const PageShot&) = delete;
  ~PageShot();
};
std::shared_ptr<PageShot> screenshot(const std::string& name);
}  // namespace velmor::e2e
