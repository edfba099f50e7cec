/*
 * Joins the profiles found under the home folder with the cached usage reports and the selection
 * in the preferences, giving one row per profile. Reports and selection are read once before the
 * loop, so each row is judged against the same state. The JSON functions then write the rows out
 * in the order they were built.
 */
#include "notch/usage/commands/agent_profile_list.h"

#include "common/folders.h"
#include "notch/usage/usage_targets.h"
#include "prefs/agent_profile_rules.h"

namespace velmor::usage {

Result<std::vector<AgentProfile>> list_agent_profiles(const prefs::PrefsState& prefs, UsageCache& cache,
                                                      const std::vector<std::filesystem::path>& codex_folders) {
  using R = Result<std::vector<AgentProfile>>;
  auto home = home_folder();
  if (!home) return R::fail(home.error());
  auto data = app_data_folder();
  if (!data) return R::fail(data.error());

  const auto reports = build_usage_reports(cache, *home, *data, codex_folders);
  const prefs::ActiveProfiles selected = prefs.snapshot().agents.activeProfile;

  std::vector<AgentProfile> out;
  for (const auto& t : usage_targets(*home)) {
    AgentProfile p;
    p.id = t.id;
    p.agent = prefs::agent_text(t.provider);
    p.label = t.label;
    p.plan = t.plan;
    p.isDefault = !t.slug.has_value();
    // Reports are matched by profile id and the first match is taken. A profile without a report
    // is still listed, with no windows.
    for (const auto& r : reports) {
      if (r.profile == t.id) {
        p.windows = r.windows;
        break;
      }
    }
    const std::string& sel = t.provider == prefs::AgentKind::Claude ? selected.claude : selected.codex;
    // An empty selection means no choice was made, and then no profile of that agent is active.
    p.active = !sel.empty() && sel == t.id;
    // Each agent keeps its login in its own file.
    p.needsLogin =
        !prefs::is_file(t.folder / (t.provider == prefs::AgentKind::Claude ? ".credentials.json" : "auth.json"));
    out.push_back(std::move(p));
  }
  return out;
}

nlohmann::ordered_json agent_profile_json(const AgentProfile& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = p.id;
  o["agent"] = p.agent;
  o["label"] = p.label;
  // An unknown plan is written as null so that the member is present in each row.
  o["plan"] = p.plan ? nlohmann::ordered_json(*p.plan) : nlohmann::ordered_json(nullptr);
  o["isDefault"] = p.isDefault;
  o["active"] = p.active;
  o["needsLogin"] = p.needsLogin;
  o["windows"] = usage_windows_json(p.windows);
  return o;
}

nlohmann::ordered_json agent_profiles_answer(const std::vector<AgentProfile>& profiles) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& p : profiles) a.push_back(agent_profile_json(p));
  return a;
}

}  // namespace velmor::usage
