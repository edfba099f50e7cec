#include "prefs/agent_profile_ops.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "app/i18n.h"
#include "common/folders.h"
#include "prefs/agent_profile_rules.h"

namespace velmor::prefs {

namespace fs = std::filesystem;

namespace {

void emit_profiles_changed(app::AppHandle* app) {
  if (app) app->emit(kProfilesEvent, nullptr);  // never throws; a failure is dropped
}

}  // namespace

Result<std::string> create_agent_profile(app::AppHandle* app, std::string_view agent, std::string_view name) {
  auto home = home_folder();
  if (!home) return Result<std::string>::fail(home.error());
  auto kind = parse_agent_kind(agent);
  if (!kind) return text_error(app::tr("native.error.agentUnknown"));
  if (!valid_profile_slug(name)) return text_error(app::tr("native.error.profileNameInvalid"));
  const std::string id = std::string(agent_text(*kind)) + "-" + std::string(name);
  const fs::path dir = *home / ("." + id);
  // Anything already at that path, even a dangling link, is taken. An entry that
  // cannot be queried counts as absent so that mkdir reports the real cause.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return text_error(app::tr("native.error.profileExists"));
  // Only this folder: a missing home folder is an error, not something to create.
  if (::mkdir(dir.c_str(), 0700) != 0) return text_error(std::strerror(errno));
  emit_profiles_changed(app);
  return id;
}

Status select_agent_profile(app::AppHandle* app, PrefsState& prefs, std::string_view agent, std::string_view id) {
  auto home = home_folder();
  if (!home) return Status::fail(home.error());
  auto kind = parse_agent_kind(agent);
  if (!kind) return text_error(app::tr("native.error.agentUnknown"));
  if (!id.empty()) {
    auto dir = agent_profile_dir(*home, *kind, id);
    if (!dir || !agent_dir_in_use(*dir, *kind)) return text_error(app::tr("native.error.profileUnknown"));
  }
  const std::string selected(id);
  auto stored = prefs.update([&](Preferences& doc) {
    (*kind == AgentKind::Claude ? doc.agents.activeProfile.claude : doc.agents.activeProfile.codex) = selected;
    return ok_status();
  });
  if (!stored) return Status::fail(stored.error());
  emit_profiles_changed(app);
  return ok_status();
}

}  // namespace velmor::prefs
