// The start-up locale and the command app_set_locale. The user's choice is kept
// in the file "language" of the application-data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmor::app {

class Dispatcher;

// The user's preferred language from the environment: the first of LANGUAGE
// (its first entry), LC_ALL, LC_MESSAGES and LANG that names a language, with
// any ".codeset" and "@modifier" removed. "C" and "POSIX" name none.
std::optional<std::string> system_preferred_language();

// Chooses the locale at start: the "language" file (trimmed, when not empty),
// else the system's preferred language, else "pt-BR". Every failing source is
// passed over silently; without a data folder nothing is read at all.
void load_startup_locale();
void load_startup_locale_from(const Result<std::filesystem::path>& data_folder,
                              const std::optional<std::string>& system_language);

// app_set_locale: makes the locale current and writes its canonical name into
// "language" (whole, atomically). A failed write is logged as "idioma nao
// gravado: ..." and the command still answers the canonical name.
std::string set_locale_and_save(std::string_view locale, const Result<std::filesystem::path>& data_folder);

// Registers the body of app_set_locale.
void register_locale_command(Dispatcher& d);

}  // namespace velmor::app
