// The page bundle embedded in the program, Brotli-compressed, with a
// perfect-hash lookup, and the rules that serve it to the web view.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::config {

struct AssetEntry {
  std::string_view path;
  const unsigned char* data;
  size_t size;
};

struct AssetTableData {
  std::span<const AssetEntry> entries;
  std::span<const int> slots;  // slot -> entry index, -1 for an empty slot
  uint64_t seed;
  std::span<const std::string_view> script_hashes;
};

// The table generated from the page build.
const AssetTableData& embedded_assets();

class AssetTable {
 public:
  explicit AssetTable(const AssetTableData& data) : data_(&data) {}

  // The decompressed bytes of `path`, or nothing (absent, or a stream that does not decode).
  std::optional<std::string> get(std::string_view path) const;
  // The compressed entry of `path`, or nullptr.
  const AssetEntry* find(std::string_view path) const;
  // Every {path, compressed bytes} pair in slot order.
  std::vector<std::pair<std::string_view, std::string_view>> iter() const;
  // The hash sources a page's policy receives: every script hash, then the page's own.
  std::vector<std::string> csp_hashes(std::string_view html_path) const;
  size_t size() const { return data_->entries.size(); }

 private:
  const AssetTableData* data_;
};

// FNV-1a with a seed and a final mix; the build-time generator uses it too.
inline uint64_t asset_path_hash(std::string_view s, uint64_t seed) {
  uint64_t h = 14695981039346656037ULL ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// One response of the asset scheme.
struct AssetResponse {
  std::string key;  // the table key that answered
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // only on HTML pages
};

// Serves a request path with the fallbacks: key, key + ".html", key + "/index.html",
// then "/index.html". HTML pages get their policy (nonces replaced, hashes added).
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path);

// The content type of a path by its extension.
std::string content_type_for(std::string_view path);

// Applies the production policy to an HTML page: replaces the nonce placeholders
// with fresh random numbers and returns the header value.
std::string apply_csp(std::string& html, const std::vector<std::string>& script_hashes);

inline constexpr std::string_view kScriptNoncePlaceholder = "__VELMOR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMOR_STYLE_NONCE__";

}  // namespace velmor::config
