/*
 * Connects the page's terminal commands to the terminal code and sets up and ends the terminals of
 * a run. A command body reads its arguments from the Invocation, calls one operation and turns the
 * result into an Answer. Apart from shell_probe, the bodies work on the TerminalManager that
 * setup_terminals puts in the state registry, so setup has to run before they are called. The
 * function setup returns is the matching shutdown.
 */
#include "workspace/terminal/terminal_commands.h"

#include "app/dispatcher.h"
#include "app/state_registry.h"
#include "common/folders.h"
#include "workspace/terminal/shell.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/terminal_spawn.h"
#include "workspace/terminal/view_lease.h"
#include "prefs/prefs_state.h"
#include "workspace/terminal/agent_launch.h"
#include "workspace/terminal/presentation.h"
#include "workspace/terminal/saved_store.h"
#include "workspace/terminal/saved_terminals.h"
#include "workspace/terminal/terminal_loops.h"
#include "workspace/terminal/terminal_metrics.h"

namespace velmor::terminal {

namespace {

using app::Answer;
using app::Invocation;

// Success without a value is answered as JSON null; a failure carries the status's own error.
Answer status_answer(const Status& s) { return s ? Answer::json(nullptr) : Answer::fail(s.error()); }

Answer info_answer(const TerminalInfo& info) { return Answer::ordered(serialize_terminal_info(info)); }

Answer pty_spawn(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  SpawnRequest req;
  req.cwd = inv.text("cwd");
  req.cols = inv.u16("cols");
  req.rows = inv.u16("rows");
  // Without a cursor position the terminal starts at row 1, column 1, the top left corner, as
  // terminals count from 1. A missing tag becomes an empty one, which the saved store refuses, so
  // nothing is saved under it.
  req.cursor_row = inv.opt_u16("cursorRow").value_or(1);
  req.cursor_col = inv.opt_u16("cursorCol").value_or(1);
  req.tag = inv.opt_text("tag").value_or("");
  req.channel = inv.channel("onOutput");
  auto info = spawn_terminal(*m, std::move(req));
  if (!info) return Answer::fail(info.error());
  return info_answer(*info);
}

// The handle pairs the terminal's output with its info. Replay sends to the new channel under the
// local subscriber key, the same key pty_ack uses; if it reports false, the session has ended and
// no info is returned.
Answer pty_attach(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  auto handle = m->terminal_handle(inv.u32("id"));
  if (!handle) return Answer::fail(handle.error());
  if (!handle->first->replay(SubscriberKey::local(), inv.channel("onOutput")))
    return Answer::fail_text(session_ended());
  return info_answer(handle->second);
}

Answer pty_ack(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  // Only the output pointer is taken inside with_terminal; the acknowledgement runs after that
  // call has returned, so it does not extend the access to the entry.
  auto output = m->with_terminal(inv.u32("id"), [](TerminalEntry& e) { return e.output; });
  if (!output) return Answer::fail(output.error());
  (*output)->acknowledge(SubscriberKey::local(), inv.u64("bytes"));
  return Answer::json(nullptr);
}

Answer pty_write(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  // Input is decoded in full before the terminal is touched, so malformed data writes nothing.
  // Without "binary" it is treated as text.
  auto bytes = encode_terminal_input(inv.text("data"), inv.opt_bool("binary").value_or(false));
  if (!bytes) return Answer::fail(bytes.error());
  return status_answer(write_terminal_input(*m, inv.u32("id"), std::move(*bytes)));
}

Answer pty_resize(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  return status_answer(resize_terminal(*m, inv.u32("id"), inv.u16("cols"), inv.u16("rows")));
}

Answer pty_kill(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  return status_answer(kill_terminal(*m, inv.u32("id")));
}

Answer pty_list(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  auto out = nlohmann::ordered_json::array();
  for (const auto& info : m->list_terminal_infos()) out.push_back(serialize_terminal_info(info));
  return Answer::ordered(out);
}

// Shared by claim, renew and release, so the page gets the same lease object from all three.
Answer lease_answer(const Result<ViewLease>& r) {
  if (!r) return Answer::fail(r.error());
  return Answer::ordered(serialize_view_lease(*r));
}

Answer pty_view_claim(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  return lease_answer(claim_view(*m, inv.u32("id"), ViewOwner::local(), inv.u16("cols"), inv.u16("rows")));
}

// Renew and release name a lease by its id, which claim does not ask for, so a claim has to come
// first. All three act as the local owner.
Answer pty_view_renew(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  return lease_answer(
      renew_view(*m, inv.u32("id"), ViewOwner::local(), inv.u64("leaseId"), inv.u16("cols"), inv.u16("rows")));
}

Answer pty_view_release(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  return lease_answer(release_view(*m, inv.u32("id"), ViewOwner::local(), inv.u64("leaseId")));
}

Answer pty_presentation(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  // inv.record relies on the reader that register_commands sets under "TerminalPresentation". The
  // answer is the new revision number.
  auto rev = set_presentation(*m, inv.u32("id"), inv.record<TerminalPresentation>("presentation"));
  if (!rev) return Answer::fail(rev.error());
  return Answer::json(*rev);
}

Answer pty_saved(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  return Answer::ordered(saved_terminal(*m, inv.text("tag")));
}

Answer pty_saved_history(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  // Sent as raw bytes, since terminal output need not be valid UTF-8 and JSON strings must be.
  return Answer::raw(saved_terminal_history(*m, inv.text("tag")));
}

// Answers null whatever the tag; an ill-formed one is ignored by the store.
Answer pty_forget(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  forget_saved_terminal(*m, inv.text("tag"));
  return Answer::json(nullptr);
}

Answer pty_prune(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  // An empty list is valid and keeps only the tags of listed terminals.
  prune_saved_terminals(*m, inv.texts("keep"));
  return Answer::json(nullptr);
}

Answer pty_launch_agent(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  return status_answer(launch_agent_in_terminal(*m, inv.u32("id"), inv.text("agent"), inv.text("profile")));
}

Answer pty_metrics(Invocation& inv) {
  auto m = inv.state<TerminalManager>();
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : pty_metrics_collect(*m)) out.push_back(serialize_terminal_metrics(t));
  return Answer::ordered(out);
}

Answer shell_probe(Invocation& inv) {
  // Uses the preferences directly and needs no manager, so no terminal is listed for the probe.
  // The opener and the wait keep their defaults, so this call can block for the whole wait if the
  // shell stays silent.
  auto r = probe_shell(inv.text("shell"), inv.text("cwd"), terminal_prefs_for(inv));
  if (!r) return Answer::fail(r.error());
  return Answer::ordered(serialize_shell_probe_result(*r));
}

}  // namespace

void register_commands(app::Dispatcher& d) {
  d.set_body("pty_spawn", pty_spawn);
  d.set_body("pty_attach", pty_attach);
  d.set_body("pty_ack", pty_ack);
  d.set_body("pty_write", pty_write);
  d.set_body("pty_resize", pty_resize);
  d.set_body("pty_kill", pty_kill);
  d.set_body("pty_list", pty_list);
  d.set_body("shell_probe", shell_probe);
  d.set_body("pty_view_claim", pty_view_claim);
  d.set_body("pty_view_renew", pty_view_renew);
  d.set_body("pty_view_release", pty_view_release);
  // The name must match the record type that pty_presentation asks for, or its argument could not
  // be read.
  d.set_record_reader("TerminalPresentation", read_presentation_record);
  d.set_body("pty_presentation", pty_presentation);
  d.set_body("pty_saved", pty_saved);
  d.set_body("pty_saved_history", pty_saved_history);
  d.set_body("pty_forget", pty_forget);
  d.set_body("pty_prune", pty_prune);
  d.set_body("pty_launch_agent", pty_launch_agent);
  d.set_body("pty_metrics", pty_metrics);
}

void exit_terminals(const TerminalManager& m) {
  // The autosave stops first: a pass during the kill would find no agent in a
  // dying terminal and write its record without the resume command.
  if (m.loops) m.loops->stop();
  drop_warm_shell(m);
  stop_all_terminals(m);
}

// Builds the manager and returns the function that shuts it down. The steps are ordered: the store
// goes into the manager's constructor, the loops need the finished manager, and the warm shell
// starts last, once all of it is in place.
std::function<void()> setup_terminals(const std::shared_ptr<app::AppHandle>& app, app::StateRegistry& states) {
  auto home = home_folder();
  std::shared_ptr<SavedStore> store;
  // Without a known data folder the store stays null and terminals still work; only saving and
  // restoring are off.
  if (auto folder = terminal_state_folder()) store = std::make_shared<SavedStore>(*folder);
  // If the home folder is unknown, the temporary folder takes its place so that the manager can
  // still be built.
  auto manager = std::make_shared<TerminalManager>(home ? *home : temp_folder(), app::EventSink(app, "pty://exit"),
                                                   app::EventSink(app, "pty://view"), prefs_reader_for(states), store);
  manager->loops = std::make_shared<TerminalLoops>(*manager);
  states.manage(manager);
  if (auto prefs = states.get<prefs::PrefsState>()) {
    // The callback outlives this function inside the preferences, so it holds the manager weakly.
    // After the manager is gone it reports no folders.
    std::weak_ptr<TerminalManager> weak = manager;
    prefs->set_codex_folders_source([weak] {
      auto m = weak.lock();
      return m ? m->codex_folders_snapshot() : std::vector<std::filesystem::path>{};
    });
  }
  // The first terminal's shell starts now, beside the window and the page.
  start_warm_shell(*manager);
  // The closure shares ownership, so the manager is still alive when the caller runs the shutdown,
  // even if the registry has let go of it.
  return [manager] { exit_terminals(*manager); };
}

}  // namespace velmor::terminal
