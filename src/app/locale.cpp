/*
 * Picks the language to start with and stores a later choice. At start each source is tried only
 * while no language has been chosen, and the result goes to set_current_locale. The command works
 * in the other order: it switches the locale first and then saves the name that call returned, so
 * a failed write loses the stored choice but not the switch.
 */
#include "app/locale.h"

#include <cstdlib>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "app/log.h"
#include "common/atomic_file.h"
#include "common/folders.h"
#include "common/text.h"

namespace velmor::app {

namespace {

constexpr const char* kLanguageFile = "language";

// "en_US.UTF-8@euro" -> "en_US"; "C" and "POSIX" (with or without a codeset)
// name no language.
std::optional<std::string> language_of(std::string_view value) {
  size_t cut = value.find_first_of(".@");
  std::string_view name = value.substr(0, cut);
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string> system_preferred_language() {
  // The sources in the order gettext consults them; the first that names a
  // language wins, and of LANGUAGE only its first entry counts.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string_view value(v);
    if (std::string_view(var) == "LANGUAGE") {
      size_t start = value.find_first_not_of(':');
      if (start == std::string_view::npos) continue;
      // ":pt_BR:en" has start 1 and the next colon at 6, which gives "pt_BR". With no further
      // colon the length is huge and substr() takes the rest.
      value = value.substr(start, value.find(':', start) - start);
    }
    // A value such as "C" does not end the search; the next variable is tried.
    if (auto lang = language_of(value)) return lang;
  }
  return std::nullopt;
}

void load_startup_locale() { load_startup_locale_from(app_data_folder(), system_preferred_language()); }

void load_startup_locale_from(const Result<std::filesystem::path>& data_folder,
                              const std::optional<std::string>& system_language) {
  // The system language is not applied either, so the current locale stays as it was.
  if (!data_folder.ok()) return;
  std::string chosen;
  std::string content;
  // A file that is not valid UTF-8 counts as absent.
  if (read_file(*data_folder / kLanguageFile, content, 4096) && text::valid_utf8(content))
    chosen = std::string(text::trim_white_space(content));
  if (chosen.empty() && system_language) chosen = *system_language;
  if (chosen.empty()) chosen = kSupportedLocales[0];
  set_current_locale(chosen);
}

std::string set_locale_and_save(std::string_view locale, const Result<std::filesystem::path>& data_folder) {
  const std::string canonical(set_current_locale(locale));
  std::string failure;
  if (!data_folder.ok()) {
    failure = error_text(data_folder.error());
  } else {
    // The file is written only when the folder is ready, and the first failure is the one logged.
    failure = ensure_private_dir(*data_folder);
    if (failure.empty()) failure = write_file_atomic(*data_folder / kLanguageFile, canonical, 0600);
  }
  if (!failure.empty()) log_line("idioma nao gravado: " + failure);
  return canonical;
}

void register_locale_command(Dispatcher& d) {
  d.set_body("app_set_locale",
             [](Invocation& inv) { return Answer::json(set_locale_and_save(inv.text("locale"), app_data_folder())); });
}

}  // namespace velmor::app
