// Text helpers for names and paths: lossy UTF-8, Unicode lower case and trimming.
#pragma once

#include <string>
#include <string_view>

namespace velmor::files {

// The bytes as UTF-8 text, every ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode default full lower-case mapping of valid UTF-8 text (ASCII takes a fast path).
std::string unicode_lower(std::string_view text);

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The text without Unicode White_Space characters at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmor::files
