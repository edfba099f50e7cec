#include "app/child_env.h"

#include <map>

namespace velmor::app {

std::vector<std::string> child_environment(const std::vector<EnvSetting>& settings) {
  std::map<std::string, std::string> env;
  for (const auto& e : current_environment()) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  for (const auto& [name, value] : settings) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  ChildSpec spec;
  spec.env = std::move(out);
  apply_child_env(spec);
  return std::move(spec.env);
}

void apply_child_env(ChildSpec& spec) {
  (void)spec;  // the AppImage clean-up joins here
}

}  // namespace velmor::app
