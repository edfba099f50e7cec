// The framework's updater area. Every updater operation goes through
// updater_operation, the area's one entry point.
#include "host/framework_ops.h"

namespace velmor::host {

app::Answer updater_operation(GtkHost&, const std::string&, const nlohmann::json&) {
  return app::Answer::fail_text("updates are not available in this build");
}

void add_updater_operations(FrameworkTable& t) {
  t.add_each("updater", {"check", "download", "download_and_install", "install"}, updater_operation);
}

}  // namespace velmor::host
