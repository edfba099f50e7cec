// The preferences held in memory (one document behind a lock), its file, and the
// hooks through which a saved document reaches the managers that apply it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state_registry.h"
#include "common/result.h"
#include "prefs/preferences.h"

namespace velmor::prefs {

// Where a saved document goes once it is on disk. Setup fills these in as the
// managers come up; an unset hook skips its step. Hooks run on the writer's
// thread while the writer lock is held, so they must be quick and must not
// write the preferences themselves.
struct PrefsHooks {
  // The development browser's configured Chromium path (absent clears it).
  std::function<void(const std::optional<std::string>&)> chromium_path;
  // Applies a backdrop kind ("auto" or "solid") to the window "main".
  std::function<void(const std::string& kind)> apply_backdrop;
  // The keep-awake worker's enabled switch.
  std::function<void(bool)> keep_awake;
  // The Codex configuration folders the terminal metrics last saw (a copy).
  std::function<std::vector<std::filesystem::path>()> codex_folders;
};

class PrefsState {
 public:
  static constexpr const char* kStateType = "PrefsState";

  explicit PrefsState(Preferences initial) : doc_(std::move(initial)) {}

  // A deep copy of the current document. The data lock is held only for the copy;
  // a copy that fails throws and leaves the document as it was.
  Preferences snapshot() const;

  // One writer at a time, from the snapshot to the replace: copy the document,
  // let `change` edit the copy (an error stops everything), write the file, run
  // `after_save` (side effects of the new document, given the old and the new),
  // then put the copy in place. A failed save leaves memory and file unchanged.
  // Returns the document now stored.
  using Change = std::function<Status(Preferences&)>;
  using AfterSave = std::function<void(const Preferences& before, const Preferences& after)>;
  Result<Preferences> update(const Change& change, const AfterSave& after_save = {});

  // Puts a document in place without saving it (waits for a writer in progress).
  void replace(Preferences next);

  void set_chromium_path_hook(std::function<void(const std::optional<std::string>&)> fn);
  void set_backdrop_hook(std::function<void(const std::string&)> fn);
  void set_keep_awake_hook(std::function<void(bool)> fn);
  void set_codex_folders_source(std::function<std::vector<std::filesystem::path>()> fn);
  PrefsHooks hooks() const;

 private:
  mutable std::mutex mu_;  // guards doc_: held only to copy or swap it
  std::mutex writer_mu_;   // one writer from snapshot to replace
  Preferences doc_;
  mutable std::mutex hooks_mu_;
  PrefsHooks hooks_;
};

// <app data folder>/preferences.json, or absent when that folder is unknown.
std::optional<std::filesystem::path> prefs_file_path();

// Writes the pretty form to `path` through a temporary file and a rename, in a
// 0700 folder (created with its parents) as a 0600 file. Errors are the
// system's text, or "sem diretorio de configuracao" without a path.
Status prefs_save_to(const std::optional<std::filesystem::path>& path, const Preferences& p);
Status prefs_save(const Preferences& p);

// The start-up read: a missing, unreadable, non-UTF-8 or invalid file gives the
// defaults, silently; the file is never written here.
Preferences load_preferences();
Preferences load_preferences_from(const std::optional<std::filesystem::path>& path);

inline Preferences prefs_snapshot(const PrefsState& s) { return s.snapshot(); }
inline void prefs_replace(PrefsState& s, Preferences p) { s.replace(std::move(p)); }

// The notch section of the managed preferences, or the defaults when there is
// no preferences state.
NotchPreferences notch_prefs_snapshot(const app::StateRegistry& states);

// Setup's step: loads the file and registers the state.
std::shared_ptr<PrefsState> setup_preferences(app::StateRegistry& states);

}  // namespace velmor::prefs
