// Path arguments and their display form. Only "/" separates; "\" is an ordinary
// file-name character and is never rewritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmor::files {

// Requires an absolute path (one beginning with "/"), taken exactly as given: only an
// all-blank text counts as empty. Fails with "invalid" and "native.error.pathEmpty",
// "native.error.pathNotAbsolute", or a NUL inside (app::kPathNulText).
Result<std::string> require_absolute_path(std::string_view text);

// The path as text: unchanged, ill-formed UTF-8 replaced by U+FFFD.
std::string path_to_display(std::string_view path);

// The components of a path: empty and "." components dropped, ".." kept.
// An absolute path starts with the component "/".
std::vector<std::string_view> path_components(std::string_view path);

// Component-by-component equality: "/a//b/" equals "/a/./b"; case counts.
bool same_path(std::string_view a, std::string_view b);
// True when `path` equals `prefix` or lies below it, component by component.
bool path_starts_with(std::string_view path, std::string_view prefix);
// A canonical text for a path ("/" and the components joined by "/"), usable as a key.
std::string path_key(std::string_view path);

// The last component as text, or the whole path as text when it has none.
std::string item_display_name(std::string_view path);

// The parent folder's text, or empty when the path has no parent ("/" or a bare name).
std::string parent_path(std::string_view path);

// `folder` and `name` with one "/" between them.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace velmor::files
