#include "host/framework_ops.h"

#include <atomic>
#include <utility>

#include "app/log.h"
#include "app/runtime.h"
#include "host/gtk_host.h"

namespace velmor::host {

void FrameworkTable::add(const std::string& area, const std::string& op, FrameworkHandler run, bool off_main) {
  ops_["plugin:" + area + "|" + op] = FrameworkOperation{std::move(run), off_main};
}

void FrameworkTable::add_each(
    const std::string& area, const std::vector<std::string>& ops,
    const std::function<app::Answer(GtkHost&, const std::string& op, const nlohmann::json&)>& run) {
  for (const auto& op : ops)
    add(area, op, [run, op](GtkHost& h, const nlohmann::json& args) { return run(h, op, args); });
}

const FrameworkOperation* FrameworkTable::find(const std::string& name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

const FrameworkTable& framework_operations() {
  static const FrameworkTable table = [] {
    FrameworkTable t;
    add_window_operations(t);
    add_app_operations(t);
    add_dialog_operations(t);
    add_event_operations(t);
    add_notification_operations(t);
    add_image_operations(t);
    add_updater_operations(t);
    add_menu_operations(t);
    add_tray_operations(t);
    add_clipboard_operations(t);
    return t;
  }();
  return table;
}

uint32_t next_resource_id() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1);
}

std::string text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

// What an operation that threw answers. A JSON library failure is an argument
// the operation read without checking it: the page gets the operation's name
// and what went wrong in words, never the library's own text (that goes to the
// log).
app::Answer failed_operation(const std::string& name, const std::exception& e) {
  const std::string op = name.substr(name.find('|') + 1);
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) {
    app::log_line("[framework] " + name + ": " + e.what());
    return app::Answer::fail_text("invalid args for command `" + op + "`: an argument has the wrong type");
  }
  return app::Answer::fail_text(e.what());
}

}  // namespace

void run_framework_operation(GtkHost& host, const std::string& name, const nlohmann::json& args,
                             std::function<void(const app::Answer&)> respond) {
  const FrameworkOperation* op = framework_operations().find(name);
  if (!op) {
    respond(app::Answer::fail_text("Command " + name + " not found"));
    return;
  }
  auto run = [&host, op, name](const nlohmann::json& a) {
    try {
      return op->run(host, a);
    } catch (const std::exception& e) {
      return failed_operation(name, e);
    }
  };
  if (!op->off_main) {
    respond(run(args));
    return;
  }
  // The host lives as long as the program; the operation's table entry too.
  app::Runtime::shared().spawn_blocking([run, args, respond = std::move(respond)] { respond(run(args)); });
}

}  // namespace velmor::host
