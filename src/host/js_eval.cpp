/*
 * Runs a script in the web view from another thread and blocks until its result or the timeout.
 * The call is posted to the main thread, whose loop later runs the callback that fulfils the
 * promise; waiting on that same thread would block the loop that has to deliver the answer.
 */
#include "host/js_eval.h"

#include <chrono>
#include <future>

namespace velmor::host {

JsResult call_js(GtkHost& host, const std::string& body, int timeout_ms) {
  // Shared with the callback, because the script may finish after the timeout, when this function
  // has already returned.
  auto promise = std::make_shared<std::promise<JsResult>>();
  auto future = promise->get_future();
  std::string wrapped =
      "const __v = await (async () => {" + body + "})(); return JSON.stringify(__v === undefined ? null : __v);";
  host.post_main([&host, wrapped, promise] {
    struct Ctx {
      std::shared_ptr<std::promise<JsResult>> p;
    };
    webkit_web_view_call_async_javascript_function(
        host.view(), wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          JsResult r;
          if (!v) {
            r.error = err ? err->message : "javascript failed";
            if (err) g_error_free(err);
          } else {
            char* s = jsc_value_to_string(v);
            r.ok = true;
            // Parsing without exceptions matters here, as one must not unwind through the C code
            // that calls this callback.
            r.value = nlohmann::json::parse(s ? s : "null", nullptr, false);
            g_free(s);
            g_object_unref(v);
          }
          ctx->p->set_value(std::move(r));
        },
        new Ctx{promise});  // NOLINT: freed in the callback
  });
  if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
    return JsResult{false, nullptr, "timed out"};
  return future.get();
}

}  // namespace velmor::host
