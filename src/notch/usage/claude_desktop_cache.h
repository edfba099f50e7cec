// Claude usage from the Claude desktop application's disk cache: the newest
// cached answer of the web application's usage request for the account's
// organisation. Read only; nothing here writes, locks or asks a server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "notch/usage/usage_fetch.h"

#include "common/file_time.h"

namespace velmor::usage {

// The cache is skipped while its last fruitless scan is younger than this.
inline constexpr uint64_t kDesktopCacheRescanMs = 300'000;
// Decompressed text read from one cache entry at most.
inline constexpr size_t kCacheTextCap = 262'144;

// ".claude.json" of a Claude folder: beside the default folder (in its parent),
// inside a named one.
std::filesystem::path claude_account_file_path(const std::filesystem::path& folder, bool slug_present);

// The desktop application's cache folder: $APPDATA/Claude/Cache/Cache_Data when
// APPDATA is set, else ${XDG_CONFIG_HOME:-<home>/.config}/Claude/Cache/Cache_Data.
std::filesystem::path desktop_cache_folder(const std::filesystem::path& home_dir);

struct CacheEntryFile {
  uint64_t modified_ms = 0;
  std::filesystem::path path;
};

// A candidate by its name ("*_0", valid UTF-8), its kind (no folder, no link,
// judged from the listing) and its size (25 to 524,288 bytes).
std::optional<CacheEntryFile> cache_entry_file(const std::filesystem::directory_entry& entry);

// The whole first zstd frame of `data`, at most `cap` bytes of its output;
// nothing on a decoder error or a frame cut short.
std::optional<std::string> zstd_first_frame(std::string_view data, size_t cap = kCacheTextCap);

struct DesktopCacheHosts {
  std::string claude_web_host = "claude.ai";
  std::string anthropic_domain = "anthropic.com";
};

// The source: windows of the newest matching entry (source "desktopCache"),
// or nothing.
std::optional<FetchedUsage> read_desktop_cache_usage(const UsageTarget& target, const std::filesystem::path& cache_dir,
                                                     uint64_t now, const DesktopCacheHosts& hosts = {});

}  // namespace velmor::usage
