/*
 * Scans a raw request head line by line for one header, counting its occurrences and noting folded
 * lines, so that callers can tell a single clear value from an ambiguous one.
 */
#include "common/header_block.h"

namespace velmor {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

HeaderField find_header(std::string_view head, std::string_view name) {
  HeaderField out;
  size_t at = head.find("\r\n");  // past the request line
  bool in_match = false;          // the previous line was this header (or a continuation of it)
  while (at != std::string_view::npos) {
    // Each line starts after the CRLF that ended the one before, so two in a row mark the empty
    // line.
    const size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    if (end == start) break;  // the empty line ends the head
    if (end == std::string_view::npos) end = head.size();
    if (start >= end) break;
    const std::string_view line = head.substr(start, end - start);
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation counts only under a matching header: "Host: a", then " b", gives count 1
      // and folded true.
      if (in_match) out.folded = true;
    } else {
      const size_t colon = line.find(':');
      in_match = colon != std::string_view::npos && same_name(line.substr(0, colon), name);
      // Later matches raise the count but leave the first value in place.
      if (in_match && out.count++ == 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        out.value = value;
      }
    }
    if (end >= head.size()) break;
    at = end;
  }
  return out;
}

}  // namespace velmor
