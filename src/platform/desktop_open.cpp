/*
 * Opens files and folders with the desktop's default application and shows items in the file
 * manager, through GIO. The public functions all return nothing on success and an error text
 * otherwise. Launching passes a URI together with a filtered environment, while showing an item is
 * a D-Bus call on a connection opened for that one request. These calls block, so connecting to
 * the bus and waiting for the reply each have a time limit.
 */
#include "platform/desktop_open.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/process/child_env.h"

namespace velmor::platform {

namespace {

// Applied to connecting and to the call separately, so together they can take about twice this
// long.
constexpr std::chrono::milliseconds kBusTimeout{3000};
constexpr int kBusTimeoutMs = static_cast<int>(kBusTimeout.count());

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// Owns one reference to a GObject and drops it at the end of the scope, early returns included.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Receives an error from a GLib call through the address of `e`, which must still be null at that
// point. `text` copies the message, so the result outlives the holder.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

std::map<std::string, std::string> env_map(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (auto& e : entries) {
    auto eq = e.find('=');
    // Split at the first "=", so a value may contain more of them: "A=b=c" gives A the value
    // "b=c". Entries without one are dropped.
    if (eq != std::string::npos) out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

// The launched application gets the cleaned child environment.
GPtr<GAppLaunchContext> launch_context() {
  GPtr<GAppLaunchContext> ctx(g_app_launch_context_new());
  auto wanted = env_map(process::child_environment());
  // Everything the context would pass on (this program's whole environment,
  // settings meant for this program alone included) that the child must not get.
  gchar** own = g_get_environ();
  // Copied into strings so that the GLib array can be freed right away.
  std::vector<std::string> entries;
  for (gchar** e = own; e && *e; ++e) entries.emplace_back(*e);
  g_strfreev(own);
  // The context starts from this process's environment, so setting the wanted variables alone
  // would not remove the others. Each unwanted name has to be unset explicitly.
  for (auto& [name, value] : env_map(entries))
    if (!wanted.count(name)) g_app_launch_context_unsetenv(ctx.get(), name.c_str());
  for (auto& [name, value] : wanted) g_app_launch_context_setenv(ctx.get(), name.c_str(), value.c_str());
  return ctx;
}

std::optional<std::string> launch_default(GFile* file) {
  GString_ uri(g_file_get_uri(file));
  auto ctx = launch_context();
  GErrorHolder err;
  if (g_app_info_launch_default_for_uri(uri.get(), ctx.get(), &err.e)) return std::nullopt;
  return err.text();
}

// The session bus's address, without starting a bus when there is none.
std::optional<std::string> session_bus_address() {
  // An address set in the environment wins. Otherwise the usual socket in the runtime folder is
  // used, but only if it exists and really is a socket.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    std::string sock = std::string(rt) + "/bus";
    struct stat st {};
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + sock;
  }
  return std::nullopt;
}

// FileManager1.ShowItems; the error text when there is no bus or no file manager.
std::optional<std::string> show_items(const std::string& uri) {
  auto address = session_bus_address();
  if (!address) return std::string("no session bus");
  GErrorHolder err;
  // This runs on the main thread: a bus that does not answer must not hold it.
  GPtr<GCancellable> cancel(g_cancellable_new());
  GPtr<GDBusConnection> bus;
  {
    // Connecting takes no timeout, only a cancellable, so this thread cancels it when the time is
    // up. Leaving the block destroys the jthread, which requests a stop and joins; a quick
    // connection therefore ends the wait at once, and `cancel` outlives the thread that uses it.
    std::jthread watchdog([c = cancel.get()](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      // The predicate is always false, so the wait returns false both on timeout and on a stop
      // request; the second test tells them apart and cancels only on timeout.
      if (!cv.wait_for(lk, stop, kBusTimeout, [] { return false; }) && !stop.stop_requested()) g_cancellable_cancel(c);
    });
    bus.reset(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel.get(), &err.e));
  }
  if (!bus) return err.text();
  // The method takes an array of URIs, here with a single entry. Building the call's arguments
  // consumes the builder, so it needs no cleanup of its own.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err.e);
  // The connection is private to this function and is closed whether or not the call succeeded.
  // The result of closing is ignored, so `err` still describes the call itself.
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) return err.text();
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> open_with_default_app(const std::string& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  return launch_default(file.get());
}

std::optional<std::string> open_containing_folder(const std::string& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GPtr<GFile> parent(g_file_get_parent(file.get()));
  // The root folder has no parent, so it is opened itself.
  return launch_default(parent ? parent.get() : file.get());
}

std::optional<std::string> check_item_exists(const std::string& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GErrorHolder err;
  GPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                         G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &err.e));
  // Links are not followed, so a link whose target is gone still counts as existing.
  if (!info) return err.text();
  return std::nullopt;
}

std::optional<std::string> show_item_in_file_manager(const std::string& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  // The file manager's method expects URIs; GIO also escapes special characters in the path.
  GString_ uri(g_file_get_uri(file.get()));
  return show_items(uri.get());
}

}  // namespace velmor::platform
