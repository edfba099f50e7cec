/*
 * Connects named commands to the preferences state and the agent profile operations. Each command
 * body takes its arguments from the invocation, runs the operation and turns the result or its
 * error into an answer. The record readers registered next to them convert JSON into typed values
 * and pass a reading error on unchanged.
 */
#include "prefs/commands/prefs_commands.h"

#include "prefs/agent_profile_ops.h"
#include "prefs/prefs_reader.h"
#include "prefs/prefs_state.h"
#include "prefs/prefs_writer.h"

namespace velmor::prefs {

namespace {

using app::Answer;
using app::Invocation;

Answer fail(const ErrorValue& e) { return Answer::fail_text(error_text(e)); }

Answer get_preferences(Invocation& inv) {
  return Answer::ordered(preferences_json(prefs_snapshot(*inv.state<PrefsState>())));
}

Answer set_preferences(Invocation& inv) {
  const Preferences& next = inv.record<Preferences>("next");
  auto state = inv.state<PrefsState>();
  // A copy taken before the update, so the callback below does not have to go back to the state
  // for it.
  const PrefsHooks hooks = state->hooks();
  auto stored = state->update(
      [&](Preferences& doc) {
        // The notch settings and the active profiles have writers of their own;
        // what the page sends for them is dropped.
        Preferences changed = next;
        // Both sections must leave the stored document before it is overwritten two lines down;
        // after that they would be lost.
        changed.notch = std::move(doc.notch);
        changed.agents = std::move(doc.agents);
        doc = std::move(changed);
        return ok_status();
      },
      [&](const Preferences& before, const Preferences& after) {
        if (hooks.chromium_path) hooks.chromium_path(after.devBrowser.chromiumPath);
        // Kinds are compared, not the raw texts: a change from "auto" to "other" is "auto" both
        // times and applies nothing, while "auto" to "solid" calls the hook. The other two hooks
        // get their value even when it did not change.
        const std::string kind = backdrop_kind(after.window.backdrop);
        if (kind != backdrop_kind(before.window.backdrop) && hooks.apply_backdrop) hooks.apply_backdrop(kind);
        if (hooks.keep_awake) hooks.keep_awake(after.network.keepAwakeWhilePaired);
      });
  if (!stored) return fail(stored.error());
  // Answers the document as stored, which can differ from the one sent in the two kept sections.
  return Answer::ordered(preferences_json(*stored));
}

Answer agent_profile_create(Invocation& inv) {
  auto id = create_agent_profile(inv.app_ptr().get(), inv.text("agent"), inv.text("name"));
  if (!id) return fail(id.error());
  return Answer::json(*id);
}

Answer agent_profile_select(Invocation& inv) {
  auto st = select_agent_profile(inv.app_ptr().get(), *inv.state<PrefsState>(), inv.text("agent"), inv.text("id"));
  if (!st) return fail(st.error());
  return Answer::json(nullptr);
}

}  // namespace

void register_commands(app::Dispatcher& d) {
  d.set_record_reader("Preferences", [](const nlohmann::json& v) -> Result<std::any> {
    auto p = preferences_from_value(v);
    if (!p) return Result<std::any>::fail(p.error());
    return std::any(std::move(p).value());
  });
  d.set_record_reader("NotchPreferences", [](const nlohmann::json& v) -> Result<std::any> {
    auto n = deserialize_notch_preferences(v);
    if (!n) return Result<std::any>::fail(n.error());
    return std::any(std::move(n).value());
  });
  d.set_body("get_preferences", get_preferences);
  d.set_body("set_preferences", set_preferences);
  d.set_body("agent_profile_create", agent_profile_create);
  d.set_body("agent_profile_select", agent_profile_select);
}

}  // namespace velmor::prefs
