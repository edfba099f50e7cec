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
#include "host/gtk_host.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

struct Shown {
  int32_t id = 0;
  json options;
  NotifyNotification* handle = nullptr;
  ~Shown() {
    if (handle) {
      g_signal_handlers_disconnect_matched(handle, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      g_object_unref(handle);
    }
  }
};

struct NotificationState {
  std::map<int32_t, std::unique_ptr<Shown>> active;
  // Scheduled for later: the options and the timer that shows them.
  struct Waiting {
    json options;
    int64_t due_ms = 0;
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

std::string text_of(const json& opts, const char* key) {
  auto it = opts.find(key);
  return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void send_to_listeners(const std::string& event, const json& payload) {
  auto it = state().listeners.find(event);
  if (it == state().listeners.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& ch) { return !ch->send_json(payload); }),
             list.end());
}

// The record the framework answers for a notification on screen.
json active_record(const Shown& s) {
  const json& o = s.options;
  auto opt = [&](const char* key) { return o.contains(key) ? o[key] : json(nullptr); };
  return json{
      {"id", s.id},
      {"tag", opt("tag")},
      {"title", opt("title")},
      {"body", opt("body")},
      {"group", opt("group")},
      {"groupSummary", o.value("groupSummary", false)},
      {"data", o.contains("extra") && o["extra"].is_object() ? o["extra"] : json::object()},
      {"extra", o.contains("extra") && o["extra"].is_object() ? o["extra"] : json::object()},
      {"attachments", o.contains("attachments") && o["attachments"].is_array() ? o["attachments"] : json::array()},
      {"actionTypeId", opt("actionTypeId")},
      {"schedule", opt("schedule")},
      {"sound", opt("sound")}};
}

void on_closed(NotifyNotification*, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  // The service closed it (expired, dismissed, or on our request).
  state().active.erase(shown->id);
}

struct ActionLink {
  int32_t id;
  std::string action;
};

void on_action(NotifyNotification*, char* action, gpointer data) {
  auto* link = static_cast<ActionLink*>(data);
  auto& s = state();
  auto it = s.active.find(link->id);
  json notification = it != s.active.end() ? it->second->options : json{{"id", link->id}};
  send_to_listeners("actionPerformed",
                    json{{"actionId", action ? action : link->action}, {"notification", notification}});
}

// Puts the notification on screen now.
Result<int32_t> present(const json& options) {
  using R = Result<int32_t>;
  if (!notify_is_initted()) notify_init("Velmor");
  auto& s = state();
  const int32_t id = options["id"].get<int32_t>();
  const std::string title = text_of(options, "title"), body = text_of(options, "body");
  std::string icon = text_of(options, "icon");
  // A notification shown again under the same id replaces the earlier one.
  NotifyNotification* handle = nullptr;
  if (auto old = s.active.find(id); old != s.active.end()) {
    handle = old->second->handle;
    old->second->handle = nullptr;
    g_signal_handlers_disconnect_matched(handle, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, old->second.get());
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
  if (options.value("silent", false))
    notify_notification_set_hint(handle, "suppress-sound", g_variant_new_boolean(TRUE));
  const std::string type = text_of(options, "actionTypeId");
  if (!type.empty()) {
    auto t = s.action_types.find(type);
    if (t != s.action_types.end()) {
      for (auto& action : t->second) {
        const std::string action_id = text_of(action, "id"), label = text_of(action, "title");
        if (action_id.empty()) continue;
        auto link = std::make_unique<ActionLink>(ActionLink{id, action_id});
        notify_notification_add_action(
            handle, action_id.c_str(), label.empty() ? action_id.c_str() : label.c_str(), on_action, link.release(),
            +[](gpointer p) { std::unique_ptr<ActionLink> drop(static_cast<ActionLink*>(p)); });
      }
    }
  }
  g_signal_connect(handle, "closed", G_CALLBACK(on_closed), shown.get());
  GError* err = nullptr;
  if (!notify_notification_show(handle, &err)) {
    std::string msg = err ? err->message : "the notification could not be shown";
    if (err) g_error_free(err);
    return R::fail_text(msg);  // `shown` lets go of the handle
  }
  s.active[id] = std::move(shown);
  return id;
}

int64_t now_ms() { return g_get_real_time() / 1000; }

void arm(int32_t id);

gboolean on_due(gpointer data) {
  const auto id = static_cast<int32_t>(GPOINTER_TO_INT(data));
  auto& s = state();
  auto it = s.pending.find(id);
  if (it == s.pending.end()) return G_SOURCE_REMOVE;
  it->second.timer = 0;
  if (now_ms() < it->second.due_ms) {
    arm(id);  // a long wait is taken in steps
    return G_SOURCE_REMOVE;
  }
  json options = std::move(it->second.options);
  s.pending.erase(it);
  if (auto shown = present(options); !shown)
    app::log_line("[notification] could not show a scheduled notification: " + error_text(shown.error()));
  return G_SOURCE_REMOVE;
}

void arm(int32_t id) {
  auto& w = state().pending[id];
  const int64_t wait = std::clamp<int64_t>(w.due_ms - now_ms(), 0, int64_t{24} * 3600 * 1000);
  w.timer = g_timeout_add(static_cast<guint>(wait), on_due, GINT_TO_POINTER(id));
}

void drop_pending(int32_t id) {
  auto& s = state();
  auto it = s.pending.find(id);
  if (it == s.pending.end()) return;
  if (it->second.timer) g_source_remove(it->second.timer);
  s.pending.erase(it);
}

// Shows the notification, or keeps it until the date its schedule names.
// Schedules that repeat belong to mobile systems' alarm services and are refused.
Result<int32_t> show(const json& given) {
  using R = Result<int32_t>;
  if (!given.is_object()) return R::fail_text("notification options must be an object");
  auto& s = state();
  json options = given;
  auto given_id = options.find("id");
  if (given_id == options.end() || given_id->is_null()) {
    options["id"] = s.next_id++;
  } else if (!given_id->is_number_integer() || given_id->get<int64_t>() < INT32_MIN ||
             given_id->get<int64_t>() > INT32_MAX) {
    return R::fail_text("a notification id is a 32-bit integer");
  }
  const int32_t id = options["id"].get<int32_t>();
  drop_pending(id);
  const json schedule = options.value("schedule", json());
  if (schedule.is_null()) return present(options);
  const json at = schedule.is_object() ? schedule.value("at", json()) : json();
  if (!at.is_object() || at.value("repeating", false))
    return R::fail_text("only a schedule at one date is supported on this desktop");
  const std::string date = text_of(at, "date");
  GDateTime* when = g_date_time_new_from_iso8601(date.c_str(), nullptr);
  if (!when) return R::fail_text("the schedule's date is not an ISO 8601 date: " + date);
  const int64_t due = g_date_time_to_unix(when) * 1000 + g_date_time_get_microsecond(when) / 1000;
  g_date_time_unref(when);
  if (due <= now_ms()) return present(options);
  s.pending[id] = NotificationState::Waiting{options, due, 0};
  arm(id);
  return id;
}

void close_one(int32_t id) {
  drop_pending(id);
  auto& s = state();
  auto it = s.active.find(id);
  if (it == s.active.end()) return;
  std::unique_ptr<Shown> gone = std::move(it->second);
  s.active.erase(it);
  notify_notification_close(gone->handle, nullptr);
}

void close_all() {
  std::vector<int32_t> ids;
  for (auto& [id, _] : state().active) ids.push_back(id);
  for (auto& [id, _] : state().pending) ids.push_back(id);
  for (int32_t id : ids) close_one(id);
}

Answer op_show(const json& args) {
  const json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  auto shown = show(opts);
  if (!shown) return Answer::fail(shown.error());
  return Answer::json();
}

Answer op_batch(const json& args) {
  auto list = args.find("notifications");
  if (list == args.end() || !list->is_array()) return Answer::fail_text("missing `notifications`");
  for (auto& opts : *list) {
    auto shown = show(opts);
    if (!shown) return Answer::fail(shown.error());
  }
  return Answer::json();
}

Answer op_cancel(const json& args) {
  auto list = args.find("notifications");
  if (list == args.end() || list->is_null()) {
    close_all();
    return Answer::json();
  }
  if (!list->is_array()) return Answer::fail_text("`notifications` is a list of ids");
  for (auto& id : *list)
    if (id.is_number_integer()) close_one(id.get<int32_t>());
  return Answer::json();
}

Answer op_remove_active(const json& args) {
  auto list = args.find("notifications");
  if (list == args.end() || list->is_null()) {
    close_all();
    return Answer::json();
  }
  if (!list->is_array()) return Answer::fail_text("`notifications` is a list of {id, tag}");
  for (auto& entry : *list) {
    const json id = entry.is_object() ? entry.value("id", json()) : entry;
    if (id.is_number_integer()) close_one(id.get<int32_t>());
  }
  return Answer::json();
}

Answer op_register_action_types(const json& args) {
  auto types = args.find("types");
  if (types == args.end() || !types->is_array()) return Answer::fail_text("missing `types`");
  for (auto& t : *types) {
    const std::string id = text_of(t, "id");
    if (id.empty()) return Answer::fail_text("an action type needs an id");
    state().action_types[id] = t.contains("actions") && t["actions"].is_array() ? t["actions"] : json::array();
  }
  return Answer::json();
}

Answer op_register_listener(GtkHost& h, const json& args) {
  const std::string event = text_of(args, "event");
  if (event.empty()) return Answer::fail_text("missing `event`");
  auto ch = channel_arg(h, args.value("handler", json()));
  if (!ch) return Answer::fail(ch.error());
  if (!*ch) return Answer::fail_text("missing `handler`");
  state().listeners[event].push_back(*ch);
  return Answer::json();
}

}  // namespace

void add_notification_operations(FrameworkTable& t) {
  t.add("notification", "is_permission_granted", [](GtkHost&, const json&) { return Answer::json(true); });
  for (const char* op : {"request_permission", "permission_state", "check_permissions"})
    t.add("notification", op, [](GtkHost&, const json&) { return Answer::json("granted"); });
  for (const char* op : {"notify", "show"})
    t.add("notification", op, [](GtkHost&, const json& a) { return op_show(a); });
  t.add("notification", "batch", [](GtkHost&, const json& a) { return op_batch(a); });
  t.add("notification", "cancel", [](GtkHost&, const json& a) { return op_cancel(a); });
  t.add("notification", "get_active", [](GtkHost&, const json&) {
    json out = json::array();
    for (auto& [id, shown] : state().active) out.push_back(active_record(*shown));
    return Answer::json(out);
  });
  t.add("notification", "get_pending", [](GtkHost&, const json&) {
    json out = json::array();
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
