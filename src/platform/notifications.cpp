/*
 * Sends each notification synchronously through libnotify and turns failures into text. The
 * notifiers share one static mutex, held for the whole of show(), so calls from different threads
 * run one at a time.
 */
#include "platform/notifications.h"

#include <mutex>

#include <libnotify/notify.h>

namespace velmor::platform {

namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  std::string show(const std::string& title, const std::string& body) override {
    // libnotify keeps process-wide state: initialise it once, from whichever
    // thread gets here first.
    std::lock_guard lk(mu_);
    // The first notifier to get here names the application for the whole process; a later one with
    // another app_name_ changes nothing. A failed initialisation is tried again at the next call.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return "notification service unavailable";
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    if (!n) return "notification could not be created";
    GError* err = nullptr;
    const bool shown = notify_notification_show(n, &err);
    g_object_unref(n);
    if (shown) return {};
    std::string text = err && err->message ? err->message : "notification failed";
    if (err) g_error_free(err);
    return text;
  }

 private:
  std::string app_name_;
  static inline std::mutex mu_;
};

}  // namespace

std::shared_ptr<Notifier> desktop_notifier(const std::string& app_name) {
  return std::make_shared<LibnotifyNotifier>(app_name);
}

}  // namespace velmor::platform
