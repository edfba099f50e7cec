#include "prefs/prefs_state.h"

#include <type_traits>

#include "app/log.h"
#include "common/atomic_file.h"
#include "common/folders.h"
#include "prefs/prefs_reader.h"
#include "prefs/prefs_writer.h"

namespace velmor::prefs {

// Putting a document in place cannot fail half way, so no reader ever sees a
// partly replaced document and the state never needs a broken mark.
static_assert(std::is_nothrow_move_assignable_v<Preferences> && std::is_nothrow_move_constructible_v<Preferences>);

Preferences PrefsState::snapshot() const {
  std::lock_guard lk(mu_);
  return doc_;
}

void PrefsState::replace(Preferences next) {
  std::lock_guard writer(writer_mu_);
  std::lock_guard lk(mu_);
  std::swap(doc_, next);  // the old document is released after the lock
}

Result<Preferences> PrefsState::update(const Change& change, const AfterSave& after_save) {
  std::lock_guard writer(writer_mu_);
  // A writer that fails part way (its change throws, say) saves nothing and
  // changes nothing; the writer lock is released with the stack.
  try {
    const Preferences before = snapshot();
    Preferences next = before;
    if (Status s = change(next); !s.ok()) return Result<Preferences>::fail(std::move(s).take_error());
    if (Status s = prefs_save(next); !s.ok()) return Result<Preferences>::fail(std::move(s).take_error());
    if (after_save) {
      try {
        after_save(before, next);
      } catch (...) {
        // The file already holds the new document; a side effect that fails does
        // not undo it.
      }
    }
    Preferences stored = next;
    {
      std::lock_guard lk(mu_);
      std::swap(doc_, next);
    }
    return stored;
  } catch (const std::exception& e) {
    return Result<Preferences>::fail_text(e.what());
  }
}

void PrefsState::set_chromium_path_hook(std::function<void(const std::optional<std::string>&)> fn) {
  std::lock_guard lk(hooks_mu_);
  hooks_.chromium_path = std::move(fn);
}

void PrefsState::set_backdrop_hook(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(hooks_mu_);
  hooks_.apply_backdrop = std::move(fn);
}

void PrefsState::set_keep_awake_hook(std::function<void(bool)> fn) {
  std::lock_guard lk(hooks_mu_);
  hooks_.keep_awake = std::move(fn);
}

void PrefsState::set_codex_folders_source(std::function<std::vector<std::filesystem::path>()> fn) {
  std::lock_guard lk(hooks_mu_);
  hooks_.codex_folders = std::move(fn);
}

PrefsHooks PrefsState::hooks() const {
  std::lock_guard lk(hooks_mu_);
  return hooks_;
}

std::optional<std::filesystem::path> prefs_file_path() {
  auto dir = app_data_folder();
  if (!dir) return std::nullopt;
  return *dir / "preferences.json";
}

Status prefs_save_to(const std::optional<std::filesystem::path>& path, const Preferences& p) {
  if (!path) return text_error("sem diretorio de configuracao");
  if (auto err = ensure_private_dir(path->parent_path(), 0700); !err.empty()) return text_error(err);
  if (auto err = write_file_atomic(*path, preferences_file_text(p), 0600); !err.empty()) return text_error(err);
  return ok_status();
}

Status prefs_save(const Preferences& p) { return prefs_save_to(prefs_file_path(), p); }

Preferences load_preferences_from(const std::optional<std::filesystem::path>& path) {
  if (!path) return default_preferences();
  std::string text;
  if (!read_file(*path, text)) return default_preferences();
  auto doc = preferences_from_text(text);
  if (!doc) {
    app::log_line("[preferencias] arquivo ilegivel (" + error_text(doc.error()) + "): usando os padroes");
    return default_preferences();
  }
  return std::move(doc).value();
}

Preferences load_preferences() { return load_preferences_from(prefs_file_path()); }

NotchPreferences notch_prefs_snapshot(const app::StateRegistry& states) {
  auto s = states.get<PrefsState>();
  if (!s) return NotchPreferences{};
  return s->snapshot().notch;
}

std::shared_ptr<PrefsState> setup_preferences(app::StateRegistry& states) {
  auto state = std::make_shared<PrefsState>(load_preferences());
  states.manage(state);
  return state;
}

}  // namespace velmor::prefs
