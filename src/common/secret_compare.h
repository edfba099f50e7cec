// Comparison of secrets (tokens, keys, pairing codes) that gives away no more
// than the lengths through its running time.
#pragma once

#include <string_view>

namespace velmor {

// True when the two are the same bytes. Every byte of the longer one is looked
// at whatever the contents, so the time taken depends on the lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace velmor
