// The framework's event area: the page emits events to itself and to the
// in-process listeners; listening happens on the page's side.
#include "host/framework_ops.h"
#include "host/gtk_host.h"

namespace velmor::host {

void add_event_operations(FrameworkTable& t) {
  for (const char* op : {"emit", "emit_to"})
    t.add("event", op, [](GtkHost& h, const nlohmann::json& args) {
      std::string ev = text_arg(args, "event");
      if (ev.empty()) return app::Answer::fail_text("event name is required");
      h.emit(ev, args.value("payload", nlohmann::json()));
      return app::Answer::json();
    });
  for (const char* op : {"listen", "unlisten"})
    t.add("event", op, [](GtkHost&, const nlohmann::json&) { return app::Answer::json(); });
}

}  // namespace velmor::host
