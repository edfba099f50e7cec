// Usage alerts reach a notification server on the session bus: a small
// org.freedesktop.Notifications service on a private dbus-daemon records what
// it is asked to show.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/i18n.h"
#include "notch/alerts/usage_alerts.h"
#include "platform/notifications.h"
#include "support/fake_notification_server.h"

using namespace velmor;

using support::FakeNotificationServer;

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
