// The native text catalog ("pt-BR", "en", "es") and the current locale.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmor::app {

using TrArgs = std::vector<std::pair<std::string, std::string>>;

// The key's text in `locale` (normalised), else in "pt-BR", else the key itself;
// in a found text every "{name}" is replaced by the argument of that name, the
// arguments applied in order over the whole current text.
std::string translate(std::string_view locale, std::string_view key, const TrArgs& args = {});

// translate() in the current locale.
std::string tr(std::string_view key);
std::string tr(std::string_view key, const TrArgs& args);

// "pt-BR", "en" or "es".
std::string current_locale();

// The supported locales; index 0 is the default and the fallback.
inline constexpr std::array<std::string_view, 3> kSupportedLocales = {"pt-BR", "en", "es"};

// "en" for en and en-*, "es" for es and es-*, "pt-BR" for anything else (after
// trimming white space, lower-casing ASCII and turning "_" into "-").
std::string_view normalize_locale(std::string_view locale);

// Makes the normalised `locale` current for every text built from now on and
// returns its canonical name.
std::string_view set_current_locale(std::string_view locale);

// The catalog in memory: locale name -> key -> text.
struct Catalog {
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> locales;
};

// Parses a catalog document: an object whose member "locales" (exactly once)
// maps each locale name to an object of key -> text. Other members are skipped.
Result<Catalog> parse_catalog(std::string_view document);

// The catalog compiled into the program, parsed at its first use. A document
// that does not parse is a fault of the build and ends the program.
const Catalog& native_catalog();

}  // namespace velmor::app
