// The bridge secret: 32 random bytes as URL-safe Base64 without padding (43
// characters), made anew at every start and kept in memory only.
#pragma once

#include <string>

namespace velmor::bridge {

std::string make_bridge_secret();

}  // namespace velmor::bridge
