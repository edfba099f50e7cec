#include "app/backdrop.h"

#include "app/log.h"

namespace velmor::app {

std::string normalize_backdrop(std::string_view stored) { return stored == "solid" ? "solid" : "auto"; }

void apply_window_backdrop(std::string_view value) {
  if (value != "auto") return;
  log_bare("[window] Mica indisponivel: o Linux nao oferece o material Mica; a janela fica sem backdrop do sistema");
}

}  // namespace velmor::app
