// The updater's operations as the page reaches them ("plugin:updater|<op>").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/invocation.h"

namespace velmor::host {

class GtkHost;

// Answers "check", "download", "download_and_install" and "install" (main
// thread). check answers null or the update's record {rid, currentVersion,
// version, date, body, rawJson}; download and download_and_install send
// {"event": "Started", "data": {"contentLength"}}, {"event": "Progress", "data":
// {"chunkLength"}} and {"event": "Finished"} to the channel given as `onEvent`.
// The network and file work runs off the main thread while the event loop goes on.
app::Answer run_updater_operation(GtkHost& host, const std::string& op, const nlohmann::json& args);

// For tests that drive the real program: endpoints and key in place of the
// build's, and the folder an archive release installs into.
struct UpdaterTestSettings {
  std::vector<std::string> endpoints;
  std::string public_key;
  std::optional<std::filesystem::path> install_folder;
};
void set_updater_test_settings(UpdaterTestSettings settings);

}  // namespace velmor::host
