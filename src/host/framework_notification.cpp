// The framework's notification area over libnotify (the desktop notification
// service, org.freedesktop.Notifications). The page names its notifications by
// its own numeric ids; the ones on screen are kept by that id so they can be
// listed, cancelled and removed, and their action buttons reach the page's
// "actionPerformed" listeners. Channels belong to mobile systems: as on every
// desktop, those operations do not exist. Main thread only.
#include <libnotify/notify.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <vector>

#include "app/log.h"
#include "host/framework_args.h"
#include "host/framework_ops.h"
#include "host/framework_schedule.h"
#include "host/gtk_host.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

// One notification on screen. Its address is the user data of the "closed" signal, so it lives
// behind a unique_ptr and must not move while connected.
struct Shown {
  int32_t id = 0;
  json options;
  // An owned reference. present() sets it to null when it hands the handle to a replacement, and
  // the destructor then leaves the handle alone.
  NotifyNotification* handle = nullptr;
  ~Shown() {
    if (handle) {
      // Disconnecting by data removes just this record's handler. Without it, a handle that
      // outlives the record could call on_closed with a dangling pointer.
      g_signal_handlers_disconnect_matched(handle, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      g_object_unref(handle);
    }
  }
};

// All the state of this area. `active` and `pending` are independent: a repeating notification can
// be on screen and waiting for its next time under the same id.
struct NotificationState {
  std::map<int32_t, std::unique_ptr<Shown>> active;
  // Scheduled for later: the options and the timer that shows them.
  struct Waiting {
    json options;
    NotificationSchedule schedule;
    // Passed to next_showing as the count. Showings skipped because their time had passed are
    // counted too.
    uint64_t shown = 0;  // showings so far
    // Wall-clock time in milliseconds since the epoch, comparable with now_ms().
    int64_t due_ms = 0;
    // The GLib source waiting for this entry, or 0 when there is none to remove.
    guint timer = 0;
  };
  std::map<int32_t, Waiting> pending;
  std::map<std::string, json> action_types;  // id -> actions
  std::map<std::string, std::vector<std::shared_ptr<app::OutputChannel>>> listeners;
  int32_t next_id = 1;
};

NotificationState& state() {
  static NotificationState s;
  return s;
}

// A lenient read: a missing key or a value that is not a string gives an empty string, which
// callers treat as not given.
std::string text_of(const json& opts, const char* key) {
  auto it = opts.find(key);
  return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void send_to_listeners(const std::string& event, const json& payload) {
  auto it = state().listeners.find(event);
  if (it == state().listeners.end()) return;
  auto& list = it->second;
  // Sending and pruning are one pass: a channel whose send fails is dropped from the list, so
  // closed listeners disappear at the next event.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& ch) { return !ch->send_json(payload); }),
             list.end());
}

// A checked option's truth value: absent and null are false.
bool flag_of(const json& opts, const char* key) {
  auto it = opts.find(key);
  return it != opts.end() && it->is_boolean() && it->get<bool>();
}

// The record the framework answers for a notification on screen.
json active_record(const Shown& s) {
  const json& o = s.options;
  // The key is tested first because operator[] on a const json object is undefined for a missing
  // key.
  auto opt = [&](const char* key) { return o.contains(key) ? o[key] : json(nullptr); };
  return json{
      {"id", s.id},
      {"tag", opt("tag")},
      {"title", opt("title")},
      {"body", opt("body")},
      {"group", opt("group")},
      {"groupSummary", flag_of(o, "groupSummary")},
      {"data", o.contains("extra") && o["extra"].is_object() ? o["extra"] : json::object()},
      {"extra", o.contains("extra") && o["extra"].is_object() ? o["extra"] : json::object()},
      {"attachments", o.contains("attachments") && o["attachments"].is_array() ? o["attachments"] : json::array()},
      {"actionTypeId", opt("actionTypeId")},
      {"schedule", opt("schedule")},
      {"sound", opt("sound")}};
}

// The erase destroys the very record `data` points to, so nothing may use `shown` after it. When
// the record has already been taken out of the map, the erase finds nothing.
void on_closed(NotifyNotification*, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  // The service closed it (expired, dismissed, or on our request).
  state().active.erase(shown->id);
}

// Data for one action button. It carries the id rather than a pointer to the record, so a click
// remains valid after the record has gone.
struct ActionLink {
  int32_t id;
  std::string action;
};

void on_action(NotifyNotification*, char* action, gpointer data) {
  auto* link = static_cast<ActionLink*>(data);
  auto& s = state();
  auto it = s.active.find(link->id);
  // The closed signal may have removed the record before the action arrives; listeners then get an
  // object with just the id.
  json notification = it != s.active.end() ? it->second->options : json{{"id", link->id}};
  send_to_listeners("actionPerformed",
                    json{{"actionId", action ? action : link->action}, {"notification", notification}});
}

// Puts the notification on screen now.
Result<int32_t> present(const json& options) {
  using R = Result<int32_t>;
  // The connection to libnotify is set up on first use, so a program that shows no notification
  // never opens it.
  if (!notify_is_initted()) notify_init("Velmor");
  auto& s = state();
  // The id must already be in the options; show() writes one in when the page gave none.
  const int32_t id = options["id"].get<int32_t>();
  const std::string title = text_of(options, "title"), body = text_of(options, "body");
  std::string icon = text_of(options, "icon");
  // A notification shown again under the same id replaces the earlier one.
  NotifyNotification* handle = nullptr;
  // Reusing the old handle makes the service update the visible notification instead of adding a
  // second one. Ownership moves by nulling the old pointer, and the old record's signal is
  // disconnected by hand because its destructor skips that for a null handle.
  if (auto old = s.active.find(id); old != s.active.end()) {
    handle = old->second->handle;
    old->second->handle = nullptr;
    g_signal_handlers_disconnect_matched(handle, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, old->second.get());
    // Removes the old buttons, which would otherwise stay beside the new ones and report the
    // earlier action links.
    notify_notification_clear_actions(handle);
    notify_notification_update(handle, title.c_str(), body.empty() ? nullptr : body.c_str(),
                               icon.empty() ? nullptr : icon.c_str());
    s.active.erase(old);
  } else {
    handle = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                     icon.empty() ? nullptr : icon.c_str());
  }
  auto shown = std::make_unique<Shown>();
  shown->id = id;
  shown->options = options;
  shown->handle = handle;
  if (flag_of(options, "silent")) notify_notification_set_hint(handle, "suppress-sound", g_variant_new_boolean(TRUE));
  const std::string type = text_of(options, "actionTypeId");
  if (!type.empty()) {
    // An unregistered type is no error: the notification just appears without buttons.
    auto t = s.action_types.find(type);
    if (t != s.action_types.end()) {
      for (auto& action : t->second) {
        const std::string action_id = text_of(action, "id"), label = text_of(action, "title");
        // An action without an id could not be reported back, so it gets no button. One without a
        // title shows its id as the label.
        if (action_id.empty()) continue;
        // The release below passes the link to libnotify, which frees it through the given
        // callback when the action is dropped. The unary plus turns the lambda into the plain
        // function pointer that the C interface needs.
        auto link = std::make_unique<ActionLink>(ActionLink{id, action_id});
        notify_notification_add_action(
            handle, action_id.c_str(), label.empty() ? action_id.c_str() : label.c_str(), on_action, link.release(),
            +[](gpointer p) { std::unique_ptr<ActionLink> drop(static_cast<ActionLink*>(p)); });
      }
    }
  }
  // Connected to the new record, whose address stays the same when the unique_ptr is moved into
  // the map below.
  g_signal_connect(handle, "closed", G_CALLBACK(on_closed), shown.get());
  GError* err = nullptr;
  if (!notify_notification_show(handle, &err)) {
    std::string msg = err ? err->message : "the notification could not be shown";
    if (err) g_error_free(err);
    return R::fail_text(msg);  // `shown` lets go of the handle
  }
  // Stored only after a successful show, so get_active does not list one that never appeared.
  s.active[id] = std::move(shown);
  return id;
}

// Wall-clock time, not monotonic, because schedules name calendar times; GLib gives microseconds,
// hence the division.
int64_t now_ms() { return g_get_real_time() / 1000; }

void arm(int32_t id);

GTimeZone* local_zone() {
  static GTimeZone* zone = g_time_zone_new_local();
  return zone;
}

// The timer carries the id, not a pointer, so an entry that has been dropped is simply not found.
gboolean on_due(gpointer data) {
  const auto id = static_cast<int32_t>(GPOINTER_TO_INT(data));
  auto& s = state();
  auto it = s.pending.find(id);
  if (it == s.pending.end()) return G_SOURCE_REMOVE;
  // This source ends when the function returns, so its number is cleared first; otherwise a later
  // drop_pending would try to remove a source that no longer exists.
  it->second.timer = 0;
  if (now_ms() < it->second.due_ms) {
    arm(id);  // a long wait is taken in steps
    return G_SOURCE_REMOVE;
  }
  auto& w = it->second;
  // Copied because the entry may be erased before present() needs the options.
  json options = w.options;
  ++w.shown;
  // A repeating schedule stays pending, due at its next showing; a showing
  // missed while the program was busy is not made up for.
  std::optional<int64_t> next = next_showing(w.schedule, w.shown, w.due_ms, local_zone());
  while (next && *next <= now_ms()) next = next_showing(w.schedule, ++w.shown, *next, local_zone());
  // Suppose the times are hourly, this showing was due at 10:00 and the callback runs at 12:30.
  // The loop passes over 11:00 and 12:00, `shown` reaches 3, and the next due time is 13:00: one
  // notification appears now, not three.
  if (next) {
    w.due_ms = *next;
    arm(id);
  } else {
    s.pending.erase(it);
  }
  // Runs after the pending entry is settled, so a failure does not stop a repeating schedule. No
  // page call is waiting for an answer here, hence the log line.
  if (auto shown = present(options); !shown)
    app::log_line("[notification] could not show a scheduled notification: " + error_text(shown.error()));
  return G_SOURCE_REMOVE;
}

// Starts the timer for an entry that must already be in `pending`, since operator[] would create
// an empty one. An overdue time becomes a wait of 0, and a wait is at most 24 hours: one of 60
// hours is taken as 24, 24 and 12, measuring against the clock at each step.
void arm(int32_t id) {
  auto& w = state().pending[id];
  const int64_t wait = std::clamp<int64_t>(w.due_ms - now_ms(), 0, int64_t{24} * 3600 * 1000);
  w.timer = g_timeout_add(static_cast<guint>(wait), on_due, GINT_TO_POINTER(id));
}

void drop_pending(int32_t id) {
  auto& s = state();
  auto it = s.pending.find(id);
  if (it == s.pending.end()) return;
  // 0 is not a valid source to remove, so an entry without a timer is only erased.
  if (it->second.timer) g_source_remove(it->second.timer);
  s.pending.erase(it);
}

// Shows the notification, or keeps it until the time its schedule names; a
// repeating one stays pending and shows again at each of its times.
Result<int32_t> show(const std::string& op, const json& given) {
  using R = Result<int32_t>;
  if (!given.is_object()) return R::fail_text(invalid_args_text(op, "options", invalid_type_text(given, "a map")));
  OpArgs in(op, given);
  auto given_id = in.opt_i32("id");
  // These reads are for their type checks alone; the values are taken from `options` later, and
  // the first `if (!in)` reports a mistyped one.
  for (const char* key : {"title", "body", "icon", "largeBody", "summary", "tag", "group", "actionTypeId", "sound"})
    in.opt_text(key);
  for (const char* key : {"silent", "groupSummary", "ongoing", "autoCancel"}) in.opt_flag(key);
  in.opt_object("extra");
  in.opt_list("attachments");
  in.opt_object("schedule");
  if (!in) return R::fail_text(in.error());
  auto& s = state();
  json options = given;
  // Written into the options so that present(), the records and the listeners all see the same id.
  if (!given_id) options["id"] = s.next_id++;
  const int32_t id = options["id"].get<int32_t>();
  // A new request replaces one still waiting under this id. It comes after the type checks, so a
  // mistyped request leaves the earlier one waiting.
  drop_pending(id);
  const json schedule = options.value("schedule", json());
  if (schedule.is_null()) return present(options);
  auto parsed = parse_schedule(schedule, now_ms(), local_zone());
  if (!parsed) return R::fail(parsed.error());
  auto first = next_showing(*parsed, 0, 0, local_zone());
  if (!first) return R::fail_text("the schedule names no time to come");
  // A one-time schedule already due is shown within this call, so the caller learns of a failure.
  // A repeating one goes through the timer even when due, which works out its next time.
  if (!parsed->repeats() && *first <= now_ms()) return present(options);
  // The entry has to exist before arm() looks it up to store the timer.
  s.pending[id] = NotificationState::Waiting{options, *parsed, 0, *first, 0};
  arm(id);
  return id;
}

// Tests the range without being fooled by large unsigned values: 18446744073709551615 reads as -1
// when taken as int64_t and passes the lower bound, but the unsigned comparison then refuses it.
bool is_i32(const json& v) {
  return v.is_number_integer() && v.get<int64_t>() >= INT32_MIN &&
         (v.is_number_unsigned() ? v.get<uint64_t>() <= INT32_MAX : v.get<int64_t>() <= INT32_MAX);
}

void close_one(int32_t id) {
  drop_pending(id);
  auto& s = state();
  auto it = s.active.find(id);
  if (it == s.active.end()) return;
  // The record leaves the map before the close request, so a "closed" signal raised during it
  // finds nothing to erase and the handle stays valid until the call returns.
  std::unique_ptr<Shown> gone = std::move(it->second);
  s.active.erase(it);
  notify_notification_close(gone->handle, nullptr);
}

void close_all() {
  // The ids are collected first because close_one erases from both maps. An id found in both is
  // listed twice, and the second call does nothing.
  std::vector<int32_t> ids;
  for (auto& [id, _] : state().active) ids.push_back(id);
  for (auto& [id, _] : state().pending) ids.push_back(id);
  for (int32_t id : ids) close_one(id);
}

Answer op_show(const std::string& op, const json& args) {
  // The options may sit under "options" or be the arguments themselves: {"options": {"title":
  // "Hi"}} and {"title": "Hi"} show the same notification.
  const json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  auto shown = show(op, opts);
  if (!shown) return Answer::fail(shown.error());
  return Answer::json();
}

Answer op_batch(const json& args) {
  OpArgs in("batch", args);
  const json* list = in.opt_list("notifications");
  // Tells a missing list from a mistyped one: `in` is still good when the key is absent, while a
  // wrong type is reported by the next check.
  if (in && !list)
    return Answer::fail_text(
        invalid_args_text("batch", "notifications", "command batch missing required key notifications"));
  if (!in) return in.failure();
  // Taken in order up to the first failure; those before it stay shown or scheduled.
  for (auto& opts : *list) {
    auto shown = show("batch", opts);
    if (!shown) return Answer::fail(shown.error());
  }
  return Answer::json();
}

// Without a list, everything on screen and everything waiting is cancelled; an empty list cancels
// nothing.
Answer op_cancel(const json& args) {
  auto list = args.find("notifications");
  if (list == args.end() || list->is_null()) {
    close_all();
    return Answer::json();
  }
  if (!list->is_array())
    return Answer::fail_text(invalid_args_text("cancel", "notifications", invalid_type_text(*list, "a sequence")));
  // All ids are checked before any is closed, so a bad one changes nothing. 3000000000 is reported
  // as an invalid value and "7" as an invalid type.
  for (auto& id : *list)
    if (!is_i32(id))
      return Answer::fail_text(
          invalid_args_text("cancel", "notifications",
                            id.is_number_integer() ? invalid_value_text(id, "i32") : invalid_type_text(id, "i32")));
  for (auto& id : *list) close_one(id.get<int32_t>());
  return Answer::json();
}

Answer op_remove_active(const json& args) {
  auto list = args.find("notifications");
  if (list == args.end() || list->is_null()) {
    close_all();
    return Answer::json();
  }
  if (!list->is_array())
    return Answer::fail_text(
        invalid_args_text("remove_active", "notifications", invalid_type_text(*list, "a sequence")));
  std::vector<int32_t> ids;
  for (auto& entry : *list) {
    // Entries may be plain ids or objects with an "id": [{"id": 4}, 7] closes 4 and 7. An object
    // without one gives null, which fails the check below.
    const json id = entry.is_object() ? entry.value("id", json()) : entry;
    if (!is_i32(id))
      return Answer::fail_text(
          invalid_args_text("remove_active", "notifications",
                            id.is_number_integer() ? invalid_value_text(id, "i32") : invalid_type_text(id, "i32")));
    ids.push_back(id.get<int32_t>());
  }
  for (int32_t id : ids) close_one(id);
  return Answer::json();
}

Answer op_register_action_types(const json& args) {
  OpArgs in("register_action_types", args);
  const json* types = in.opt_list("types");
  if (!in) return in.failure();
  if (!types)
    return Answer::fail_text(invalid_args_text("register_action_types", "types",
                                               "command register_action_types missing required key types"));
  // Each type is stored as soon as it has passed its checks, so the types before a faulty one
  // remain registered.
  for (auto& t : *types) {
    if (!t.is_object())
      return Answer::fail_text(invalid_args_text("register_action_types", "types", invalid_type_text(t, "a map")));
    OpArgs type("register_action_types", t);
    const std::string id = type.text("id");
    const json* actions = type.opt_list("actions");
    if (!type) return type.failure();
    if (id.empty()) return Answer::fail_text("an action type needs an id");
    for (auto& action : actions ? *actions : json::array()) {
      if (!action.is_object())
        return Answer::fail_text(
            invalid_args_text("register_action_types", "actions", invalid_type_text(action, "a map")));
      OpArgs a("register_action_types", action);
      a.text("id");
      a.opt_text("title");
      if (!a) return a.failure();
    }
    // Replaces an earlier set of the same id. Buttons are read from here when a notification is
    // shown, so those already on screen keep theirs.
    state().action_types[id] = actions ? *actions : json::array();
  }
  return Answer::json();
}

Answer op_register_listener(GtkHost& h, const json& args) {
  OpArgs in("register_listener", args);
  const std::string event = in.text("event");
  if (!in) return in.failure();
  if (event.empty()) return Answer::fail_text("missing `event`");
  auto ch = channel_arg(h, args.value("handler", json()));
  if (!ch) return Answer::fail(ch.error());
  // channel_arg can succeed with no channel; that is refused here because send_to_listeners calls
  // through every stored pointer.
  if (!*ch) return Answer::fail_text("missing `handler`");
  state().listeners[event].push_back(*ch);
  return Answer::json();
}

}  // namespace

void add_notification_operations(FrameworkTable& t) {
  // A desktop asks the user for no permission here, so the permission operations give fixed
  // answers.
  t.add("notification", "is_permission_granted", [](GtkHost&, const json&) { return Answer::json(true); });
  for (const char* op : {"request_permission", "permission_state", "check_permissions"})
    t.add("notification", op, [](GtkHost&, const json&) { return Answer::json("granted"); });
  for (const char* op : {"notify", "show"})
    t.add("notification", op, [op = std::string(op)](GtkHost&, const json& a) { return op_show(op, a); });
  t.add("notification", "batch", [](GtkHost&, const json& a) { return op_batch(a); });
  t.add("notification", "cancel", [](GtkHost&, const json& a) { return op_cancel(a); });
  t.add("notification", "get_active", [](GtkHost&, const json&) {
    json out = json::array();
    // The map is ordered by id, so the records come out by ascending id and not in the order they
    // were shown.
    for (auto& [id, shown] : state().active) out.push_back(active_record(*shown));
    return Answer::json(out);
  });
  t.add("notification", "get_pending", [](GtkHost&, const json&) {
    json out = json::array();
    // Title and body may be missing and then answer null. The schedule can be indexed directly
    // because show() queues only options that have one.
    for (auto& [id, w] : state().pending)
      out.push_back(json{{"id", id},
                         {"title", w.options.value("title", json())},
                         {"body", w.options.value("body", json())},
                         {"schedule", w.options["schedule"]}});
    return Answer::json(out);
  });
  t.add("notification", "remove_active", [](GtkHost&, const json& a) { return op_remove_active(a); });
  t.add("notification", "register_action_types", [](GtkHost&, const json& a) { return op_register_action_types(a); });
  t.add("notification", "register_listener", op_register_listener);
  for (const char* op : {"create_channel", "delete_channel", "list_channels"})
    t.add("notification", op,
          [op = std::string(op)](GtkHost&, const json&) { return Answer::fail_text("Command " + op + " not found"); });
}

}  // namespace velmor::host
