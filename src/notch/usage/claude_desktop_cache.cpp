/*
 * Recovers a target's usage figures from the desktop app's HTTP cache on disk, without a network
 * request. read_desktop_cache_usage takes the organisation id from the account file, lists the
 * cache entries newest first, and keeps the latest one whose key is that organisation's usage
 * request. An entry is a 24-byte header, the key, then a body that is either zstd-compressed or
 * plain. Whatever is missing, malformed or out of date gives no result, and nothing is remembered
 * between calls.
 */
#include "notch/usage/claude_desktop_cache.h"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/atomic_file.h"
#include "common/text.h"
#include "notch/usage/claude_windows.h"

namespace velmor::usage {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCacheMagic = 0xfcfb6d1ba7725c30ULL;
// Compared as a little-endian number, so the body starts with the bytes 28 b5 2f fd.
constexpr uint32_t kZstdMagic = 0xfd2fb528U;
constexpr uint32_t kMaxKeyLength = 8192;
// The 24-byte header plus a key of at least one byte.
constexpr uintmax_t kMinEntrySize = 25;
constexpr uintmax_t kMaxEntrySize = 524'288;
constexpr size_t kMaxEntriesRead = 400;
// Thirty minutes.
constexpr uint64_t kMaxAnswerAgeMs = 1'800'000;
constexpr size_t kAccountFileLimit = 4 * 1024 * 1024;

// The caller must make sure that sizeof(T) bytes exist at `at`; the index is not checked. The
// bytes 01 02 00 00 give 513 whatever the host's byte order, and the unsigned char cast keeps
// bytes above 0x7f from being sign-extended.
template <class T>
T little_endian(std::string_view bytes, size_t at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

std::optional<std::string> organisation_id(const UsageTarget& target) {
  const fs::path folder = target_folder(target);
  std::string text;
  if (!read_file(claude_account_file_path(folder, target.slug.has_value()), text, kAccountFileLimit) ||
      text.size() > kAccountFileLimit)
    return std::nullopt;
  auto doc = parse_json_document(text);
  static const nlohmann::json::json_pointer kOrg("/oauthAccount/organizationUuid");
  // contains and is_string come first because at() and get() throw on a missing or differently
  // typed member.
  if (!doc || !doc->contains(kOrg) || !doc->at(kOrg).is_string()) return std::nullopt;
  return doc->at(kOrg).get<std::string>();
}

// Whether the key names "/api/organizations/<org>/usage", query and fragment aside.
bool key_names_usage_request(std::string_view key, const std::string& org) {
  // For a key ending in "/api/organizations/abc/usage?x=1" the rest shrinks to "abc/usage", and
  // both parts must match in full. "abc/usage/extra" fails, and so does an id that merely begins
  // with `org`.
  static constexpr std::string_view kMarker = "/api/organizations/";
  const size_t first = key.find(kMarker);
  if (first == std::string_view::npos) return false;
  std::string_view rest = key.substr(first + kMarker.size());
  // If the marker occurs twice, only the part between the two is judged. A find that fails gives
  // npos, which makes substr keep everything.
  rest = rest.substr(0, rest.find(kMarker));
  rest = rest.substr(0, rest.find('?'));
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view second = rest.substr(slash + 1);
  return rest.substr(0, slash) == org && second == "usage";
}

// The JSON text of one entry file, or nothing.
std::optional<std::string> entry_text(const std::string& bytes, const std::string& org,
                                      const DesktopCacheHosts& hosts) {
  if (bytes.size() < 24 || little_endian<uint64_t>(bytes, 0) != kCacheMagic) return std::nullopt;
  const uint32_t key_length = little_endian<uint32_t>(bytes, 12);
  // Checked before the length is used, so both substr calls below stay inside the file. With a key
  // of 100 bytes the body starts at 124.
  if (key_length < 1 || key_length > kMaxKeyLength || bytes.size() < 24 + static_cast<size_t>(key_length))
    return std::nullopt;
  const std::string key = text::lossy_utf8(std::string_view(bytes).substr(24, key_length));
  // An empty host is passed over, since find reports an empty string as present in every key.
  const bool our_host = (!hosts.claude_web_host.empty() && key.find(hosts.claude_web_host) != std::string::npos) ||
                        (!hosts.anthropic_domain.empty() && key.find(hosts.anthropic_domain) != std::string::npos);
  if (!our_host || !key_names_usage_request(key, org)) return std::nullopt;
  const std::string_view data = std::string_view(bytes).substr(24 + key_length);
  if (data.size() >= 4 && little_endian<uint32_t>(data, 0) == kZstdMagic) {
    auto out = zstd_first_frame(data);
    if (!out || !text::valid_utf8(*out)) return std::nullopt;
    return out;
  }
  std::string text = text::lossy_utf8(data);
  // Drops whatever precedes the first brace; a plain body without one holds no usable JSON.
  const size_t brace = text.find('{');
  if (brace == std::string::npos) return std::nullopt;
  return text.substr(brace);
}

}  // namespace

// With a slug, "/x/.claude-work" gives "/x/.claude-work/.claude.json". Without one the file lies
// beside the folder: "/x/.claude" gives "/x/.claude.json".
fs::path claude_account_file_path(const fs::path& folder, bool slug_present) {
  if (slug_present) return folder / ".claude.json";
  fs::path parent = folder.parent_path();
  // "/x/.claude/" has the parent "/x/.claude" in path terms; step over the empty name.
  if (!folder.has_filename()) parent = parent.parent_path();
  // A bare relative folder has no parent, so the file is then looked for inside the folder itself.
  return (parent.empty() ? folder : parent) / ".claude.json";
}

fs::path desktop_cache_folder(const fs::path& home_dir) {
  const char* appdata = std::getenv("APPDATA");
  if (appdata && *appdata) return fs::path(appdata) / "Claude" / "Cache" / "Cache_Data";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG convention demands an absolute path.
  const fs::path base = xdg && *xdg == '/' ? fs::path(xdg) : home_dir / ".config";
  return base / "Claude" / "Cache" / "Cache_Data";
}

std::optional<CacheEntryFile> cache_entry_file(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().native();
  if (!text::valid_utf8(name) || name.size() < 2 || name.compare(name.size() - 2, 2, "_0") != 0) return std::nullopt;
  std::error_code ec;
  // symlink_status does not follow links, so a link is refused whatever it points to.
  const auto status = entry.symlink_status(ec);
  if (ec || fs::is_directory(status) || fs::is_symlink(status)) return std::nullopt;
  const uintmax_t size = entry.file_size(ec);
  if (ec || size < kMinEntrySize || size > kMaxEntrySize) return std::nullopt;
  return CacheEntryFile{file_modified_ms(entry.path()), entry.path()};
}

// Decompresses the first frame only and ignores bytes after it. Output beyond `cap` is cut off and
// still returned as a result, so the caller may get a shortened text.
std::optional<std::string> zstd_first_frame(std::string_view data, size_t cap) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) return std::nullopt;
  // Allocated at full size once, so memory stays bounded by the cap however far the data would
  // expand.
  std::string out(cap, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  while (true) {
    const size_t ret = ZSTD_decompressStream(stream.get(), &sink, &in);
    if (ZSTD_isError(ret)) return std::nullopt;
    if (ret == 0) break;                         // the frame is complete and flushed
    // Tested before the end of input: a full buffer is a result even when the input is used up as
    // well.
    if (sink.pos == sink.size) break;            // the cap: the rest is not read
    if (in.pos == in.size) return std::nullopt;  // the data ends inside the frame
  }
  out.resize(sink.pos);
  return out;
}

std::optional<FetchedUsage> read_desktop_cache_usage(const UsageTarget& target, const fs::path& cache_dir, uint64_t now,
                                                     const DesktopCacheHosts& hosts) {
  // Without the id no entry could be matched to this account, so the folder is not even listed.
  const auto org = organisation_id(target);
  if (!org) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return std::nullopt;
  std::vector<CacheEntryFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto f = cache_entry_file(*it)) files.push_back(std::move(*f));
  }
  // Newest first, so the cut to kMaxEntriesRead drops the oldest entries.
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheEntryFile& a, const CacheEntryFile& b) { return a.modified_ms > b.modified_ms; });
  if (files.size() > kMaxEntriesRead) files.resize(kMaxEntriesRead);

  std::optional<std::pair<uint64_t, std::string>> held;  // (time, text)
  std::string bytes;
  for (const auto& f : files) {
    // An entry may have vanished or grown since the listing; it is skipped and the others still
    // count.
    if (!read_file(f.path, bytes, kMaxEntrySize) || bytes.size() > kMaxEntrySize) continue;
    auto text = entry_text(bytes, *org, hosts);
    if (!text) continue;
    // The time is read again because the entry may have been rewritten since the listing. That can
    // upset the sorted order, so the loop looks at all entries instead of stopping at the first
    // match. On a tie the earlier one stays.
    const uint64_t at = file_modified_ms(f.path);
    if (!held || at > held->first) held.emplace(at, std::move(*text));
  }
  if (!held) return std::nullopt;
  // A file time ahead of `now` counts as age 0 instead of wrapping to a huge number. An age of
  // exactly thirty minutes is still accepted.
  const uint64_t age = now > held->first ? now - held->first : 0;
  if (age > kMaxAnswerAgeMs) return std::nullopt;
  auto windows = parse_claude_usage_json(held->second);
  if (!windows || windows->empty()) return std::nullopt;
  // One window that has already reset discards the whole answer, because its figure belongs to a
  // period that is over. A reset at 5000 with `now` at 5000 is refused; windows without a reset
  // time pass.
  for (const auto& w : *windows)
    if (w.resetsAtMs && *w.resetsAtMs <= now) return std::nullopt;
  FetchedUsage usage;
  usage.windows = std::move(*windows);
  usage.source = "desktopCache";
  // The time of the cached file, not of this call, so readers see how old the figures are.
  usage.observedAtMs = held->first;
  usage.fidelity = Fidelity::Official;
  return usage;
}

}  // namespace velmor::usage
