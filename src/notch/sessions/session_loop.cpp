#include "notch/sessions/session_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/clock.h"
#include "common/thread_name.h"
#include "notch/poll/usage_poll.h"
#include "notch/sessions/claude_sessions.h"
#include "notch/sessions/codex_sessions.h"
#include "notch/sessions/transcript_state.h"
#include "notch/state/session_summary.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::notch {

namespace fs = std::filesystem;

namespace {

// Waits up to one second; true when the loop should go on.
bool pause_between_rounds(const std::atomic<bool>& running, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // A stop request ends the wait at once. A cleared running flag (which nobody
  // signals; the program's exit also asks the thread to stop) is looked at
  // after the pause: the thread ends within a round.
  if (cv.wait_for(lk, stop, std::chrono::seconds(1), [&] { return !running.load(); })) return false;
  return running.load() && !stop.stop_requested();
}

std::shared_ptr<TranscriptMemo> memo_of(SessionStore& store, const std::string& target_id) {
  std::lock_guard lk(store.mu);
  auto& slot = store.data.memos[target_id];
  if (!slot) slot = std::make_shared<TranscriptMemo>();
  return slot;
}

std::shared_ptr<CodexProcessMemo> codex_memo_of(SessionStore& store) {
  std::lock_guard lk(store.mu);
  auto& slot = store.data.codexProcesses;
  if (!slot) slot = std::make_shared<CodexProcessMemo>();
  return slot;
}

}  // namespace

void notch_sessions_round(NotchState& notch, agents::ProcessProbe* probe) {
  auto& store = *notch.sessionStore;

  // 1. The live terminals, when the terminal manager is there.
  if (auto registry = notch.states.lock()) {
    if (auto terminals = registry->get<terminal::TerminalManager>()) {
      TerminalIndex index;
      for (const auto& t : terminals->list_terminal_infos())
        if (t.alive && t.pid) index.emplace_back(t.tag, *t.pid);
      std::lock_guard lk(store.mu);
      store.data.terminalIndex = std::move(index);
    }
  }
  // 2-4. Targets, the round's time, a copy of the index.
  const auto targets = notch_targets(notch);
  const uint64_t now = now_ms();
  TerminalIndex index;
  {
    std::lock_guard lk(store.mu);
    index = store.data.terminalIndex;
  }
  // 5. The process table.
  std::shared_ptr<agents::ProcessProbe> shared;
  if (!probe) {
    shared = agents::shared_process_probe();
    probe = shared.get();
  }
  probe->refresh_if_changed();

  // The Codex processes of the terminals, looked for only when a Codex target is there.
  std::vector<RunningCodex> codex_running;
  if (std::any_of(targets.begin(), targets.end(),
                  [](const usage::UsageTarget& t) { return t.provider == prefs::AgentKind::Codex; }))
    codex_running = running_codex_processes(*probe, index, notch.homeDir, *codex_memo_of(store));

  // 6. Per target; a later target with the same id replaces an earlier one.
  SessionMap round;
  for (const auto& target : targets) {
    std::vector<NotchSession> list;
    if (target.provider == prefs::AgentKind::Claude) {
      auto memo = memo_of(store, target.id);
      const fs::path folder = target.folder.empty() ? fs::path(target.configDir) : target.folder;
      list = scan_claude_sessions(*probe, target.id, folder, *memo, index, now);
    } else if (auto session = codex_rollout_session(target, now, codex_running)) {
      list.push_back(std::move(*session));
    }
    if (list.empty())
      round.erase(target.id);
    else
      round[target.id] = std::move(list);
  }

  // 7-9. Store, and tell the page only of a change.
  if (auto payload = publish_sessions(store, round); payload && notch.app) notch.app->emit(kSessionsEvent, *payload);
}

void notch_sessions_loop(NotchState notch, std::shared_ptr<std::atomic<bool>> running, std::stop_token stop) {
  while (running->load() && !stop.stop_requested()) {
    try {
      notch_sessions_round(notch);
    } catch (...) {
      // A failed round leaves the store as it was; the next one starts afresh.
    }
    if (!pause_between_rounds(*running, stop)) break;
  }
}

void NotchThreads::stop() {
  for (auto* t : {&sessions, &usage_poll}) t->request_stop();
  for (auto* t : {&sessions, &usage_poll})
    if (t->joinable()) t->join();
}

std::shared_ptr<NotchThreads> start_notch_threads(const std::shared_ptr<NotchState>& notch) {
  auto threads = std::make_shared<NotchThreads>();
  if (notch->running->exchange(true)) return threads;
  threads->sessions = std::jthread([state = *notch, running = notch->running](std::stop_token stop) {
    set_thread_name("notch-sessoes");
    notch_sessions_loop(state, running, stop);
  });
  threads->usage_poll = std::jthread([state = *notch, running = notch->running](std::stop_token stop) {
    set_thread_name("notch-uso");
    usage_poll_loop(state, running, stop);
  });
  return threads;
}

}  // namespace velmor::notch
