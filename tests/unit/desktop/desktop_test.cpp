#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/i18n.h"
#include "fakes/fake_app.h"
#include "support/fake_bus_service.h"
#include "workspace/desktop/drag_out.h"
#include "workspace/desktop/opener.h"

using namespace velmor;
using namespace velmor::workspace;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path make_temp(const char* name) {
  // mkdtemp needs a writable template ending in six X and replaces them in place, so "velmor-drag"
  // becomes something like /tmp/velmor-drag-Ab12Cd. That is why the name is built in a mutable
  // string.
  std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  return fs::path(::mkdtemp(tmpl.data()));
}

// GLib reads the XDG folders once, so they are set before anything runs: a
// private desktop database in which text/plain opens with a recording script.
struct DesktopEnv {
  fs::path home = make_temp("velmor-desktop");
  // Members are initialised in declaration order, so home has to stay above this one.
  fs::path opened = home / "opened.txt";
  DesktopEnv() {
    fs::create_directories(home / "data/applications");
    fs::create_directories(home / "config");
    // The script writes its first argument with no newline, so the recorded text can be compared
    // with a path as it is. The unnamed stream closes at the end of the statement, which leaves
    // the script complete before it can be run.
    std::ofstream(home / "record.sh") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    // A newly written file has no execute bit, and the desktop entry runs the script directly.
    fs::permissions(home / "record.sh", fs::perms::owner_all);
    std::ofstream(home / "data/applications/velmor-record.desktop")
        << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << (home / "record.sh").string()
        << " %f\nMimeType=text/plain;\n";
    std::ofstream(home / "config/mimeapps.list") << "[Default Applications]\ntext/plain=velmor-record.desktop\n";
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  }
  ~DesktopEnv() {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of a destructor.
    fs::remove_all(home, ec);
  }
};
// The function-local static is built on the first call and shared by later ones, so the tests see
// the same folders that the environment variables name.
DesktopEnv& desktop_env() {
  static DesktopEnv env;
  return env;
}
const bool kEnvReady = (desktop_env(), true);

// Polls every 20 ms because the launched script runs in its own process and may finish after the
// launch has returned. The shell creates the output file before printf fills it, so empty text
// counts as not there yet. An empty result means the time ran out.
std::string wait_file(const fs::path& p, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!text.empty()) return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// A file manager on a private session bus that records ShowItems.
class FakeFileManager {
 public:
  // The argument types declared here, an array of strings and one string, must match the format
  // that show_items unpacks.
  FakeFileManager()
      : service_(
            "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            [this](const std::string&, GVariant* params, GDBusMethodInvocation* inv) { show_items(params, inv); }) {}
  bool ready() const { return service_.ready(); }
  const std::string& address() const { return service_.address(); }
  // Hands out a copy made under the lock, so the caller's list cannot change while show_items
  // appends.
  std::vector<std::string> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  void show_items(GVariant* params, GDBusMethodInvocation* inv) {
    GVariantIter* it = nullptr;
    const gchar* startup = nullptr;
    // The "as" part allocates an iterator that has to be freed below, while "&s" only borrows the
    // string from params, so startup must not be freed.
    g_variant_get(params, "(as&s)", &it, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(it, "&s", &uri)) {
      std::lock_guard lk(mu_);
      shown_.push_back(uri);
    }
    g_variant_iter_free(it);
    // Replying after the items are stored means that a caller who waits for the reply finds them
    // in shown(). The null value stands for an empty answer.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  std::mutex mu_;
  std::vector<std::string> shown_;
  support::FakeBusService service_;  // last: stops serving before the state above goes
};

// A host whose drag succeeds; its main thread runs, never answers, or is not there.
class DragHost : public fakes::FakeApp {
 public:
  explicit DragHost(MainLoop loop) : FakeApp(loop) {}
  std::string start_drag_out(const std::vector<std::string>& paths) override {
    dragged = paths;
    return "";
  }
  std::vector<std::string> dragged;
};

}  // namespace

TEST(DragOut, KeepsExistingAbsolutePathsWithoutControlCharacters) {
  auto dir = make_temp("velmor-drag");
  std::ofstream(dir / "a.txt") << "a";
  fs::create_directory(dir / "folder");
  const std::string a = (dir / "a.txt").string(), folder = (dir / "folder").string();
  // The empty and relative paths, the missing file and the two names ending in a control character
  // drop out; "\xc2\x85" is U+0085 in UTF-8. The order stays and duplicates are kept, so the
  // folder appears twice.
  EXPECT_EQ(drag_out_paths({"", "a.txt", a, (dir / "missing").string(), a + "\n", folder, a + "\xc2\x85", folder}),
            (std::vector<std::string>{a, folder, folder}));
  fs::remove_all(dir);
}

TEST(DragOut, AnswersOfTheMainThread) {
  auto dir = make_temp("velmor-drag");
  std::ofstream(dir / "a.txt") << "a";
  const std::string a = (dir / "a.txt").string();
  auto missing = NativeError{"not_found", app::tr("native.error.dragMissing")};

  auto host = std::make_shared<DragHost>(DragHost::MainLoop::running);
  // An empty request and one in which no path survives the filter get the same answer.
  for (auto paths : {std::vector<std::string>{}, std::vector<std::string>{"rel/a.txt", (dir / "nope").string()}})
    EXPECT_EQ(std::get<NativeError>(fs_drag_out(host, paths).error()), missing);
  // One usable path is enough: "x" is dropped and the host receives just the file.
  EXPECT_TRUE(fs_drag_out(host, {"x", a}).ok());
  EXPECT_EQ(host->dragged, std::vector<std::string>{a});

  // The plain test host has no window to drag from.
  auto windowless = std::make_shared<fakes::FakeApp>();
  EXPECT_EQ(std::get<NativeError>(fs_drag_out(windowless, {a}).error()),
            (NativeError{"unsupported", app::tr("native.error.dragUnsupported")}));

  auto silent = std::make_shared<DragHost>(DragHost::MainLoop::stalled);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::get<NativeError>(fs_drag_out(silent, {a}, 200ms).error()),
            (NativeError{"timeout", app::tr("native.error.dragNoResponse")}));
  // The bound is far above the 200 ms limit passed in, so a busy machine does not fail the test,
  // yet a call that ignored the limit for long would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto dead = std::make_shared<DragHost>(DragHost::MainLoop::refusing);
  EXPECT_EQ(std::get<NativeError>(fs_drag_out(dead, {a}).error()).code, "io");
  fs::remove_all(dir);
}

TEST(Opener, OpensWithTheDefaultApplication) {
  auto& env = desktop_env();
  const fs::path doc = env.home / "note.txt";
  std::ofstream(doc) << "hello";
  // The result holds a message on failure and is empty on success, so a true value means an error.
  auto err = open_with_default_app(doc.string());
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(wait_file(env.opened), doc.string());
  auto missing = open_with_default_app((env.home / "missing.txt").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->empty());
}

TEST(Opener, RevealAsksTheFileManager) {
  auto& env = desktop_env();
  EXPECT_TRUE(reveal_in_file_manager((env.home / "missing.txt").string()));

  FakeFileManager fm;
  if (!fm.ready()) GTEST_SKIP() << "no private session bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", fm.address().c_str(), 1);
  // The space makes the escaping visible: the URI has to end in shown%20file.txt.
  const fs::path item = env.home / "shown file.txt";
  std::ofstream(item) << "x";
  auto err = reveal_in_file_manager(item.string());
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Checked after the address is removed, because a failing ASSERT leaves the test at once and
  // would otherwise leave the address set for later tests.
  ASSERT_FALSE(err) << *err;
  // GLib builds the expected URI, so the escaping is compared with its own rules. Both the string
  // and the file object belong to the caller and are released below.
  GFile* f = g_file_new_for_path(item.c_str());
  char* uri = g_file_get_uri(f);
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
  g_free(uri);
  g_object_unref(f);
}

TEST(Opener, RevealDoesNotHangOnABusThatNeverAnswers) {
  auto& env = desktop_env();
  // A socket that accepts connections but never speaks.
  const fs::path sock = env.home / "mute-bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections up to the backlog without an accept, so the client connects
  // and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock.string()).c_str(), 1);
  const fs::path item = env.home / "quiet.txt";
  std::ofstream(item) << "x";
  auto start = std::chrono::steady_clock::now();
  reveal_in_file_manager(item.string());  // falls back to opening the folder, which may fail here
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(fd);
}
