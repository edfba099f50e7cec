// The framework's notification area over libnotify (the desktop notification
// service, org.freedesktop.Notifications). The page names its notifications by
// its own numeric ids; the ones on screen are kept by that id so they can be
// listed, cancelled and removed, and their action buttons reach the page's
// "actionPerformed" listeners. Channels belong to mobile systems: as on every
// desktop, those operations do not exist. Main thread only.
#include <libnotify/notify.h>

#include <map>
#include <memory>
#include <vector>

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
  return json{{"id", s.id},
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
  send_to_listeners("actionPerformed", json{{"actionId", action ? action : link->action}, {"notification", notification}});
}

Result<int32_t> show(const json& given) {
  using R = Result<int32_t>;
  if (!given.is_object()) return R::fail_text("notification options must be an object");
  if (!notify_is_initted()) notify_init("Velmor");
  auto& s = state();
  json options = given;
  int32_t id;
  if (auto it = options.find("id"); it != options.end() && it->is_number_integer()) {
    id = it->get<int32_t>();
  } else {
    id = s.next_id++;
    options["id"] = id;
  }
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
  if (options.value("silent", false)) notify_notification_set_hint(handle, "suppress-sound", g_variant_new_boolean(TRUE));
  const std::string type = text_of(options, "actionTypeId");
  if (!type.empty()) {
    auto t = s.action_types.find(type);
    if (t != s.action_types.end()) {
      for (auto& action : t->second) {
        const std::string action_id = text_of(action, "id"), label = text_of(action, "title");
        if (action_id.empty()) continue;
        auto link = std::make_unique<ActionLink>(ActionLink{id, action_id});
        notify_notification_add_action(handle, action_id.c_str(), label.empty() ? action_id.c_str() : label.c_str(),
                                       on_action, link.release(),
                                       +[](gpointer p) { std::unique_ptr<ActionLink> drop(static_cast<ActionLink*>(p)); });
      }
    }
  }
  g_signal_connect(handle, "closed", G_CALLBACK(on_closed), shown.get());
  GError* err = nullptr;
  if (!notify_notification_show(handle, &err)) {
    std::string msg = err ? err->message : "the notification could not be shown";
    if (err) g_error_free(err);
    return R::fail_text(msg);
  }
  s.active[id] = std::move(shown);
  return id;
}

void close_one(int32_t id) {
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
  const std::string handler = text_of(args, "handler");
  static const std::string prefix = "__CHANNEL__:";
  if (event.empty()) return Answer::fail_text("missing `event`");
  std::string digits = handler.rfind(prefix, 0) == 0 ? handler.substr(prefix.size()) : std::string();
  if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoull(digits) > UINT32_MAX)
    return Answer::fail_text("invalid channel value for handler, expected a string in the `__CHANNEL__:ID` format");
  state().listeners[event].push_back(h.channel(static_cast<uint32_t>(std::stoull(digits))));
  return Answer::json();
}

}  // namespace

void add_notification_operations(FrameworkTable& t) {
  t.add("notification", "is_permission_granted", [](GtkHost&, const json&) { return Answer::json(true); });
  for (const char* op : {"request_permission", "permission_state", "check_permissions"})
    t.add("notification", op, [](GtkHost&, const json&) { return Answer::json("granted"); });
  for (const char* op : {"notify", "show"}) t.add("notification", op, [](GtkHost&, const json& a) { return op_show(a); });
  t.add("notification", "batch", [](GtkHost&, const json& a) { return op_batch(a); });
  t.add("notification", "cancel", [](GtkHost&, const json& a) { return op_cancel(a); });
  t.add("notification", "get_active", [](GtkHost&, const json&) {
    json out = json::array();
    for (auto& [id, shown] : state().active) out.push_back(active_record(*shown));
    return Answer::json(out);
  });
  // Notifications go to the service at once: none waits to be shown.
  t.add("notification", "get_pending", [](GtkHost&, const json&) { return Answer::json(json::array()); });
  t.add("notification", "remove_active", [](GtkHost&, const json& a) { return op_remove_active(a); });
  t.add("notification", "register_action_types", [](GtkHost&, const json& a) { return op_register_action_types(a); });
  t.add("notification", "register_listener", op_register_listener);
  for (const char* op : {"create_channel", "delete_channel", "list_channels"})
    t.add("notification", op, [op = std::string(op)](GtkHost&, const json&) {
      return Answer::fail_text("Command " + op + " not found");
    });
}

}  // namespace velmor::host
