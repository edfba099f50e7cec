/*
 * Starts a private dbus-daemon, reads the address it prints through a pipe, and serves one object
 * on that bus from a thread with its own GLib main loop. The constructor returns early when a step
 * fails, leaving owned_ false, and otherwise waits for serve() to get the name. The destructor
 * undoes this in reverse: loop, thread, connection, then daemon.
 */
#include "support/fake_bus_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/process/spawn.h"

namespace velmor::support {
namespace {

using namespace std::chrono_literals;

// The first line the daemon prints (its address), or "" when none comes in time.
std::string read_line(int fd) {
  std::string line;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    // Short polls let the deadline be checked even when nothing arrives. End of stream leaves the
    // loop at once, and a line without its newline is dropped.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

}  // namespace

FakeBusService::FakeBusService(std::string bus_name, std::string object_path, std::string introspection,
                               Handler handler)
    : bus_name_(std::move(bus_name)),
      object_path_(std::move(object_path)),
      introspection_(std::move(introspection)),
      handler_(std::move(handler)) {
  auto program = process::find_program("dbus-daemon");
  if (!program) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  process::Launch launch;
  launch.program = *program;
  launch.args = {"--session", "--nofork", "--print-address=1"};
  launch.env = process::current_environment();
  launch.stdout_fd = fds[1];
  launch.new_session = true;
  launch.die_with_parent = true;
  // Once the parent's write end is closed, a daemon that fails to start or exits gives read_line
  // end of stream instead of a five second wait.
  auto pid = process::spawn(launch);
  ::close(fds[1]);
  if (pid.ok()) pid_ = *pid;
  address_ = read_line(fds[0]);
  ::close(fds[0]);
  if (address_.empty()) return;
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] {
    // GDBus delivers an object's calls to the context that is the thread default at registration,
    // so this must come before serve().
    g_main_context_push_thread_default(ctx_);
    serve();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  for (auto until = std::chrono::steady_clock::now() + 5s; !owned_ && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
}

FakeBusService::~FakeBusService() {
  // A null loop_ means no thread was started. The join comes first because the thread uses the
  // connection and the loop until it ends.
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

void FakeBusService::serve() {
  conn_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!conn_) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_.c_str(), nullptr);
  if (!info) return;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation,
         gpointer self) { static_cast<FakeBusService*>(self)->handler_(method, params, invocation); },
      nullptr,
      nullptr,
      {nullptr}};
  // The object is registered before the name is requested, so a client that sees the name finds
  // the object there.
  g_dbus_connection_register_object(conn_, object_path_.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  GVariant* r = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name_.c_str(), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  if (r) {
    g_variant_unref(r);
    owned_ = true;
  }
}

}  // namespace velmor::support
