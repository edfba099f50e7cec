/*
 * Forwards open and reveal requests to the platform layer, passing its error text back; an empty
 * optional means success.
 */
#include "workspace/desktop/opener.h"

#include "app/log.h"
#include "platform/desktop_open.h"

namespace velmor::workspace {

std::optional<std::string> open_with_default_app(const std::string& path) {
  return platform::open_with_default_app(path);
}

std::optional<std::string> reveal_in_file_manager(const std::string& path) {
  // Checked first, so a missing item is reported as such and does not set off the folder fallback.
  if (auto missing = platform::check_item_exists(path)) return missing;
  auto shown = platform::show_item_in_file_manager(path);
  if (!shown) return std::nullopt;
  app::log_line("[arquivos] gerenciador de arquivos indisponivel (" + *shown + "): abrindo a pasta");
  return platform::open_containing_folder(path);
}

}  // namespace velmor::workspace
