// One header of a raw HTTP request head, looked up by name as the servers'
// upgrade checks need it: a Host or Origin header sent twice, or continued on
// a folded line, has no single value and is refused rather than resolved.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmor {

struct HeaderField {
  size_t count = 0;        // lines with this name (case-insensitive)
  bool folded = false;     // one of them is continued on a line that starts with a blank
  std::string_view value;  // the first one's value after its leading blanks, not trimmed further
  // Sent exactly once, on one line.
  bool single() const { return count == 1 && !folded; }
};

// `head` is the request line, the header lines and the empty line, each ended
// by CRLF (the end may be missing); the lookup stops at the empty line.
HeaderField find_header(std::string_view head, std::string_view name);

}  // namespace velmor
