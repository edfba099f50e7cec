// The logind backend against a fake logind on a private bus: the inhibitor's
// arguments, and the descriptor that keeps the inhibition alive until the
// hold is released.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/keep_awake_logind.h"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

class FakeLogind {
 public:
  FakeLogind() {
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!p) return;
    char line[512];
    if (std::fgets(line, sizeof line, p)) address_ = line;
    if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
    ::pclose(p);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    if (address_.empty()) return;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      serve();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!owned_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  ~FakeLogind() {
    if (loop_) {
      g_main_loop_quit(loop_);
      thread_.join();
      if (conn_) g_object_unref(conn_);
      g_main_loop_unref(loop_);
      g_main_context_unref(ctx_);
    }
    for (int fd : kept_ends_) ::close(fd);
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ready() const { return owned_; }
  const std::string& address() const { return address_; }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The read end of the last inhibitor handed out.
  int last_kept_end() {
    std::lock_guard lk(mu_);
    return kept_ends_.empty() ? -1 : kept_ends_.back();
  }

 private:
  void serve() {
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!conn_) return;
    static const char* xml =
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* me = static_cast<FakeLogind*>(self);
          const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
          g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
          int ends[2];
          if (::pipe2(ends, O_CLOEXEC) != 0) return;
          GUnixFDList* list = g_unix_fd_list_new();
          g_unix_fd_list_append(list, ends[1], nullptr);
          ::close(ends[1]);
          {
            std::lock_guard lk(me->mu_);
            me->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
            me->kept_ends_.push_back(ends[0]);
          }
          g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
          g_object_unref(list);
        },
        nullptr,
        nullptr,
        {nullptr}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (r) {
      g_variant_unref(r);
      owned_ = true;
    }
  }

  std::string address_;
  int pid_ = 0;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> owned_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<int> kept_ends_;
};

// True once the inhibitor's last write end is closed.
bool released(int read_end, std::chrono::milliseconds limit) {
  pollfd p{read_end, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLHUP | POLLIN));
}

TEST(KeepAwakeLogind, HoldsTheInhibitorUntilReleased) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ready()) << "a private bus with a fake logind could not start";
  auto backend = make_logind_keep_awake_at(logind.address());
  auto held = backend->hold();
  ASSERT_TRUE(held.ok()) << error_text(held.error());
  EXPECT_EQ(logind.calls(), (std::vector<std::string>{"idle:sleep|Velmor|celular conectado|block"}));
  const int end = logind.last_kept_end();
  ASSERT_GE(end, 0);
  EXPECT_FALSE(released(end, 100ms));  // the program keeps the descriptor open
  held.value().reset();
  EXPECT_TRUE(released(end, 5s));
}

}  // namespace
}  // namespace velmor::platform
