// Semantic versions (2.0.0): parse and order by precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// "1.2.3", "1.2.3-rc.1+build.5"; a leading "v" is accepted (release tags carry one).
// None when the text is not a semantic version.
std::optional<Version> parse_version(std::string_view text);

// Precedence order: build metadata ignored, a pre-release sorts before its release.
std::strong_ordering compare(const Version& a, const Version& b);

std::string to_string(const Version& v);

}  // namespace velmor::updater
