/*
 * Builds NativeError values from code words, catalog keys and system error numbers. io_error_tr
 * translates its key and passes it to io_error_to_native_error, which takes the code from
 * errno_code and the wording from os_error_text.
 */
#include "workspace/files/native_error.h"

#include <cerrno>
#include <cstring>

namespace velmor::files {

NativeError native_error_new(std::string_view code, std::string_view message) {
  return NativeError{std::string(code), std::string(message)};
}

NativeError native_error_tr(std::string_view code, std::string_view key, const app::TrArgs& args) {
  return native_error_new(code, args.empty() ? app::tr(key) : app::tr(key, args));
}

std::string errno_code(int err) {
  switch (err) {
    case ENOENT:
      return code::kNotFound;
    case EACCES:
    case EPERM:
      return code::kDenied;
    case EEXIST:
      return code::kExists;
    default:
      return code::kIo;
  }
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text may lie in the local buffer, so it is copied into a string before returning.
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

NativeError io_error_to_native_error(int err, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += os_error_text(err);
  return NativeError{errno_code(err), std::move(message)};
}

NativeError io_error_tr(int err, std::string_view context_key) {
  return io_error_to_native_error(err, app::tr(context_key));
}

// Coarser than errno_code: ENOENT gives "io" here but "not_found" there.
std::string io_error_issue_code(int err) { return (err == EACCES || err == EPERM) ? code::kDenied : code::kIo; }

NativeError scan_cancelled_error() { return native_error_tr(code::kCancelled, "native.error.scanCancelled"); }

}  // namespace velmor::files
