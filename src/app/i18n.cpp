#include "app/i18n.h"

namespace velmor::app {

// The catalog joins here; until then every key answers itself.
std::string translate(std::string_view, std::string_view key, const TrArgs&) { return std::string(key); }
std::string tr(std::string_view key) { return translate(current_locale(), key); }
std::string tr(std::string_view key, const TrArgs& args) { return translate(current_locale(), key, args); }
std::string current_locale() { return "pt-BR"; }

}  // namespace velmor::app
