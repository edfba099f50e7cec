/*
 * Lowers UTF-8 text with ICU, using one case map per thread. ASCII text skips ICU, and a failure
 * in ICU falls back to lowering ASCII letters only.
 */
#include "workspace/files/unicode_text.h"

#include <memory>

#include <unicode/ucasemap.h>

namespace velmor::files {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root locale gives the language-independent default mapping.
UCaseMap* root_case_map() {
  // Opened on the thread's first use and closed when the thread ends; a failed open stays null for
  // that thread.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapDeleter> m(ucasemap_open("", 0, &err));
    if (U_FAILURE(err)) m.reset();
    return m;
  }();
  return map.get();
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  UCaseMap* map = root_case_map();
  if (map == nullptr) return ascii_lower(text);
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length needed, so the second attempt fits. Twenty "İ" take 40
      // bytes, giving a 56-byte buffer, but lower to 60.
      out.assign(static_cast<size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return ascii_lower(text);
    out.resize(static_cast<size_t>(len));
    return out;
  }
  return ascii_lower(text);
}

}  // namespace velmor::files
