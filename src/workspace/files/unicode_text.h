// Unicode lower case for names and paths (ICU); the UTF-8 helpers are in common/text.h.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

namespace velmor::files {

// Callers outside this folder still spell it files::lossy_utf8.
using text::lossy_utf8;

// Unicode default full lower-case mapping of valid UTF-8 text (ASCII takes a fast path).
std::string unicode_lower(std::string_view text);

using text::ascii_lower;  // ASCII letters lowered, every other byte kept

}  // namespace velmor::files
