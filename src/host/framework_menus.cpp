// The framework's menu and tray areas. Pages of this program draw their own
// menus, and many Linux desktops have no system tray: both answer a clear error.
#include "host/framework_ops.h"

namespace velmor::host {

void add_menu_and_tray_operations(FrameworkTable& t) {
  t.add_each("menu",
             {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"},
             [](GtkHost&, const std::string&, const nlohmann::json&) {
               return app::Answer::fail_text("native menus are not available in this build");
             });
  t.add_each("tray",
             {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
             [](GtkHost&, const std::string&, const nlohmann::json&) {
               return app::Answer::fail_text("the system tray is not available on this desktop");
             });
}

}  // namespace velmor::host
