/*
 * Builds the preferences document as ordered JSON and turns that tree into text. The notch section
 * has its own builder, which serves both the whole document and the notch-only text. The ordered
 * type keeps members in the order they are first assigned, so the sequence of assignments below is
 * the sequence in the output. The file form and the page form differ only in the indent passed to
 * write_json.
 */
#include "prefs/prefs_writer.h"

#include "common/json_writer.h"

namespace velmor::prefs {

namespace {

using OJ = nlohmann::ordered_json;

OJ opt_text(const std::optional<std::string>& s) { return s ? OJ(*s) : OJ(nullptr); }

// Starting from an explicit array makes an empty list come out as []; a default-constructed value
// would be written as null.
OJ texts(const std::vector<std::string>& v) {
  OJ a = OJ::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

OJ notch_prefs_json(const NotchPreferences& n) {
  // An explicit object keeps an empty profile map as {} and not null. The keys are the map's own,
  // so they come out sorted whatever their place in n.order.
  OJ profiles = OJ::object();
  for (const auto& [key, p] : n.profiles) {  // std::map: ascending byte order
    OJ e = OJ::object();
    e["enabled"] = p.enabled;
    e["alias"] = opt_text(p.alias);
    e["muted"] = p.muted;
    profiles[key] = std::move(e);
  }
  OJ alerts = OJ::object();
  alerts["threshold"] = n.alerts.threshold;
  alerts["limitReached"] = n.alerts.limitReached;
  alerts["reset"] = n.alerts.reset;

  OJ o = OJ::object();
  o["visibility"] = visibility_text(n.visibility);
  o["profiles"] = std::move(profiles);
  o["order"] = texts(n.order);
  o["hideDefaultWhenDuplicate"] = n.hideDefaultWhenDuplicate;
  o["watchLimit"] = n.watchLimit;
  o["criticalLimit"] = n.criticalLimit;
  o["alerts"] = std::move(alerts);
  o["resetTimeFormat"] = reset_time_format_text(n.resetTimeFormat);
  return o;
}

OJ preferences_json(const Preferences& p) {
  OJ terminal = OJ::object();
  terminal["shell"] = opt_text(p.terminal.shell);
  terminal["args"] = texts(p.terminal.args);
  terminal["lang"] = opt_text(p.terminal.lang);
  terminal["pathPrefix"] = texts(p.terminal.pathPrefix);

  OJ dev = OJ::object();
  dev["chromiumPath"] = opt_text(p.devBrowser.chromiumPath);

  OJ window = OJ::object();
  window["backdrop"] = p.window.backdrop;

  OJ network = OJ::object();
  network["desktopName"] = p.network.desktopName;
  network["requireApproval"] = p.network.requireApproval;
  network["keepAwakeWhilePaired"] = p.network.keepAwakeWhilePaired;

  OJ active = OJ::object();
  active["claude"] = p.agents.activeProfile.claude;
  active["codex"] = p.agents.activeProfile.codex;
  OJ agents = OJ::object();
  agents["activeProfile"] = std::move(active);

  OJ o = OJ::object();
  o["appearance"] = p.appearance;
  o["terminal"] = std::move(terminal);
  o["projectRoots"] = texts(p.projectRoots);
  o["devBrowser"] = std::move(dev);
  o["window"] = std::move(window);
  o["network"] = std::move(network);
  o["notch"] = notch_prefs_json(p.notch);
  o["agents"] = std::move(agents);
  return o;
}

std::string preferences_file_text(const Preferences& p) { return write_json(preferences_json(p), 2); }
std::string serialize_preferences(const Preferences& p) { return write_json(preferences_json(p)); }
std::string serialize_notch_prefs(const NotchPreferences& n) { return write_json(notch_prefs_json(n)); }

// The plain json type keeps object members sorted by key, so the written order is lost here:
// "agents" comes before "appearance", although the file starts with "appearance". Use the text
// forms where the order matters.
nlohmann::json preferences_answer(const Preferences& p) { return nlohmann::json(preferences_json(p)); }

}  // namespace velmor::prefs
