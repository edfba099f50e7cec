// The native text catalog ("pt-BR", "en", "es") and the current locale.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::app {

using TrArgs = std::vector<std::pair<std::string, std::string>>;

// The key's text in `locale` (normalised), else in "pt-BR", else the key itself;
// every "{name}" in a found text is replaced by the argument of that name.
std::string translate(std::string_view locale, std::string_view key, const TrArgs& args = {});

// translate() in the current locale.
std::string tr(std::string_view key);
std::string tr(std::string_view key, const TrArgs& args);

// "pt-BR", "en" or "es".
std::string current_locale();

}  // namespace velmor::app
