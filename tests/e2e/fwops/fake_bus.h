// A private session bus (its own dbus-daemon) and, on it, small fakes of the
// desktop's notification service and of a tray host's StatusNotifierWatcher.
// The fakes answer from their own thread and main context, so the program's
// main thread may call them synchronously.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::e2e {

struct ShownNotification {
  uint32_t server_id = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
  bool closed = false;
};

class FakeBus {
 public:
  // Starts dbus-daemon on a socket in `folder` and sets DBUS_SESSION_BUS_ADDRESS.
  // False when the daemon could not start.
  bool start(const std::string& folder);
  ~FakeBus();

  // Owns org.kde.StatusNotifierWatcher (before this, no tray host runs).
  void own_watcher();

  std::vector<ShownNotification> notifications();
  // The service reports that the user chose `action` on notification `server_id`.
  void invoke_action(uint32_t server_id, const std::string& action);
  // Items registered with the watcher: "<bus name><object path>" as sent, and the sender.
  struct Registered {
    std::string service;
    std::string sender;
  };
  std::vector<Registered> registered_items();
  // A property of the item `sender` at `path` (interface org.kde.StatusNotifierItem).
  GVariant* item_property(const std::string& sender, const std::string& path, const std::string& name);
  // The labels of a dbusmenu's top-level entries.
  std::vector<std::string> menu_labels(const std::string& sender, const std::string& path);

 private:
  void serve();
  static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer self);
  bool request_name(const char* name);

  std::string address_;
  int daemon_pid_ = -1;
  GDBusConnection* conn_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ShownNotification> shown_;
  std::vector<Registered> items_;
  uint32_t next_server_id_ = 100;
};

}  // namespace velmor::e2e
