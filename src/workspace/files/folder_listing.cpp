/*
 * Reads one folder into a sorted, size-limited listing and converts it to JSON. list_folder
 * validates the path, gathers the metadata of each entry, sorts everything, and only then cuts to
 * the limit, so the kept entries are the first in sort order and the total covers the whole
 * folder. The to_json overloads are found by the JSON library when a listing or entry is
 * converted.
 */
#include "workspace/files/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"
#include "workspace/files/scan_support.h"
#include "workspace/files/unicode_text.h"

namespace velmor::files {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// An entry with its sort keys, worked out once so that comparisons need not lower names again.
struct Sortable {
  ListEntry entry;
  std::string lowered;
  bool folder_like = false;
};

}  // namespace

// A missing targetKind or modifiedMs is written as null, so every entry has the same members.
void to_json(nlohmann::ordered_json& j, const ListEntry& e) {
  using OJ = nlohmann::ordered_json;
  j = OJ::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["kind"] = file_kind_word(e.kind);
  j["targetKind"] = e.targetKind ? OJ(file_kind_word(*e.targetKind)) : OJ(nullptr);
  j["size"] = e.size;
  j["modifiedMs"] = e.modifiedMs ? OJ(*e.modifiedMs) : OJ(nullptr);
  j["hidden"] = e.hidden;
}

void to_json(nlohmann::ordered_json& j, const FolderListing& l) {
  using OJ = nlohmann::ordered_json;
  OJ entries = OJ::array();
  for (const auto& e : l.entries) entries.push_back(OJ(e));
  j = OJ::object();
  j["path"] = l.path;
  j["entries"] = std::move(entries);
  j["total"] = l.total;
  j["truncated"] = l.truncated;
}

// Going through the ordered form keeps the member list in one place for both JSON types.
void to_json(nlohmann::json& j, const ListEntry& e) { j = nlohmann::json(nlohmann::ordered_json(e)); }
void to_json(nlohmann::json& j, const FolderListing& l) { j = nlohmann::json(nlohmann::ordered_json(l)); }

// No limit gives 2500; a given one is forced into range, so 0 becomes 50 and 50000 becomes 20000.
uint64_t effective_list_limit(std::optional<uint64_t> limit) {
  if (!limit) return kListDefaultLimit;
  return std::clamp(*limit, kListMinLimit, kListMaxLimit);
}

Result<FolderListing> list_folder(std::string_view text, std::optional<uint64_t> limit) {
  const uint64_t max = effective_list_limit(limit);
  auto checked = require_absolute_path(text);
  if (!checked.ok()) return Result<FolderListing>::fail(std::move(checked).take_error());
  const std::string& path = checked.value();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return io_error_tr(errno, "native.error.listFolder");
  // The descriptor belongs to `dir` and is closed with it, so it must not be closed separately.
  const int dfd = ::dirfd(dir.get());
  const std::string folder_display = path_to_display(path);

  std::vector<Sortable> items;
  for (;;) {
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = lossy_utf8(raw);
    if (is_os_junk_file(name)) continue;
    // The listing carries no sizes or times here: one metadata read per entry,
    // not following links, and one more through each link.
    struct stat st {};
    // An entry that vanished after it was read is skipped and not counted in the total.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Sortable s;
    ListEntry& le = s.entry;
    le.kind = kind_from_mode(st.st_mode);
    if (le.kind == FileKind::Symlink) {
      struct stat target {};
      // A link whose target cannot be read stays in the list with no targetKind, size 0 and no
      // time.
      if (::fstatat(dfd, e->d_name, &target, 0) == 0) {
        le.targetKind = kind_from_mode(target.st_mode);
        le.size = static_cast<uint64_t>(target.st_size);
        le.modifiedMs = modified_ms(target);
      }
    } else {
      le.size = static_cast<uint64_t>(st.st_size);
      le.modifiedMs = modified_ms(st);
    }
    le.hidden = !name.empty() && name.front() == '.';
    le.path = join_path(folder_display, name);
    // Links to folders sort among the folders; an empty targetKind never equals Dir.
    s.folder_like = le.kind == FileKind::Dir || le.targetKind == FileKind::Dir;
    s.lowered = unicode_lower(name);
    // Moved last, since the hidden flag, path and sort key above all read the name.
    le.name = std::move(name);
    items.push_back(std::move(s));
  }

  // Sort positions, not the entries themselves: each move would copy three strings.
  std::vector<uint32_t> order(items.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Sortable& a = items[x];
    const Sortable& b = items[y];
    if (a.folder_like != b.folder_like) return a.folder_like;
    // Names equal in lower case fall back to byte order, so "README" comes before "readme".
    if (int c = a.lowered.compare(b.lowered); c != 0) return c < 0;
    return a.entry.name < b.entry.name;
  });

  FolderListing out;
  out.path = folder_display;
  out.total = items.size();
  // With 3000 entries and a limit of 2500, total stays 3000, truncated is true and 2500 are kept.
  out.truncated = out.total > max;
  size_t keep = static_cast<size_t>(std::min<uint64_t>(out.total, max));
  out.entries.reserve(keep);
  // Each position occurs once in `order`, so no entry is moved from twice.
  for (size_t i = 0; i < keep; ++i) out.entries.push_back(std::move(items[order[i]].entry));
  return out;
}

}  // namespace velmor::files
