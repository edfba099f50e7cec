/*
 * Runs a private D-Bus session bus and plays the desktop's notification server and tray watcher on
 * it, so tests can see what the program sends and answer as a desktop would. start() launches the
 * daemon, points the process at it through the environment, and hands a connection to a thread
 * whose main loop serves the incoming calls. The handlers on that thread record notifications and
 * tray items under a mutex, and the tests read copies from their own threads. The program must
 * connect after start(), as that is when the address is set. The other direction, signals to the
 * program and questions about its tray item, goes out from the calling thread over the same
 * connection.
 */
#include "fake_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "platform/process/jobs.h"
#include "platform/process/spawn.h"

// The process's environment as a null-terminated array; POSIX leaves its declaration to the
// program.
extern char** environ;

namespace velmor::e2e {

namespace {

// GDBus checks incoming calls against this description before on_method sees them. The handlers
// can therefore unpack their parameters without testing the types, and a format string there must
// change together with its signature here.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Tries a real connection, since the socket file can exist a moment before the daemon listens on
// it.
bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves the last byte alone; the structure was zeroed, so the path stays terminated.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// One slot for the whole process, filled by start() and emptied by the destructor, so it serves
// one bus at a time.
std::shared_ptr<process::KillOnCloseJob>& daemon_job() {
  static std::shared_ptr<process::KillOnCloseJob> job;
  return job;
}

}  // namespace

// Returns true once the daemon answers, the connection stands and the notification name is owned.
// A false return can come at any of those steps, and the destructor copes with what was started
// until then.
bool FakeBus::start(const std::string& folder) {
  const std::string socket = folder + "/bus";
  address_ = "unix:path=" + socket;
  process::Launch launch;
  launch.program = "dbus-daemon";
  // With --nofork the daemon stays in the spawned process, so the pid from spawn is the daemon's
  // own.
  launch.args = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
  // Copied before DBUS_SESSION_BUS_ADDRESS is changed below, so the daemon gets the environment as
  // it was.
  for (char** e = environ; *e; ++e) launch.env.emplace_back(*e);
  launch.new_session = true;
  launch.die_with_parent = true;
  auto pid = process::spawn(launch);
  if (!pid) return false;
  daemon_pid_ = *pid;
  // Failing to attach the job is not an error; the bus works without it.
  if (auto job = process::attach_kill_on_close_job(*pid)) daemon_job() = *job;
  // Up to ten seconds, tried every 20 ms, on a clock that does not jump when the system time is
  // set.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!socket_answers(socket)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

  // Carries the thread's result back. It is a local captured by reference, which works because
  // start() waits below until the thread has set it.
  std::promise<bool> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    context_ = g_main_context_new();
    // Must come before the objects are registered: GDBus delivers their calls to the context that
    // is the thread's default at that moment. Without it they would go to the global context,
    // which belongs to the program.
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    // A connection of its own and not the shared one from g_bus_get, so the fake desktop and the
    // program are separate peers on the bus.
    conn_ = g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
    if (!conn_) {
      if (err) g_error_free(err);
      ready.set_value(false);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // No function for setting properties; the description declares them all as readable only.
    static const GDBusInterfaceVTable vtable = {&FakeBus::on_method, &FakeBus::on_property, nullptr, {}};
    // Both objects are in place before a name is requested, so whoever finds the name also finds
    // the object behind it.
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications",
                                      g_dbus_node_info_lookup_interface(info, "org.freedesktop.Notifications"), &vtable,
                                      this, nullptr, nullptr);
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher",
                                      g_dbus_node_info_lookup_interface(info, "org.kde.StatusNotifierWatcher"), &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The watcher's name is left for own_watcher(), which lets a test start on a desktop without a
    // tray.
    bool named = request_name("org.freedesktop.Notifications");
    // Created before the result is handed over, so after a start that got this far the destructor
    // has a loop to stop.
    loop_ = g_main_loop_new(context_, FALSE);
    ready.set_value(named);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return started.get();
}

// The order matters: the loop is stopped and the thread joined first, so no handler touches the
// members while they go away, and the job is released last, when nothing is being served. After an
// early failure the loop is null or the thread was never started, and those steps are skipped.
FakeBus::~FakeBus() {
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  daemon_job().reset();
}

// Flag 4 means do not queue, and reply 1 means the caller now owns the name. A name held by
// someone else therefore gives false at once. A failed call, or none answered within five seconds,
// gives false too.
bool FakeBus::request_name(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code == 1;
}

void FakeBus::own_watcher() { request_name("org.kde.StatusNotifierWatcher"); }

// Runs on the bus thread. Every branch answers the invocation, including the last one for calls
// that need no data; otherwise the caller would wait for its timeout.
void FakeBus::on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<FakeBus*>(data);
  const std::string m = method;
  if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "velmor", "1", "1.2"));
  } else if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The strings are borrowed from `params`, while `actions` and `hints` are handed over and have
    // to be released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    ShownNotification n;
    n.summary = summary;
    n.body = body;
    const gchar* a;
    while (g_variant_iter_next(actions, "&s", &a)) n.actions.emplace_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lk(self->mu_);
      // A nonzero `replaces` keeps its id, as the notification protocol asks: replacing 3 answers
      // 3 again. The replacement is added as a new entry, so the list is a history and can hold
      // one id more than once.
      n.server_id = replaces ? replaces : self->next_server_id_++;
      self->shown_.push_back(n);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.server_id));
  } else if (m == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    {
      std::lock_guard lk(self->mu_);
      // Marks all entries with that id, replaced ones too, and keeps them in the list for the
      // tests to inspect.
      for (auto& n : self->shown_)
        if (n.server_id == id) n.closed = true;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    // Sent to everyone on the bus, with reason 3, which the protocol defines as closed by a
    // CloseNotification call.
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
  } else if (m == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    {
      std::lock_guard lk(self->mu_);
      // The sender's bus name is kept beside the argument, because later questions to the item
      // must be addressed to it.
      self->items_.push_back({service, sender});
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

GVariant* FakeBus::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
  auto* self = static_cast<FakeBus*>(data);
  const std::string n = name;
  // Always true, so a program that checks for a tray host before showing its item finds one.
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lk(self->mu_);
  // Bus name and argument run together: ":1.7" and "/Item" give ":1.7/Item".
  for (auto& item : self->items_) g_variant_builder_add(&b, "s", (item.sender + item.service).c_str());
  return g_variant_builder_end(&b);
}

std::vector<ShownNotification> FakeBus::notifications() {
  std::lock_guard lk(mu_);
  return shown_;
}

// The flush waits until the signal has been written out; it does not wait for the program to act
// on it, so a test still has to poll for the effect.
void FakeBus::invoke_action(uint32_t server_id, const std::string& action) {
  g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", server_id, action.c_str()), nullptr);
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

std::vector<FakeBus::Registered> FakeBus::registered_items() {
  std::lock_guard lk(mu_);
  return items_;
}

// The caller owns the returned value and must unref it. Null means that the call failed or took
// longer than five seconds.
GVariant* FakeBus::item_property(const std::string& sender, const std::string& path, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(conn_, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return nullptr;
  GVariant* value = nullptr;
  // Takes the value out of its variant wrapper with a reference of its own, so it outlives the
  // reply.
  g_variant_get(r, "(v)", &value);
  g_variant_unref(r);
  return value;
}

// Labels of the top level in menu order; a failed call gives an empty list, the same as a menu
// without labels.
std::vector<std::string> FakeBus::menu_labels(const std::string& sender, const std::string& path) {
  std::vector<std::string> out;
  const gchar* props[] = {"label", nullptr};
  // Asks from item 0, the root, one level deep and for the label alone, so submenus are not opened
  // up.
  GVariant* r = g_dbus_connection_call_sync(conn_, sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii^as)", 0, 1, props), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, nullptr);
  if (!r) return out;
  // (u (ia{sv}av)): the root and its children, each a variant of (ia{sv}av).
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* child_props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // Entries without a label are left out, so positions here can differ from those in the menu.
    // The text is borrowed from `child_props` and has to be copied before the unref.
    if (g_variant_lookup(child_props, "label", "&s", &label)) out.emplace_back(label);
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

}  // namespace velmor::e2e
