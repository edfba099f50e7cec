// The desktop host on GTK 3 + WebKitGTK 4.1: the window "main", the program's
// own schemes (page assets, the invoke channel, previews), events to the page,
// output channels and the framework operations the page may call.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/invocation.h"
#include "setup/setup.h"
#include "config/app_config.h"
#include "workspace/preview/preview_scheme.h"
#include "host/channel_socket.h"
#include "host/command_router.h"
#include "host/invoke_worker.h"
#include "host/page_guard.h"
#include "host/scheme_reply.h"

namespace velmor::host {

class HostChannel;
class ChannelSocketServer;
class GtkWindowOps;

class GtkHost : public app::AppHandle, public std::enable_shared_from_this<GtkHost> {
 public:
  explicit GtkHost(std::unique_ptr<config::AppContext> ctx);
  ~GtkHost() override;

  // Registers the schemes and creates the window "main" with its web view.
  void create_window();
  void load_page();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const config::AppContext& context() const { return *ctx_; }
  app::Dispatcher& dispatcher() { return *dispatcher_; }
  const std::shared_ptr<app::StateRegistry>& states() const { return states_; }
  app::ExitSequence& exit_sequence() { return exit_; }
  // The operations on the window "main" (set once the window state is installed).
  const std::shared_ptr<GtkWindowOps>& window_ops() const { return window_ops_; }
  void set_window_ops(std::shared_ptr<GtkWindowOps> ops) { window_ops_ = std::move(ops); }

  // AppHandle
  bool post_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::shared_ptr<app::OutputChannel> channel(uint32_t id) override;
  // Main thread only.
  std::string start_drag_out(const std::vector<std::string>& paths) override;

  // Called when the window is asked to close (title bar, window manager).
  // Setup replaces it with the quit question; the default exits at once.
  std::function<void()> on_close_requested;
  // Ends the event loop after running the exit sequence once.
  void exit_now(int code = 0);
  int exit_code() const { return exit_code_; }

  // The preview scheme's handler, set by setup: takes the request (its URI and
  // the headers it looks at). Runs on the blocking pool.
  std::function<SchemeReply(const workspace::PreviewRequest& request)> preview_handler;

  // Runs the page-side script (tests and events).
  void eval_js(const std::string& script);

 protected:
  void emit_to_page(const std::string& event, const std::string& payload_json) override;

 private:
  friend struct SchemeCallbacks;
  void handle_asset(WebKitURISchemeRequest* req);
  void handle_ipc(WebKitURISchemeRequest* req);
  void handle_preview(WebKitURISchemeRequest* req);
  void handle_channel_poll(WebKitURISchemeRequest* req, uint32_t id);
  void dispatch_invoke(WebKitURISchemeRequest* req, const std::string& name, Result<app::InvokeArguments> args);
  bool request_from_main_page(WebKitURISchemeRequest* req, std::string& why) const;
  void close_all_channels();
  std::shared_ptr<HostChannel> find_or_make_channel(uint32_t id);
  std::shared_ptr<HostChannel> find_channel(uint32_t id);  // none when not made yet

  std::unique_ptr<config::AppContext> ctx_;
  std::shared_ptr<app::StateRegistry> states_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  // Made with the dispatcher; both live as long as the host.
  std::unique_ptr<CommandRouter> router_;
  std::shared_ptr<GtkWindowOps> window_ops_;
  app::ExitSequence exit_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::thread::id main_thread_;
  std::mutex channels_mu_;
  std::map<uint32_t, std::shared_ptr<HostChannel>> channels_;
  // Started at the page's first ask (main thread); none when it cannot listen.
  std::unique_ptr<ChannelSocketServer> channel_socket_;
  bool channel_socket_tried_ = false;
  int exit_code_ = 0;
  std::atomic<bool> exiting_{false};
  std::string drag_uris_;
  InvokeWorker invoke_worker_;
  gulong drag_handler_ = 0;
};

// The framework operations ("plugin:<area>|<op>") that the allow-list grants.
// Called on the main thread; answers like a command through `respond`, exactly
// once, from the main thread or (operations whose work is slow) a worker.
void run_framework_operation(GtkHost& host, const std::string& name, const nlohmann::json& args,
                             std::function<void(const app::Answer&)> respond);

// Saves the window's position and full-screen state (main thread). Empty on
// success, otherwise the error text.
std::string save_window_state(GtkHost& host);

// Program start: builds the context on its own 8 MiB thread, builds the
// application, runs setup and the event loop. `on_ready` (tests) runs once the
// page has loaded. Returns the exit status.
struct RunOptions {
  std::function<void(GtkHost&)> on_page_loaded;
  // Runs once setup is done, before the page loads (tests).
  std::function<void(GtkHost&)> after_setup;
  std::vector<std::string> args;
  // The program's resource folder (the phone page in its "mobile", a bundled
  // tor); unset, the folder of the running executable. A test that runs the
  // host inside its own executable names the program's built folder here.
  std::optional<std::filesystem::path> resource_folder;
};

// Whether the web view draws through Mesa's software rasterizer (no GPU render
// node, or software rendering asked for).
bool software_gl();

int run(const RunOptions& options);

}  // namespace velmor::host
