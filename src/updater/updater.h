// The updater: finds a newer release in the manifest endpoints, downloads its
// package and keeps it only when its signature verifies, and installs it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "updater/fetch.h"
#include "updater/manifest.h"

namespace velmor::updater {

struct Settings {
  std::vector<std::string> endpoints;  // tried in order
  std::string public_key;              // Base64 of the minisign public key file
  std::string current_version;
  std::filesystem::path download_folder;  // made 0700 when needed
  // Where an archive release goes; none: the running program's folder.
  std::optional<std::filesystem::path> install_folder;
  // The AppImage an AppImage release replaces; none: $APPIMAGE.
  std::optional<std::filesystem::path> appimage;
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
  uint64_t max_manifest_bytes = 1 << 20;
  uint64_t max_package_bytes = 512ull << 20;
};

// Without a usable public key nothing is asked. The first endpoint that answers
// with a usable manifest decides: its release
// when newer than the current version, else none. An endpoint that fails passes
// to the next; when all fail, the error names each one's reason.
Result<std::optional<Release>> check(const Settings& settings, const std::atomic<bool>* cancel = nullptr);

// Downloads the release's package into the download folder and verifies its
// signature with the public key. A package that does not verify is deleted.
// Gives the kept file.
Result<std::filesystem::path> download(const Settings& settings, const Release& release, const DownloadEvents& events,
                                       const std::atomic<bool>* cancel = nullptr);

// Verifies the downloaded package again and installs it where this program lives.
Status install(const Settings& settings, const Release& release, const std::filesystem::path& package);

}  // namespace velmor::updater
