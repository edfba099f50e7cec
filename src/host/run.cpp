#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config/app_config.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"
#include "workspace/preview/preview_roots.h"
#include "workspace/preview/preview_scheme.h"
#include "host/gtk_window_ops.h"
#include "platform/process/spawn.h"

namespace velmor::host {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::unique_ptr<config::AppContext> ctx;
  bool panicked = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->ctx = config::build_app_context(config::AssetTable(config::embedded_assets()));
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct LoadWatch {
  GtkHost* host;
  std::function<void(GtkHost&)> fn;
  bool fired = false;
};

}  // namespace

int run(const RunOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  // Where there is no GPU, Mesa's software renderer (llvmpipe) draws the web
  // view's frames and by default spreads every draw over a thread per core. The
  // page's frames are small and frequent, and handing each one around costs more
  // than it saves: drawing in the calling thread shows a flood of terminal output
  // faster and at about a third of the CPU, and answers keys sooner meanwhile. It
  // changes nothing with a GPU's driver, a value the user set stays, and the
  // program's children (shells, the development browser) never see it.
  process::set_for_this_program_only("LP_NUM_THREADS", "0");
  // Painting the page's layers through emulated GL costs several times what
  // Skia's own CPU rasterizer does for the same rows of text.
  if (software_gl()) process::set_for_this_program_only("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");

  // The context is built on a thread of its own with an 8 MiB stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) die("unable to create thread with 8MiB stack");
  pthread_join(tid, nullptr);
  if (job.panicked || !job.ctx) die("the application context panicked while it was being built");

  // Build the application: the toolkit needs a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    die(std::string("erro ao construir o app Velmor: ") + "cannot open display " +
        (display && *display ? display : "(DISPLAY is not set)"));
  }

  auto host = std::make_shared<GtkHost>(std::move(job.ctx));
  host->create_window();

  install_main_window(host);
  set_resource_folder(options.resource_folder);
  app::SetupContext setup{host,         host->states(),         &host->dispatcher(), &host->exit_sequence(),
                          options.args, options.resource_folder};
  try {
    app::setup_app(setup);
  } catch (const std::exception& e) {
    die(std::string("Failed to setup app: ") + e.what());
  }
  if (options.after_setup) options.after_setup(*host);

  // Project files reach the page through the preview scheme.
  if (auto roots = host->states()->get<workspace::PreviewRoots>()) {
    host->preview_handler = [roots](const workspace::PreviewRequest& request) {
      auto r = workspace::serve_preview_request(*roots, request);
      SchemeReply reply{r.status, r.content_type(), std::move(r.body), {}, std::move(r.file)};
      for (auto& [name, value] : r.headers)
        if (name != "Content-Type") reply.headers[name] = value;
      return reply;
    };
  }

  if (options.on_page_loaded) {
    auto* watch = new LoadWatch{host.get(), options.on_page_loaded};  // NOLINT: lives for the process
    g_signal_connect(host->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                       auto* w = static_cast<LoadWatch*>(data);
                       if (ev == WEBKIT_LOAD_FINISHED && !w->fired) {
                         w->fired = true;
                         w->fn(*w->host);
                       }
                     }),
                     watch);
  }
  host->load_page();
  gtk_main();
  return host->exit_code();
}

}  // namespace velmor::host
