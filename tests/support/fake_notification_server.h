// A notification server for tests: a small org.freedesktop.Notifications
// service on a private session bus that records what it is asked to show, and
// refuses a notification whose summary is "refuse".
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_bus_service.h"

namespace velmor::support {

// Passes each bus call to answer(), which runs on the service's thread, while the test reads the
// results through shown() on its own. The two share only shown_, guarded by mu_. Notifications are
// kept for the life of the object, so shown() returns the full list each time.
class FakeNotificationServer {
 public:
  FakeNotificationServer()
      : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 "<node><interface name='org.freedesktop.Notifications'>"
                 "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                 "<arg type='u' direction='out'/></method>"
                 "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
                 "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
                 "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
                 "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
                 "</interface></node>",
                 [this](const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
                   // The lambda captures `this` and may be called as soon as service_ is up, so it
                   // relies on mu_ and shown_ being constructed before it.
                   answer(method, params, inv);
                 }) {}
  bool ready() const { return service_.ready(); }
  // The private bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return service_.address(); }
  // (summary, body) of every notification shown, in order.
  std::vector<std::pair<std::string, std::string>> shown() {
    // The copy is made under the lock, so the caller can walk it while further notifications
    // arrive.
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  void answer(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
    if (method == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "velmor", "1", "1.2"));
    } else if (method == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // Arguments count from 0 in the signature above: 3 is the summary and 4 the body. "&s"
      // borrows the text from `params`, so it is copied into shown_ before the call is answered.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      if (std::string(summary) == "refuse") {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "refused here");
        return;
      }
      {
        // Recorded before the reply goes out: a client that has its answer will find the
        // notification in shown(). The block releases the lock before replying.
        std::lock_guard lk(mu_);
        shown_.emplace_back(summary, body);
      }
      // Every accepted notification gets the same id, 7, so ids cannot tell two of them apart.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
    } else {
      // CloseNotification ends here; a null value sends an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
  FakeBusService service_;  // last: stops serving before the state above goes
};

}  // namespace velmor::support
