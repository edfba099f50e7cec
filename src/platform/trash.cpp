/*
 * Hands a path to GIO's trash call and turns its GError, when there is one, into a string the
 * caller owns.
 */
#include "platform/trash.h"

#include <memory>

#include <gio/gio.h>

namespace velmor::platform {

std::optional<std::string> move_to_trash(const std::string& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), &g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return std::nullopt;
  // Copied before g_error_free, which releases the message.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace velmor::platform
