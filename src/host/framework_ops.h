// The framework operations the page may call ("plugin:<area>|<op>"), as one
// table from operation name to handler. Each area adds its operations from its
// own file; run_framework_operation (gtk_host.h) looks the name up.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/invocation.h"

namespace velmor::host {

class GtkHost;

using FrameworkHandler = std::function<app::Answer(GtkHost& host, const nlohmann::json& args)>;

struct FrameworkOperation {
  FrameworkHandler run;
  // Slow work (files, decoding) runs on the blocking pool; such a handler
  // touches no widget.
  bool off_main = false;
};

class FrameworkTable {
 public:
  // `area` and `op` make the name "plugin:<area>|<op>".
  void add(const std::string& area, const std::string& op, FrameworkHandler run, bool off_main = false);
  // The same handler, told which operation it runs, for several operations.
  void add_each(const std::string& area, const std::vector<std::string>& ops,
                const std::function<app::Answer(GtkHost&, const std::string& op, const nlohmann::json&)>& run);
  const FrameworkOperation* find(const std::string& name) const;

 private:
  std::map<std::string, FrameworkOperation, std::less<>> ops_;
};

// The areas, one file each.
void add_window_operations(FrameworkTable& table);        // window, window-state, webview
void add_app_operations(FrameworkTable& table);           // app, path, opener, process
void add_dialog_operations(FrameworkTable& table);        // dialog
void add_event_operations(FrameworkTable& table);         // event
void add_notification_operations(FrameworkTable& table);  // notification
void add_image_operations(FrameworkTable& table);         // image, resources
void add_updater_operations(FrameworkTable& table);       // updater
void add_menu_operations(FrameworkTable& table);          // menu
void add_tray_operations(FrameworkTable& table);          // tray
void add_clipboard_operations(FrameworkTable& table);     // clipboard

// The updater area's one entry point: every "plugin:updater|<op>" lands here.
app::Answer updater_operation(GtkHost& host, const std::string& op, const nlohmann::json& args);

// The whole table, built once.
const FrameworkTable& framework_operations();

// Resource ids the page holds (images, menus, trays) come from one sequence, so
// the resources area's "close" knows what an id names.
uint32_t next_resource_id();
// Releases the menu or tray resource `rid`; false when it is neither.
bool close_menu_resource(uint32_t rid);
bool close_tray_resource(uint32_t rid);

// A text argument, or empty when it is missing or not a text.
std::string text_arg(const nlohmann::json& args, const char* key);

// The program's resource folder, as the path area's "Resource" names it;
// unset, the folder of the running program.
void set_resource_folder(std::optional<std::filesystem::path> folder);

}  // namespace velmor::host
