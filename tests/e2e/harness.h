#pragma once

#include "host/gtk_host.h"
#include "host/js_eval.h"

namespace velmor::e2e {
extern host::GtkHost* g_host;
// The window "main" right after setup, before the page grows it.
extern nlohmann::json g_opening;

// Runs `fn` on the main thread and waits for it.
template <class F>
auto on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::promise<R> p;
  g_host->post_main([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return p.get_future().get();
}
}  // namespace velmor::e2e
