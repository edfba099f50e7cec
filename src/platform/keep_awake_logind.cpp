/*
 * Takes a logind inhibitor through a synchronous D-Bus call and hands back an object that lives as
 * long as the inhibition. Each hold() obtains a bus connection, calls Inhibit, picks the
 * descriptor out of the reply's descriptor list and wraps it. Only the bus address is kept between
 * calls, so holds are independent of one another. A failed step returns its text through Result,
 * and the smart pointers release what was obtained by then.
 */
#include "platform/keep_awake_logind.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <utility>

namespace velmor::platform {
namespace {

// An inhibitor descriptor from logind; closing it ends the inhibition.
class InhibitorFd : public WakeHold {
 public:
  explicit InhibitorFd(int fd) : fd_(fd) {}
  ~InhibitorFd() override {
    if (fd_ >= 0) ::close(fd_);
  }
  InhibitorFd(const InhibitorFd&) = delete;
  InhibitorFd& operator=(const InhibitorFd&) = delete;

 private:
  int fd_;
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A bounded call: the worker must never hang on a bus that does not answer.
constexpr int kCallTimeoutMs = 2000;

class LogindKeepAwake : public KeepAwakeBackend {
 public:
  explicit LogindKeepAwake(std::string address) : address_(std::move(address)) {}

  Result<std::unique_ptr<WakeHold>> hold() override {
    GError* raw = nullptr;
    ObjectPtr<GDBusConnection> bus;
    // An empty address means the shared system bus. Any other address gets a connection of its
    // own, which needs the MESSAGE_BUS_CONNECTION flag to register with the bus before it can call
    // services there.
    if (address_.empty()) {
      bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
    } else {
      bus.reset(g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw));
    }
    if (!bus) return fail(raw);
    GUnixFDList* out_fds = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle:sleep", "Velmor", "celular conectado", "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &out_fds, nullptr, &raw));
    ObjectPtr<GUnixFDList> fds(out_fds);
    if (!reply) return fail(raw);
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // The "h" value is an index into the descriptor list that travels beside the message, not a
    // descriptor: with one descriptor attached, 0 is accepted and 1 is refused.
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
      return Result<std::unique_ptr<WakeHold>>::fail_text("logind answered without a descriptor");
    // This call duplicates the descriptor, so the copy is ours to close, while the list closes its
    // own when fds goes out of scope.
    int fd = g_unix_fd_list_get(fds.get(), index, &raw);
    if (fd < 0) return fail(raw);
    return std::unique_ptr<WakeHold>(std::make_unique<InhibitorFd>(fd));
  }

 private:
  static Result<std::unique_ptr<WakeHold>> fail(GError* raw) {
    // Takes over the error and frees it on return; a null one gives "unknown error".
    ErrorPtr err(raw);
    return Result<std::unique_ptr<WakeHold>>::fail_text(err && err->message ? err->message : "unknown error");
  }
  std::string address_;
};

}  // namespace

std::unique_ptr<KeepAwakeBackend> make_logind_keep_awake() { return std::make_unique<LogindKeepAwake>(""); }

std::unique_ptr<KeepAwakeBackend> make_logind_keep_awake_at(std::string bus_address) {
  return std::make_unique<LogindKeepAwake>(std::move(bus_address));
}

}  // namespace velmor::platform
