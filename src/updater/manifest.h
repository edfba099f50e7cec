// The release manifest "latest.json":
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/Velmor.AppImage", "signature": "<Base64 of the .minisig>"}}}
// and the rule for package addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "updater/version.h"

namespace velmor::updater {

inline constexpr const char* kPlatformKey = "linux-x86_64";

// What the package is, by the ending of its address: the program itself as one
// file, or a tar.zst of the install folder.
enum class PackageKind { AppImage, Archive };

struct Release {
  Version version;
  std::string version_text;  // as the manifest writes it
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
  PackageKind kind = PackageKind::AppImage;
  nlohmann::json raw;  // the whole manifest
};

// A manifest newer than `current` gives its release; an equal or older one gives
// none. A manifest that cannot serve (not JSON, no version, no usable entry for
// this platform while newer) is an error that names why.
Result<std::optional<Release>> read_manifest(std::string_view text, const Version& current);

// Package and manifest addresses: HTTPS, or plain HTTP to a loopback address
// (127.0.0.0/8, [::1]) for tests. None when allowed, else why not.
std::optional<std::string> address_refusal(std::string_view url);

// Whether the address is plain HTTP to a loopback host (address_refusal passed).
bool is_loopback_http(std::string_view url);

}  // namespace velmor::updater
