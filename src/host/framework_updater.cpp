// The framework's updater area. Every updater operation goes through
// updater_operation, the area's one entry point.
#include "host/framework_ops.h"
#include "host/updater_ops.h"

namespace velmor::host {

app::Answer updater_operation(GtkHost& host, const std::string& op, const nlohmann::json& args) {
  return run_updater_operation(host, op, args);
}

void add_updater_operations(FrameworkTable& t) {
  t.add_each("updater", {"check", "download", "download_and_install", "install"}, updater_operation);
}

}  // namespace velmor::host
