/*
 * Filters the requested paths, posts the drag to the main thread and blocks the caller until an
 * answer or the deadline. The answer travels through a promise as plain text, where an empty
 * string means the drag started. Each failure gets its own code: nothing left to drag, no running
 * loop, no answer in time, or a refusal by the host.
 */
#include "workspace/desktop/drag_out.h"

#include <future>
#include <sys/stat.h>

#include "app/i18n.h"
#include "app/log.h"

namespace velmor::workspace {

namespace {

bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

NativeError native(const char* code, const char* key, const app::TrArgs& args = {}) {
  return NativeError{code, app::tr(key, args)};
}

}  // namespace

std::vector<std::string> drag_out_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (auto& p : paths) {
    if (p.empty() || has_control_character(p) || p[0] != '/') continue;
    struct stat st {};
    // A link whose target is gone fails here and is left out; one bad entry does not reject the
    // others.
    if (::stat(p.c_str(), &st) != 0) continue;
    kept.push_back(p);
  }
  return kept;
}

Status fs_drag_out(const std::shared_ptr<app::AppHandle>& app, const std::vector<std::string>& paths,
                   std::chrono::milliseconds wait) {
  auto kept = drag_out_paths(paths);
  if (kept.empty()) return native("not_found", "native.error.dragMissing");
  // Shared with the task, because the caller may time out and return while the task is still
  // queued and will set the value later.
  auto reply = std::make_shared<std::promise<std::string>>();
  auto answer = reply->get_future();
  // Fixed before posting, so time spent in the post call counts against the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The task holds the host weakly: a loop that never runs it must not keep
  // the host (and the task queue it owns) alive.
  bool posted = app->post_main([weak = std::weak_ptr<app::AppHandle>(app), kept, reply] {
    std::string err;
    try {
      auto host = weak.lock();
      err = host ? host->start_drag_out(kept) : "the window is gone";
    } catch (const std::exception& e) {
      err = e.what();
    }
    try {
      reply->set_value(std::move(err));
    } catch (...) {
    }
  });
  if (!posted) return native("io", "native.error.dragMainThread", {{"error", "main loop is not running"}});
  if (answer.wait_until(deadline) != std::future_status::ready) return native("timeout", "native.error.dragNoResponse");
  std::string err;
  try {
    err = answer.get();
  } catch (...) {
    // The main thread dropped the task without answering.
    return native("timeout", "native.error.dragNoResponse");
  }
  if (err.empty()) return ok_status();
  app::log_line("[arquivos] arrastar para fora recusado: " + err);
  return native("unsupported", "native.error.dragUnsupported");
}

}  // namespace velmor::workspace
