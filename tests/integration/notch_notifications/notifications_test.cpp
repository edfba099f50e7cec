// Usage alerts reach a notification server on the session bus: a small
// org.freedesktop.Notifications service on a private dbus-daemon records what
// it is asked to show.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/i18n.h"
#include "notch/alerts/usage_alerts.h"
#include "platform/notifications.h"
#include "support/fake_bus_service.h"

using namespace velmor;

namespace {

// A notification server on a private session bus that records what it shows,
// and refuses a notification whose summary is "refuse".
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
                   answer(method, params, inv);
                 }) {}
  bool ready() const { return service_.ready(); }
  const std::string& address() const { return service_.address(); }
  std::vector<std::pair<std::string, std::string>> shown() {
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
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      if (std::string(summary) == "refuse") {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "refused here");
        return;
      }
      {
        std::lock_guard lk(mu_);
        shown_.emplace_back(summary, body);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
  support::FakeBusService service_;  // last: stops serving before the state above goes
};

}  // namespace

TEST(DesktopNotifications, AnAlertReachesTheSessionBusServerWithTheCatalogText) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.ready()) << "no private dbus-daemon";
  // Only this test process uses the session bus, and only after this point.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", server.address().c_str(), 1);

  auto notifier = platform::desktop_notifier();
  app::set_current_locale("en");
  notch::UsageAlert alert{notch::AlertKind::Limit, 100, "Claude \u00B7 Work",
                          usage::LimitWindow{"session", std::nullopt, "session", 1.0, std::nullopt, std::nullopt}};
  const auto text = notch::alert_notification_text(alert);
  EXPECT_EQ(notifier->show(text.title, text.body), "");
  app::set_current_locale("pt-BR");

  EXPECT_EQ(
      server.shown(),
      (std::vector<std::pair<std::string, std::string>>{
          {"Claude \u00B7 Work reached the limit", "The current session limit ran out. It comes back at the reset."}}));

  // A server that refuses: the error's text comes back, nothing is recorded.
  EXPECT_NE(notifier->show("refuse", "x"), "");
  EXPECT_EQ(server.shown().size(), 1u);
}
