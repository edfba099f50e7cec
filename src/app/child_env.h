// The environment of child processes: the program's own environment with the
// caller's settings laid over it, cleaned of an AppImage runtime's variables.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/spawner.h"

namespace velmor::app {

// One setting of a command: a value sets the name, no value removes it.
using EnvSetting = std::pair<std::string, std::optional<std::string>>;

// The whole environment a child gets ("NAME=value"): a snapshot of the program's
// environment, the settings laid over it in order, then the AppImage clean-up.
std::vector<std::string> child_environment(const std::vector<EnvSetting>& settings = {});

// Applies the AppImage clean-up to a prepared spec's environment (spec.env).
void apply_child_env(ChildSpec& spec);

}  // namespace velmor::app
