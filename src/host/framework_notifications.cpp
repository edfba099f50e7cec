// The framework's notification area, on libnotify.
#include <libnotify/notify.h>

#include "host/framework_ops.h"
#include "host/gtk_host.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

// Picks the work by operation name. Only "notify" and "show" reach libnotify; the other branches
// answer from constants. add_each registers this without off_main, so it runs on the thread that
// called run_framework_operation, which waits while the notification is sent.
Answer notification_op(const std::string& op, const json& args) {
  if (op == "is_permission_granted") return Answer::json(true);
  if (op == "request_permission" || op == "permission_state" || op == "check_permissions") return Answer::json("granted");
  if (op == "notify" || op == "show") {
    // libnotify must be initialised before a notification is made; later calls find it ready and
    // skip this.
    if (!notify_is_initted()) notify_init("Velmor");
    // The text fields may sit under "options" or directly in the arguments; an "options" that is
    // not an object is ignored and the outer object is read.
    const json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    std::string title = text_arg(opts, "title"), body = text_arg(opts, "body");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* err = nullptr;
    bool ok = notify_notification_show(n, &err);
    // Our reference is dropped on success and failure alike. The error is a separate object, so
    // its message can still be read below.
    g_object_unref(n);
    if (!ok) {
      std::string msg = err ? err->message : "notification failed";
      if (err) g_error_free(err);
      return Answer::fail_text(msg);
    }
    return Answer::json();
  }
  if (op == "get_active" || op == "get_pending" || op == "list_channels") return Answer::json(json::array());
  if (op == "register_listener" || op == "register_action_types" || op == "remove_active" || op == "cancel" ||
      op == "batch" || op == "create_channel" || op == "delete_channel")
    return Answer::fail_text("notification operation " + op + " is not available on this desktop");
  return Answer::fail_text("notification operation " + op + " is not available");
}

}  // namespace

namespace {
}  // namespace

void add_notification_operations(FrameworkTable& t) {
  // A name has to be in this list to reach notification_op; any other is answered as not found by
  // run_framework_operation.
  t.add_each("notification",
             {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
              "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
              "register_listener", "remove_active", "request_permission", "show"},
             [](GtkHost&, const std::string& op, const json& args) { return notification_op(op, args); });
}

}  // namespace velmor::host
