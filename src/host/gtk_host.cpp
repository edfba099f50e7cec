#include "host/gtk_host.h"

#include <libsoup/soup.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/atomic_file.h"
#include "common/folders.h"
#include "common/text.h"
#include "config/allowlist.h"
#include "host/host_channel.h"
#include "host/invoke_worker.h"
#include "host/page_guard.h"
#include "host/scheme_response.h"

namespace velmor::host {

bool software_gl() {
  // Asked at start and again when the window is made: the folder is read once.
  static const bool software = [] {
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced && *forced && std::strcmp(forced, "0") != 0) return true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
      if (entry.path().filename().string().rfind("renderD", 0) == 0) return false;
    return true;
  }();
  return software;
}

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  try {
    p->fn();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// In software every frame the page draws was composited whole, tens of
// milliseconds of one core each. There the view does without compositing and
// the page is painted on the CPU (see run()). The two features are what made
// composited frames cheaper (only what changed composited, scrollers kept in
// their page's layer); they stay in case the engine composites regardless.
// With a GPU the engine's defaults stay.
void tune_for_software_gl(WebKitSettings* settings) {
  static const std::pair<const char*, bool> kFeatures[] = {
      {"UseDamagingInformationForCompositing", true},
      {"AsyncOverflowScrolling", false},
  };
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    for (const auto& [id, on] : kFeatures)
      if (std::strcmp(webkit_feature_get_identifier(f), id) == 0) webkit_settings_set_feature_enabled(settings, f, on);
  }
  webkit_feature_list_unref(all);
  // Compositing itself is the largest cost left: in emulated GL every frame of
  // a flood took a compositor thread tens of milliseconds, and kept a core
  // busy beside the page while keys waited. Without it the page paints its
  // changed rows on the CPU and the window shows them as they are.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// The data folder holds the web view's storage, the log and the records: it and
// the folders below it that the web view uses are made 0700 before the web view
// could make them 0755, and ones an earlier run left open to others are closed.
void prepare_private_folders(const std::optional<std::filesystem::path>& app_folder,
                             const std::filesystem::path& webview) {
  if (auto err = ensure_private_dir(webview / "cache"); !err.empty())
    std::fprintf(stderr, "[host] pasta de dados indisponivel: %s\n", err.c_str());
  std::vector<std::filesystem::path> ours = {webview, webview / "cache"};
  if (app_folder) ours.push_back(*app_folder);
  for (const auto& dir : ours) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
      ::chmod(dir.c_str(), 0700);
  }
}

std::map<std::string, std::string> page_cors() { return {{"Access-Control-Allow-Origin", kPageOrigin}}; }

std::string header(WebKitURISchemeRequest* req, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  if (!h) return {};
  const char* v = soup_message_headers_get_one(h, name);
  return v ? v : "";
}

}  // namespace

GtkHost::GtkHost(std::unique_ptr<config::AppContext> ctx)
    : ctx_(std::move(ctx)), states_(std::make_shared<app::StateRegistry>()), main_thread_(std::this_thread::get_id()) {}

GtkHost::~GtkHost() = default;

bool GtkHost::post_main(std::function<void()> fn) {
  // Once the exit has begun the event loop will not run posted work any more.
  if (exiting_.load()) return false;
  auto* p = new Posted{std::move(fn)};  // NOLINT: owned by the GLib source
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, p, free_posted);
  return true;
}

bool GtkHost::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkHost::eval_js(const std::string& script) {
  auto self = shared_from_this();
  auto run = [self, script] {
    if (self->view_)
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  };
  post_main(run);
}

void GtkHost::emit_to_page(const std::string& event, const std::string& payload_json) {
  nlohmann::json name = event;
  eval_js("window.__VELMOR__&&window.__VELMOR__.__emit&&window.__VELMOR__.__emit(" + json_text(name) + "," +
          payload_json + ")");
}

std::shared_ptr<HostChannel> GtkHost::find_or_make_channel(uint32_t id) {
  std::lock_guard lk(channels_mu_);
  auto& ch = channels_[id];
  if (!ch) ch = std::make_shared<HostChannel>(id, weak_from_this());
  return ch;
}

std::shared_ptr<HostChannel> GtkHost::find_channel(uint32_t id) {
  std::lock_guard lk(channels_mu_);
  auto it = channels_.find(id);
  return it != channels_.end() ? it->second : nullptr;
}

std::shared_ptr<app::OutputChannel> GtkHost::channel(uint32_t id) { return find_or_make_channel(id); }

void GtkHost::close_all_channels() {
  std::map<uint32_t, std::shared_ptr<HostChannel>> old;
  {
    std::lock_guard lk(channels_mu_);
    old.swap(channels_);
  }
  for (auto& [id, ch] : old) ch->close();
}

bool GtkHost::request_from_main_page(WebKitURISchemeRequest* req, std::string& why) const {
  // Only the top-level document of the window "main", served from our own assets,
  // may reach the core. A preview frame has its own origin and is refused.
  if (webkit_uri_scheme_request_get_web_view(req) != view_) {
    why = "request from another web view";
    return false;
  }
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || std::strncmp(uri, kPageOrigin, std::strlen(kPageOrigin)) != 0) {
    why = "the window does not show the program's page";
    return false;
  }
  if (header(req, "Origin") != kPageOrigin) {
    why = "request from another origin";
    return false;
  }
  return true;
}

void GtkHost::handle_asset(WebKitURISchemeRequest* req) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto r = config::serve_asset(ctx_->assets, path ? path : "/");
  SchemeReply reply;
  reply.content_type = r.content_type;
  reply.body = std::move(r.body);
  if (r.csp) reply.headers["Content-Security-Policy"] = *r.csp;
  finish_request(req, std::move(reply));
}

void GtkHost::handle_preview(WebKitURISchemeRequest* req) {
  auto handler = preview_handler;
  if (!handler) {
    finish_request(req, SchemeReply{404, "text/plain", "not found", {}});
    return;
  }
  // Files are opened on the blocking pool and streamed from there; the answer
  // is finished on the main thread.
  workspace::PreviewRequest request{webkit_uri_scheme_request_get_uri(req), header(req, "Origin"),
                                    header(req, "Range")};
  g_object_ref(req);
  auto self = shared_from_this();
  app::Runtime::shared().spawn_blocking([self, req, request, handler] {
    SchemeReply reply;
    try {
      reply = handler(request);
    } catch (...) {
      reply = SchemeReply{500, "text/plain", "erro interno", {}};
    }
    self->post_main([req, reply = std::move(reply)]() mutable {
      finish_request(req, std::move(reply));
      g_object_unref(req);
    });
  });
}

void GtkHost::handle_ipc(WebKitURISchemeRequest* req) {
  std::string why;
  if (!request_from_main_page(req, why)) {
    // Framework operations from elsewhere get the allow-list's refusal; anything
    // else is refused outright. Nothing runs either way.
    const char* p = webkit_uri_scheme_request_get_path(req);
    std::string name = text::percent_decode(p && *p == '/' ? p + 1 : (p ? p : ""));
    nlohmann::json err =
        config::is_framework_operation(name) ? "Command " + name + " not allowed by ACL" : "ipc refused: " + why;
    finish_request(req, SchemeReply{403, "application/json", json_text(err), {}});
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::string path = raw_path ? raw_path : "/";
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path == "__channel_socket__") {
    // Where the page's channels connect: the loopback port and this start's token.
    if (!channel_socket_tried_) {
      channel_socket_tried_ = true;
      std::weak_ptr<GtkHost> weak = weak_from_this();
      channel_socket_ = ChannelSocketServer::start(
          // Only a channel the page has opened (handed to a command, or polled) may
          // be attached: another holder of the token names no channel into being.
          [weak](uint32_t id) -> std::shared_ptr<SocketChannel> {
            auto host = weak.lock();
            return host ? host->find_channel(id) : nullptr;
          },
          kPageOrigin,
          [weak](std::string name, std::string body, CommandAnswer answer) {
            if (auto host = weak.lock())
              host->router_->route_socket(std::move(name), std::move(body), std::move(answer));
            else
              answer(false, json_text("the window is closing"));
          });
    }
    if (!channel_socket_) {
      finish_request(req, SchemeReply{404, "application/json", "null", page_cors()});
      return;
    }
    nlohmann::json where = {{"port", channel_socket_->port()}, {"token", channel_socket_->token()}};
    finish_request(req, SchemeReply{200, "application/json", json_text(where), page_cors()});
    return;
  }
  static const std::string poll_prefix = "__channel__/";
  if (path.compare(0, poll_prefix.size(), poll_prefix) == 0) {
    std::string digits = path.substr(poll_prefix.size());
    auto id = parse_channel_poll_id(digits);
    if (!id) {
      // Cut to 32 bits it would name (and wait on) another channel.
      nlohmann::json err = "invalid channel id `" + digits + "`: expected a number from 0 to 4294967295";
      finish_request(req, SchemeReply{400, "application/json", json_text(err), page_cors()});
      return;
    }
    handle_channel_poll(req, *id);
    return;
  }
  std::string name = text::percent_decode(path);
  const bool octet = header(req, "Content-Type").rfind("application/octet-stream", 0) == 0;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  g_object_ref(req);
  auto self = shared_from_this();
  invoke_worker_.post([self, req, body, name = std::move(name), octet] {
    auto text = read_body_capped(body, app::kMaxInvokeBody);
    if (body) g_object_unref(body);
    auto args = std::make_shared<Result<app::InvokeArguments>>(
        text.ok() ? app::parse_invoke_body(*text, octet) : Result<app::InvokeArguments>::fail(text.error()));
    text = std::string();
    self->post_main([self, req, name, args] { self->dispatch_invoke(req, name, std::move(*args)); });
  });
}

void GtkHost::dispatch_invoke(WebKitURISchemeRequest* req, const std::string& name, Result<app::InvokeArguments> args) {
  // Owns one reference to `req`, released once the request is answered.
  auto self = shared_from_this();
  auto respond = [self, req](const app::Answer& a) {
    auto reply = answer_reply(a);
    reply.headers = page_cors();
    auto finish = [req, reply = std::move(reply)]() mutable {
      finish_request(req, std::move(reply));
      g_object_unref(req);
    };
    if (self->on_main_thread())
      finish();
    else
      self->post_main(finish);
  };
  router_->route(name, std::move(args), std::move(respond));
}

void GtkHost::handle_channel_poll(WebKitURISchemeRequest* req, uint32_t id) {
  std::shared_ptr<HostChannel> ch;
  {
    std::lock_guard lk(channels_mu_);
    auto it = channels_.find(id);
    if (it != channels_.end()) ch = it->second;
  }
  if (!ch) ch = find_or_make_channel(id);
  ch->park(req);
}

std::string GtkHost::start_drag_out(const std::vector<std::string>& paths) {
  // Runs on the main thread (the caller posts it there): a native drag of the
  // files as a URI list, which file managers and editors accept.
  std::string uris;
  for (const auto& p : paths) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (!uri) continue;
    uris += uri;
    uris += "\r\n";
    g_free(uri);
  }
  if (uris.empty()) return "no file can be dragged";
  drag_uris_ = uris;
  if (!drag_handler_) {
    drag_handler_ = g_signal_connect(
        view_, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
          const std::string& list = static_cast<GtkHost*>(self)->drag_uris_;
          gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                                 reinterpret_cast<const guchar*>(list.data()), static_cast<gint>(list.size()));
        }),
        this);
  }
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkDragContext* ctx =
      gtk_drag_begin_with_coordinates(GTK_WIDGET(view_), targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!ctx) return "the desktop refused to start the drag";
  return {};
}

void GtkHost::exit_now(int code) {
  if (exiting_.exchange(true)) return;
  save_window_state(*this);  // position and full screen, for the next restore
  exit_code_ = code;
  exit_.run();
  close_all_channels();
  gtk_main_quit();
}

struct SchemeCallbacks {
  static void asset(WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkHost*>(self)->handle_asset(req); }
  static void ipc(WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkHost*>(self)->handle_ipc(req); }
  static void preview(WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkHost*>(self)->handle_preview(req); }
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    if (host->on_close_requested)
      host->on_close_requested();
    else
      host->exit_now(0);
    return TRUE;  // closing is always turned into the quit handling
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    // A new document: the old page's channels are gone.
    if (ev == WEBKIT_LOAD_STARTED) static_cast<GtkHost*>(self)->close_all_channels();
  }
};

void GtkHost::create_window() {
  dispatcher_ = std::make_unique<app::Dispatcher>(shared_from_this(), states_, &app::Runtime::shared());
  RouterWindow routing;
  routing.post_main = [weak = weak_from_this()](std::function<void()> work) {
    auto self = weak.lock();
    return self && self->post_main([self, work = std::move(work)] { work(); });
  };
  routing.closing = [this] { return exiting_.load(); };
  routing.framework = [this](const std::string& name, const nlohmann::json& args, Respond respond) {
    run_framework_operation(*this, name, args, std::move(respond));
  };
  router_ = std::make_unique<CommandRouter>(*dispatcher_, ctx_->allowlist, std::move(routing));

  // Web view storage lasts from one run to the next, under the data folder.
  auto app_folder = app_data_folder();
  std::string data_dir = ((app_folder ? *app_folder : temp_folder()) / "webview").string();
  prepare_private_folders(app_folder ? std::optional(*app_folder) : std::nullopt, data_dir);
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", (data_dir + "/cache").c_str(), nullptr);
  // The page's process checks its own memory every 30 s by default, by reading
  // its whole memory map: with ten terminals open that was 26 ms each time, a
  // fifth of the idle window's cost. Once every two minutes is plenty for one
  // page of our own; the watch on the system's free memory (in this process) is
  // unchanged.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, 120.0);
  web_context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(dm);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {"velmor", "ipc", "preview"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  webkit_web_context_register_uri_scheme(web_context_, "velmor", SchemeCallbacks::asset, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "ipc", SchemeCallbacks::ipc, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "preview", SchemeCallbacks::preview, this, nullptr);

  const config::WindowConfig& wc = ctx_->config.windows.at(0);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(wc.width), static_cast<int>(wc.height));
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(wc.min_width);
  geo.min_height = static_cast<int>(wc.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, wc.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, wc.decorations ? TRUE : FALSE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(window_, wc.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, wc.always_on_top ? TRUE : FALSE);
  if (wc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  if (!ctx_->icon_rgba.empty()) {
    GBytes* px = g_bytes_new(ctx_->icon_rgba.data(), ctx_->icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    g_bytes_unref(px);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, wc.javascript ? TRUE : FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (software_gl()) tune_for_software_gl(settings);
  GdkRGBA bg{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0, wc.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(SchemeCallbacks::delete_event), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(SchemeCallbacks::load_changed), this);
  guard_page(view(), *this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void GtkHost::load_page() { webkit_web_view_load_uri(view_, kPageUrl); }

}  // namespace velmor::host
