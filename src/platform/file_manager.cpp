/*
 * Asks GIO for the folder handler on each call and copies its name out before dropping the
 * reference that owns it.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

namespace velmor::platform {

std::string desktop_file_manager_name() {
  std::string name = "Files";
  if (GAppInfo* info = g_app_info_get_default_for_type("inode/directory", FALSE)) {
    if (const char* n = g_app_info_get_name(info); n && *n) name = n;
    g_object_unref(info);
  }
  return name;
}

}  // namespace velmor::platform
