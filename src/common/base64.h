// Base64 (RFC 4648, standard alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

namespace velmor::base64 {

// The bytes in Base64 with "=" padding and no line breaks.
std::string encode(std::string_view bytes);

}  // namespace velmor::base64
