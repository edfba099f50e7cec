/*
 * Answers the page's notch commands. The bodies in the unnamed namespace unpack an Invocation,
 * call a function that knows nothing of the dispatcher, and turn its result into an Answer. A
 * preference change runs in a fixed order: store, then the event, then, for the whole preference
 * set, a usage refresh on the same thread. A failed store returns before the event, so the page is
 * not told of a change that was not kept. notch_state_answer gathers preferences, targets,
 * sessions and usage into one object.
 */
#include "notch/commands/notch_commands.h"

#include <mutex>

#include "app/main_window.h"
#include "app/window_ops.h"
#include "notch/alerts/usage_refresh.h"
#include "notch/state/session_summary.h"
#include "notch/usage/usage_snapshots.h"
#include "prefs/prefs_reader.h"
#include "prefs/prefs_writer.h"

namespace velmor::notch {

namespace {

using app::Answer;
using app::Invocation;

// Brings the window "main" forward; each request's failure is ignored.
void raise_main_window(const NotchState& notch) {
  // The registry is held weakly and may be gone at shutdown; without it, or without a main window,
  // nothing is raised.
  auto registry = notch.states.lock();
  auto window = registry ? registry->get<app::MainWindow>() : nullptr;
  if (!window) return;
  auto raise = [](app::WindowOps& ops) {
    ops.unminimize();
    ops.show();
    ops.focus();
  };
  const app::WindowHandle handle = window->handle();
  // On the main thread the steps run in place; from another thread, or when the handle has no app,
  // they go through the hand-over call below.
  if (handle.app && handle.app->on_main_thread()) {
    raise(*handle.ops);
    return;
  }
  app::run_on_main_thread_done(handle, raise);
}

// Returns a copy made under the lock, so callers can walk it at length while a session round
// publishes the next map.
SessionMap published_sessions(const NotchState& notch) {
  std::lock_guard lk(notch.sessionStore->mu);
  return notch.sessionStore->data.published;
}

Answer notch_set_visibility(Invocation& inv) {
  // The text is wrapped as a JSON string so that the preferences' own deserializer judges it; its
  // error becomes the answer and nothing is stored.
  auto visibility = prefs::deserialize_notch_visibility(nlohmann::json(inv.record<std::string>("visibility")));
  if (!visibility) return Answer::fail(visibility.error());
  auto stored = set_notch_visibility(*inv.state<prefs::PrefsState>(), *inv.state<NotchState>(), *visibility);
  if (!stored) return Answer::fail(stored.error());
  return Answer::json(*stored);
}

Answer notch_set_prefs(Invocation& inv) {
  // The answer comes after the usage refresh that set_notch_prefs runs, so this command can take
  // as long as a whole collection.
  auto stored = set_notch_prefs(*inv.state<prefs::PrefsState>(), *inv.state<NotchState>(),
                                inv.record<prefs::NotchPreferences>("next"));
  if (!stored) return Answer::fail(stored.error());
  return Answer::ordered(prefs::notch_prefs_json(*stored));
}

Answer notch_focus_session(Invocation& inv) {
  // An unknown session is answered with false, not with a failure.
  return Answer::json(focus_notch_session(*inv.state<NotchState>(), inv.text("sessionId")));
}

Answer notch_refresh(Invocation& inv) {
  notch_refresh_usage(*inv.state<NotchState>(), inv.opt_text("profileId"));
  return Answer::json(nullptr);
}

// The page opens its settings on the event; when it cannot be told, the
// caller hears why.
Answer notch_open_settings(Invocation& inv) {
  // emit_checked returns the error text; an empty string means the event went out.
  if (std::string failed = inv.app().emit_checked(kOpenSettingsEvent, nullptr); !failed.empty())
    return Answer::fail_text(std::move(failed));
  return Answer::json(nullptr);
}

Answer notch_state(Invocation& inv) { return Answer::ordered(notch_state_answer(*inv.state<NotchState>())); }

}  // namespace

void emit_notch_prefs(const NotchState& notch) {
  if (notch.app) notch.app->emit_ordered(kPrefsEvent, prefs::notch_prefs_json(notch_prefs_snapshot(notch)));
}

// Both preference writers go through the preferences' one writer lock, so a
// concurrent set_preferences (or another notch writer) never undoes the change.
Result<std::string> set_notch_visibility(prefs::PrefsState& prefs, const NotchState& notch,
                                         prefs::NotchVisibility visibility) {
  auto stored = prefs.update([&](prefs::Preferences& doc) {
    // Changes this one field inside the update, so the other notch preferences keep what the
    // document holds at that moment.
    doc.notch.visibility = visibility;
    return ok_status();
  });
  if (!stored) return Result<std::string>::fail(stored.error());
  emit_notch_prefs(notch);
  return std::string(prefs::visibility_text(stored->notch.visibility));
}

Result<prefs::NotchPreferences> set_notch_prefs(prefs::PrefsState& prefs, NotchState& notch,
                                                const prefs::NotchPreferences& next) {
  auto stored = prefs.update([&](prefs::Preferences& doc) {
    // Replaces the whole notch section: a field the caller left at its default overwrites the
    // stored value.
    doc.notch = next;
    return ok_status();
  });
  if (!stored) return Result<prefs::NotchPreferences>::fail(stored.error());
  emit_notch_prefs(notch);
  // Must follow the store: the preferences decide which targets are shown, so a refresh before it
  // would work from the old choice.
  notch_refresh_usage(notch, std::nullopt);
  return next;
}

bool focus_notch_session(const NotchState& notch, const std::string& session_id) {
  auto session = find_published_session(*notch.sessionStore, session_id);
  // A session without a terminal tag cannot be focused, so the window stays where it is and the
  // answer is false.
  if (!session || !session->ptyTag) return false;
  if (notch.app) notch.app->emit(kFocusSessionEvent, nlohmann::json{{"ptyTag", *session->ptyTag}});
  raise_main_window(notch);
  return true;
}

// The parts are read one after another, not as one atomic picture; a change between two reads can
// show in one part and be absent from another.
nlohmann::ordered_json notch_state_answer(const NotchState& notch) {
  const auto prefs_copy = notch_prefs_snapshot(notch);
  // Kept unfiltered for "allProfiles", so targets the preferences leave out of "profiles" are
  // still listed there.
  const auto all_targets = usage_targets_cached(notch);
  const auto targets = usage::apply_notch_prefs_to_targets(all_targets, prefs_copy);
  const SessionMap sessions = published_sessions(notch);
  // Derived from the same copy as "sessions", so the two parts of the answer agree with one
  // another.
  const auto activity = activity_map(sessions);
  const auto profiles = usage::snapshots_for_targets(*notch.usageStore, targets);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["prefs"] = prefs::notch_prefs_json(prefs_copy);
  out["profiles"] = nlohmann::ordered_json::parse(usage::serialize_provider_snapshots(profiles));
  // ordered_json keeps its members in a vector, so adding a key to out can move the earlier ones.
  // by_profile must be filled completely before "activity" is added, or the reference would
  // dangle. Starting from an object also makes an empty map come out as {} and not null.
  auto& by_profile = out["sessions"] = nlohmann::ordered_json::object();
  for (const auto& [key, list] : sessions) {
    auto& arr = by_profile[key] = nlohmann::ordered_json::array();
    for (const auto& s : list) arr.push_back(notch_session_record(s));
  }
  auto& activity_out = out["activity"] = nlohmann::ordered_json::object();
  for (const auto& [key, a] : activity) activity_out[key] = profile_activity_record(a);
  out["allProfiles"] = usage::serialize_usage_targets(all_targets);
  return out;
}

void register_commands(app::Dispatcher& d) {
  d.set_body("notch_set_visibility", notch_set_visibility);
  d.set_body("notch_set_prefs", notch_set_prefs);
  d.set_body("notch_focus_session", notch_focus_session);
  d.set_body("notch_refresh", notch_refresh);
  d.set_body("notch_open_settings", notch_open_settings);
  d.set_body("notch_state", notch_state);
}

}  // namespace velmor::notch
