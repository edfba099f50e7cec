// Building the NativeError values of the workspace commands.
#pragma once

#include <string>
#include <string_view>

#include "app/i18n.h"
#include "common/result.h"

namespace velmor::files {

// The code words of NativeError.
namespace code {
inline constexpr const char* kInvalid = "invalid";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kDenied = "denied";
inline constexpr const char* kExists = "exists";
inline constexpr const char* kIo = "io";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kIsDir = "is_dir";
inline constexpr const char* kTooLarge = "too_large";
inline constexpr const char* kBinary = "binary";
inline constexpr const char* kConflict = "conflict";
inline constexpr const char* kUnsupported = "unsupported";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kTrash = "trash";
inline constexpr const char* kMissingTool = "missing_tool";
inline constexpr const char* kOpen = "open";
}  // namespace code

NativeError native_error_new(std::string_view code, std::string_view message);

// A NativeError with the current language's text of `key`.
NativeError native_error_tr(std::string_view code, std::string_view key, const app::TrArgs& args = {});

// The code word for a system error number: "not_found", "denied", "exists" or "io".
std::string errno_code(int err);

// The system's text for an error number, as "No such file or directory (os error 2)".
std::string os_error_text(int err);

// {code by kind, "<context>: <system text> (os error N)"}.
NativeError io_error_to_native_error(int err, std::string_view context);
// The same with the context given as a catalog key, translated now.
NativeError io_error_tr(int err, std::string_view context_key);

// The scan issue log's code: "denied" for a permission error, "io" otherwise.
std::string io_error_issue_code(int err);

NativeError scan_cancelled_error();

}  // namespace velmor::files
