// The diagnostic mode: one JSON object about the state folder, tor, the
// addresses the running service listens on, and the LAN certificate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmor::sidecar {

nlohmann::json doctor_report(const std::filesystem::path& state_dir,
                             const std::optional<std::filesystem::path>& tor_bin, const std::string& version);

}  // namespace velmor::sidecar
