// Usage alerts reach a notification server on the session bus: a small
// org.freedesktop.Notifications service on a private dbus-daemon records what
// it is asked to show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/i18n.h"
#include "notch/alerts/usage_alerts.h"
#include "platform/notifications.h"
#include "platform/process/spawn.h"

using namespace velmor;
using namespace std::chrono_literals;

namespace {

// A dbus-daemon of our own with a notification server on it.
class FakeNotificationServer {
 public:
  FakeNotificationServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    process::Launch launch;
    auto program = process::find_program("dbus-daemon");
    if (!program) return;
    launch.program = *program;
    launch.args = {"--session", "--nofork", "--print-address=1"};
    launch.env = process::current_environment();
    launch.stdout_fd = fds[1];
    launch.new_session = true;
    launch.die_with_parent = true;
    auto pid = process::spawn(launch);
    ::close(fds[1]);
    if (pid.ok()) pid_ = *pid;
    address_ = read_line(fds[0]);
    ::close(fds[0]);
    if (address_.empty()) return;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      serve();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    for (auto until = std::chrono::steady_clock::now() + 5s; !owned_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
  }
  ~FakeNotificationServer() {
    if (loop_) {
      g_main_loop_quit(loop_);
      thread_.join();
      if (conn_) g_object_unref(conn_);
      g_main_loop_unref(loop_);
      g_main_context_unref(ctx_);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return owned_; }
  const std::string& address() const { return address_; }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  static std::string read_line(int fd) {
    std::string line;
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  void serve() {
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!conn_) return;
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* me = static_cast<FakeNotificationServer*>(self);
          const std::string name = method;
          if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
          } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "velmor", "1", "1.2"));
          } else if (name == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            if (std::string(summary) == "refuse") {
              g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "refused here");
              return;
            }
            {
              std::lock_guard lk(me->mu_);
              me->shown_.emplace_back(summary, body);
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
          } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
          }
        },
        nullptr,
        nullptr,
        {nullptr}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (r) {
      g_variant_unref(r);
      owned_ = true;
    }
  }

  std::string address_;
  pid_t pid_ = 0;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> owned_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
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
