/*
 * Takes the main window from hidden splash to working size. grow_window leads: it opens a hidden
 * window, plans the growth, animates it, waits for the last size to arrive and ends in
 * finish_window_growth; frontend_watchdog calls it as a rescue. These functions run off the event
 * loop's thread and send window work there as tasks, inside which current_frame,
 * plan_window_growth and set_client_rect do the reading and placing. The stop token cuts the waits
 * short.
 */
#include "app/window_ops.h"

#include <cmath>

#include "app/log.h"

namespace velmor::app {

namespace detail {

void log_post_failed() { log_bare("[window] nao foi possivel agendar tarefa na thread principal"); }

void log_no_reply(std::chrono::milliseconds limit) {
  log_bare("[window] a thread principal nao respondeu em " + std::to_string(limit.count()) + " ms");
}

}  // namespace detail

bool run_on_main_thread_done(const WindowHandle& w, std::function<void(WindowOps&)> task) {
  std::function<bool(WindowOps&)> wrapped = [task = std::move(task)](WindowOps& ops) {
    task(ops);
    return true;
  };
  return run_on_main_thread_with_timeout<bool>(w, std::move(wrapped)).has_value();
}

bool pause_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is never true and nobody notifies this local variable, so only the deadline or a
  // stop ends the wait, and stop_requested tells which.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::optional<Rect> current_frame(WindowOps& ops) {
  auto pos = ops.client_position();
  if (!pos) return std::nullopt;
  auto size = ops.client_size();
  if (!size) return std::nullopt;
  return to_logical(PhysRect{pos->x, pos->y, size->width, size->height}, ops.scale_factor());
}

std::optional<Rect> visible_area(WindowOps& ops) {
  auto area = ops.monitor_work_area();
  if (!area) return std::nullopt;
  return to_logical(*area, ops.scale_factor());
}

void set_client_rect(WindowOps& ops, const Rect& rect) {
  // Margins are read again on every call because set_window_pos takes the outer rectangle, and the
  // frame around the client area can change in between, as when the watchdog asks for a system
  // frame.
  Margins m = frame_margins(ops.outer_position(), ops.outer_size(), ops.client_position(), ops.client_size());
  ops.set_window_pos(window_pos_for_client(rect, ops.scale_factor(), m));
}

std::optional<std::pair<Rect, Rect>> plan_window_growth(WindowOps& ops) {
  auto frame = current_frame(ops);
  if (!frame) {
    log_bare("[window] quadro atual indisponivel; a janela nao cresce");
    return std::nullopt;
  }
  // This also keeps growth from repeating: a later grow_window that finds the client area above
  // 442x322 plans nothing.
  if (!within_opening_size(*frame)) {
    log_bare("[window] a janela ja saiu do tamanho de abertura: " + rect_text(*frame));
    return std::nullopt;
  }
  auto area = visible_area(ops);
  Rect target = growth_target(*frame, area);
  log_bare("[window] crescendo de " + rect_text(*frame) + " para " + rect_text(target) + ", area visivel " +
           rect_text(area));
  return std::make_pair(*frame, target);
}

void focus_webview(const WindowHandle& w) {
  if (!w.ops) return;
  if (w.app && w.app->on_main_thread()) {
    w.ops->focus_webview();
    return;
  }
  if (w.app) {
    auto ops = w.ops;
    (void)w.app->post_main([ops] { ops->focus_webview(); });
  }
}

// Returns true when the window was found hidden, even if a stop or a missed reply kept it from
// being shown. Without an answer to the first query it returns false and leaves the window alone.
bool open_window(const WindowHandle& w) {
  // A visibility query that fails counts as hidden.
  std::function<bool(WindowOps&)> hidden_q = [](WindowOps& ops) {
    auto v = ops.is_visible();
    return !(v && *v);
  };
  auto hidden = run_on_main_thread_with_timeout<bool>(w, hidden_q);
  if (!hidden || !*hidden) return false;

  std::function<std::optional<Rect>(WindowOps&)> before_q = [](WindowOps& ops) {
    auto before = current_frame(ops);
    // The frame is read before the restore so that splash_rect can tell a moved window from one
    // that stayed in place.
    ops.restore_saved_position();
    return before;
  };
  std::optional<Rect> before;
  if (auto r = run_on_main_thread_with_timeout<std::optional<Rect>>(w, before_q)) before = *r;

  if (!pause_for(w.timings.pause_in_opening, w.stop)) return true;

  run_on_main_thread_done(w, [before](WindowOps& ops) {
    // Asked again because the window may have been shown during the pause, and a visible one must
    // not jump.
    if (auto v = ops.is_visible(); v && *v) return;
    auto now = current_frame(ops);
    if (before && now && within_opening_size(*now)) set_client_rect(ops, splash_rect(*before, *now, visible_area(ops)));
    ops.show();
    ops.focus();
    log_bare("[window] abertura em " + rect_text(current_frame(ops)));
  });
  return true;
}

void finish_window_growth(const WindowHandle& w) {
  run_on_main_thread_done(w, [](WindowOps& ops) {
    ops.set_resizable(true);
    // The size is read before the saved fullscreen state is restored, so the minimum derives from
    // the grown window and not from a fullscreen one.
    auto [mw, mh] = min_size_after_growth(ops.client_size(), ops.scale_factor());
    ops.set_min_size_logical(mw, mh);
    ops.restore_saved_fullscreen();
  });
  focus_webview(w);
}

bool grow_window(const WindowHandle& w) {
  using clock = std::chrono::steady_clock;
  if (open_window(w)) pause_for(w.timings.pause_after_show, w.stop);

  std::function<std::optional<std::pair<Rect, Rect>>(WindowOps&)> plan_q = [](WindowOps& ops) {
    return plan_window_growth(ops);
  };
  auto reply = run_on_main_thread_with_timeout<std::optional<std::pair<Rect, Rect>>>(w, plan_q);
  // An empty reply means no answer, an empty plan means no growth; either way the window is still
  // made resizable and given its minimum size.
  if (!reply || !*reply) {
    finish_window_growth(w);
    return false;
  }
  const auto [from, to] = **reply;

  // The clock sets the length: a slow event loop gives fewer, larger steps.
  const auto start = clock::now();
  const double length = std::chrono::duration<double>(w.timings.animation).count();
  uint64_t frames = 0;
  Rect last = from;
  for (;;) {
    double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    // After 130 of 520 ms p is 0.25; a length of 0 jumps straight to the target.
    double p = length > 0 ? std::min(elapsed / length, 1.0) : 1.0;
    last = animation_frame(from, to, p);
    // Waiting for each step, up to the reply limit, keeps frames from piling up on a slow event
    // loop.
    run_on_main_thread_done(w, [frame = last](WindowOps& ops) { set_client_rect(ops, frame); });
    ++frames;
    if (p >= 1 || w.stop.stop_requested()) break;
    pause_for(w.timings.frame_pause, w.stop);
  }

  // The window system applies a size some time after it is asked, later still
  // when it is busy. Read the final frame (and let the window become resizable,
  // which keeps the size it has then) only once the last step has arrived, or
  // the wait for it is over: otherwise the window stays at an earlier step.
  std::function<std::optional<Rect>(WindowOps&)> final_q = [](WindowOps& ops) { return current_frame(ops); };
  std::optional<Rect> final_frame;
  const auto settle_until = clock::now() + w.timings.reply_limit;
  for (;;) {
    auto r = run_on_main_thread_with_timeout<std::optional<Rect>>(w, final_q);
    if (!r) break;
    final_frame = *r;
    // The deadline ends the loop when the window system settles on a rectangle other than the one
    // asked for.
    if (!final_frame || *final_frame == last || clock::now() >= settle_until || w.stop.stop_requested()) break;
    if (!pause_for(w.timings.frame_pause, w.stop)) break;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
  log_bare("[window] tamanho de trabalho " + rect_text(final_frame) + " em " + std::to_string(ms) + " ms e " +
           std::to_string(frames) + " quadros");
  finish_window_growth(w);
  return true;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void frontend_watchdog(const WindowHandle& w, const std::atomic<bool>& frontend_opened) {
  if (!pause_for(w.timings.watchdog_wait, w.stop)) return;
  std::function<bool(WindowOps&)> frame_q = [](WindowOps& ops) {
    auto f = ops.has_system_frame();
    // True only when the reading succeeded and found no system frame, so system_frame below means
    // that one has to be added.
    return f.has_value() && !*f;
  };
  // A query that fails (or gets no answer) only grows the window.
  bool system_frame = run_on_main_thread_with_timeout<bool>(w, frame_q).value_or(false);
  // Checked after the query, so a page that reports while the reply is awaited still cancels the
  // rescue.
  if (frontend_opened.load(std::memory_order_relaxed)) return;
  log_bare("[window] o frontend nao sinalizou a abertura em " + duration_text(w.timings.watchdog_wait) +
           "; resgatando a janela RescuePlan { grow: true, system_frame: " + (system_frame ? "true" : "false") + " }");
  if (system_frame && w.app) {
    auto ops = w.ops;
    (void)w.app->post_main([ops] { ops->set_system_frame(true); });
  }
  grow_window(w);
}

}  // namespace velmor::app
