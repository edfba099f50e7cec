/*
 * Builds the JSON form of a usage report from the bottom up: windows and sessions first, then the
 * report around them. Most unset optionals become null so that their key is present, while a few
 * session figures lose their key altogether. Doubles pass through number(), so NaN or infinity
 * becomes null.
 */
#include "notch/usage/usage_report.h"

#include <cmath>

namespace velmor::usage {

namespace {

using OJ = nlohmann::ordered_json;

template <class T>
OJ opt(const std::optional<T>& v) {
  // Doesn't check for finite values, so an optional double needs number() instead.
  return v ? OJ(*v) : OJ(nullptr);
}

// A number that is not finite has no JSON form.
OJ number(double d) { return std::isfinite(d) ? OJ(d) : OJ(nullptr); }

OJ session_json(const UsageSession& s) {
  OJ o = OJ::object();
  o["sessionId"] = opt(s.sessionId);
  o["cwd"] = opt(s.cwd);
  o["model"] = opt(s.model);
  // From here to costUsd, unset means no key; a costUsd set to NaN still gets its key, with null.
  if (s.effort) o["effort"] = *s.effort;
  if (s.contextUsedPercent) o["contextUsedPercent"] = number(*s.contextUsedPercent);
  if (s.contextWindowSize) o["contextWindowSize"] = *s.contextWindowSize;
  if (s.costUsd) o["costUsd"] = number(*s.costUsd);
  o["updatedAtMs"] = s.updatedAtMs;
  return o;
}

}  // namespace

OJ usage_window_json(const ClaudeWindow& w) {
  OJ o = OJ::object();
  o["id"] = w.id;
  o["label"] = w.label;
  // Written as given: 104.5 stays 104.5.
  o["usedPercent"] = number(w.usedPercent);
  o["windowMinutes"] = opt(w.windowMinutes);
  o["resetsAtMs"] = opt(w.resetsAtMs);
  return o;
}

OJ usage_windows_json(const std::vector<ClaudeWindow>& windows) {
  OJ a = OJ::array();
  // No windows gives an empty array, not null.
  for (const auto& w : windows) a.push_back(usage_window_json(w));
  return a;
}

OJ usage_report_json(const AgentUsageReport& r) {
  OJ sessions = OJ::array();
  for (const auto& s : r.sessions) sessions.push_back(session_json(s));
  OJ o = OJ::object();
  o["agent"] = r.agent;
  o["profile"] = r.profile;
  o["configDir"] = opt(r.configDir);
  o["profileName"] = opt(r.profileName);
  o["model"] = opt(r.model);
  o["sessions"] = std::move(sessions);
  o["plan"] = opt(r.plan);
  o["windows"] = usage_windows_json(r.windows);
  o["updatedAtMs"] = r.updatedAtMs;
  o["stale"] = r.stale;
  o["source"] = r.source;
  return o;
}

}  // namespace velmor::usage
