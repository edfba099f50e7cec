// A service on a private session bus for tests: a dbus-daemon of its own, one
// object under a well-known name, and a handler that answers its method calls
// on a thread of the service's own.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace velmor::support {

class FakeBusService {
 public:
  // Runs on the service's thread for every call; it answers `invocation`.
  using Handler = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation)>;

  // `introspection` is a <node> with one interface, served at `object_path`
  // once the bus gives the service `bus_name`.
  FakeBusService(std::string bus_name, std::string object_path, std::string introspection, Handler handler);
  ~FakeBusService();
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // True once the service owns its name.
  bool ready() const { return owned_; }
  // The private bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  void serve();

  std::string bus_name_, object_path_, introspection_;
  Handler handler_;
  std::string address_;
  pid_t pid_ = 0;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> owned_{false};
};

}  // namespace velmor::support
