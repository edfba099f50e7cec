// The framework's event area: the page emits events to itself and to the
// in-process listeners; listening happens on the page's side.
#include "host/framework_args.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"

namespace velmor::host {

void add_event_operations(FrameworkTable& t) {
  for (const char* op : {"emit", "emit_to"})
    t.add("event", op, [op = std::string(op)](GtkHost& h, const nlohmann::json& args) {
      OpArgs in(op, args);
      const std::string ev = in.text("event");
      if (!in) return in.failure();
      if (ev.empty()) return app::Answer::fail_text("event name is required");
      h.emit(ev, args.value("payload", nlohmann::json()));
      return app::Answer::json();
    });
  for (const char* op : {"listen", "unlisten"})
    t.add("event", op, [op = std::string(op)](GtkHost&, const nlohmann::json& args) {
      OpArgs in(op, args);
      in.text("event");
      if (!in) return in.failure();
      return app::Answer::json();
    });
}

}  // namespace velmor::host
