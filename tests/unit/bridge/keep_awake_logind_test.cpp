// The logind backend against a fake logind on a private bus: the inhibitor's
// arguments, and the descriptor that keeps the inhibition alive until the
// hold is released.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keep_awake_logind.h"
#include "support/fake_bus_service.h"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

// logind's Inhibit on a private bus: records each call and keeps the read end
// of the descriptor it hands out.
class FakeLogind {
 public:
  FakeLogind()
      : service_("org.freedesktop.login1", "/org/freedesktop/login1",
                 "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
                 [this](const std::string&, GVariant* params, GDBusMethodInvocation* inv) { inhibit(params, inv); }) {}
  ~FakeLogind() {
    for (int fd : kept_ends_) ::close(fd);
  }
  bool ready() const { return service_.ready(); }
  const std::string& address() const { return service_.address(); }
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
  void inhibit(GVariant* params, GDBusMethodInvocation* inv) {
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    GUnixFDList* list = g_unix_fd_list_new();
    g_unix_fd_list_append(list, ends[1], nullptr);
    ::close(ends[1]);
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      kept_ends_.push_back(ends[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<int> kept_ends_;
  support::FakeBusService service_;  // last: stops serving before the state above goes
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
