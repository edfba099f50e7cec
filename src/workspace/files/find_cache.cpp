/*
 * Answers a name query by walking the root folder into a flat index, scoring the entries against
 * the lower-cased query and returning the best few. A search takes the lock, reuses or rebuilds
 * the root's index, ranks, sorts and copies the winners out, all before it lets go. The index
 * keeps the entries of a folder next to each other, which lets the scorer work out the folder part
 * once for the whole run. The matches of the last non-empty query are remembered as entry numbers,
 * so they hold only for the index they came from.
 */
#include "workspace/files/find_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"
#include "workspace/files/scan_support.h"
#include "workspace/files/unicode_text.h"

namespace velmor::files {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool is_allowed_dot_dir(std::string_view name) {
  for (auto n : ALLOWED_DOT_DIR_NAMES)
    if (n == name) return true;
  return false;
}

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Taking the leftmost hit for each byte is enough, since it leaves the most text for the rest.
// "fc" in "find_cache" hits 0 and then 5; "cf" hits 5 and finds no f after it. An empty query
// matches.
bool is_subsequence(std::string_view query, std::string_view text) {
  size_t at = 0;
  for (char c : query) {
    const void* hit = at < text.size() ? std::memchr(text.data() + at, c, text.size() - at) : nullptr;
    if (hit == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) + 1;
  }
  return true;
}

// Checks no bounds: both pointers must have n readable bytes.
bool same_bytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

struct Candidate {
  uint32_t score;
  uint32_t length;  // of `relative`, the tie-breaker
  uint32_t index;
};

// The matching entries of `index` in walk order, or of `among` (entry numbers)
// when given. One thread does it: the index holds 60,000 entries at most, a
// scan of them all takes a millisecond or two, and helper threads made for each
// keystroke cost more than they saved (in the running program each query comes
// after a pause, and the helpers' processors had to be woken first).
std::vector<Candidate> score_entries(const FindIndex& index, const std::string& query,
                                     const std::vector<uint32_t>* among) {
  const size_t total = among ? among->size() : index.entries.size();
  std::vector<Candidate> found;
  found.reserve(total);
  // The scorer keeps a view of `query` and the state of the current folder, so it is made anew for
  // each search.
  FindScorer scorer(query);
  for (size_t k = 0; k < total; ++k) {
    const auto i = among ? (*among)[k] : static_cast<uint32_t>(k);
    const FindIndexEntry& e = index.entries[i];
    const uint32_t s = scorer.rank(index.lowered(e), e.name_offset, e.folder);
    // Zero is a real score, reached by scattered matches in paths of 100 bytes or more, so only
    // kNoMatch drops an entry.
    if (s != FindScorer::kNoMatch) found.push_back({s, static_cast<uint32_t>(e.relative.size()), i});
  }
  return found;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FindItem& i) {
  j = nlohmann::ordered_json::object();
  j["path"] = i.path;
  j["relative"] = i.relative;
  j["kind"] = file_kind_word(i.kind);
}

void to_json(nlohmann::ordered_json& j, const FindResult& r) {
  using OJ = nlohmann::ordered_json;
  OJ items = OJ::array();
  for (const auto& i : r.items) items.push_back(OJ(i));
  j = OJ::object();
  j["root"] = r.root;
  j["items"] = std::move(items);
  j["truncated"] = r.truncated;
}

void to_json(nlohmann::json& j, const FindItem& i) { j = nlohmann::json(nlohmann::ordered_json(i)); }
void to_json(nlohmann::json& j, const FindResult& r) { j = nlohmann::json(nlohmann::ordered_json(r)); }

void FindIndex::add(std::string relative, FileKind kind) {
  FindIndexEntry e;
  std::string lowered = unicode_lower(relative);
  // Offsets are taken in the lowered text because lowering can change the byte length.
  // "src/Main.cpp" has its slash at 3, so the name starts at 4; without a slash it starts at 0.
  size_t slash = lowered.rfind('/');
  e.name_offset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
  // Must be read before the text is appended below, as the old end of the buffer is where this
  // entry begins.
  e.lowered_at = static_cast<uint32_t>(lowered_text.size());
  e.lowered_len = static_cast<uint32_t>(lowered.size());
  // Compares with the previous entry only, so the numbers rise along the index and equal numbers
  // mean equal folder text. The first entry keeps folder 0. The view into lowered_text is used up
  // before the append, which may move the buffer.
  if (!entries.empty()) {
    const FindIndexEntry& last = entries.back();
    const std::string_view last_folder = this->lowered(last).substr(0, last.name_offset);
    const bool same = last_folder == std::string_view(lowered).substr(0, e.name_offset);
    e.folder = same ? last.folder : last.folder + 1;
  }
  lowered_text += lowered;
  e.relative = std::move(relative);
  e.kind = kind;
  entries.push_back(std::move(e));
}

FindIndex build_find_index(const std::string& root, std::chrono::steady_clock::time_point now) {
  FindIndex index;
  struct Folder {
    std::string path;
    std::string relative;
  };
  std::vector<Folder> stack{{root, ""}};
  size_t count = 0;
  // A folder is read to its end before a subfolder is opened, which keeps its entries adjacent in
  // the index.
  while (!stack.empty() && !index.truncated) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.path.c_str()));
    // A folder that can't be opened is passed over without an error; its own entry, added while
    // reading its parent, stays.
    if (!dir) continue;
    const int dfd = ::dirfd(dir.get());
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      // Counts what readdir yields, before the junk and skip filters, so the limit bounds the work
      // of the walk and not just the size of the index.
      if (++count > kFindEntryLimit) {
        index.truncated = true;
        break;
      }
      std::string name = lossy_utf8(raw);
      if (is_os_junk_file(name)) continue;
      unsigned char type = e->d_type;
      // Some file systems give no type. Links are not followed here, so they stay links as they
      // would with a known type.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      std::string relative = relative_child_path(folder.relative, name);
      if (type == DT_DIR) {
        // Skipped folders are neither listed nor entered.
        if (is_skip_dir_name(raw)) continue;
        if (raw.front() == '.' && !is_allowed_dot_dir(raw)) continue;
        // Opens by the raw bytes, as the lossy name may differ from the one on disk. `relative` is
        // copied here, before the next line moves it away.
        stack.push_back({join_path(folder.path, raw), relative});
        index.add(std::move(relative), FileKind::Dir);
      } else if (type == DT_LNK) {
        // Links are listed but never pushed on the stack, so a link back to a parent can't make
        // the walk loop.
        index.add(std::move(relative), FileKind::Symlink);
      } else {
        index.add(std::move(relative), FileKind::File);
      }
    }
  }
  index.builtAt = now;
  return index;
}

std::optional<uint32_t> match_score(std::string_view query, std::string_view lowered, size_t name_offset) {
  // Every test below implies a scattered match, which fails fast for most entries.
  if (!is_subsequence(query, lowered)) return std::nullopt;
  std::string_view name = lowered.substr(name_offset);
  // The caps keep the kinds of match in separate bands: a long name that starts with the query
  // (600 at least) still beats a short one that merely contains it. For "find_cache.cpp", 14
  // bytes, "find" scores 800 - 14 = 786 and "cache" 600 - 14 = 586.
  auto name_len = static_cast<uint32_t>(std::min<size_t>(name.size(), 200));
  if (name == query) return 1000;
  if (name.substr(0, query.size()) == query) return 800 - name_len;
  if (contains(name, query)) return 600 - name_len;
  if (contains(lowered, query)) return 400 - static_cast<uint32_t>(std::min<size_t>(lowered.size(), 300));
  return 100 - static_cast<uint32_t>(std::min<size_t>(lowered.size(), 100));
}

// Must give the same scores as match_score, so a change to the bands belongs in both. The query
// must not be empty, since q[0] is read, and one folder number must always come with the same
// folder text.
uint32_t FindScorer::rank(std::string_view lowered, size_t name_offset, uint32_t folder_id) {
  const std::string_view q = query_;
  const std::string_view folder = lowered.substr(0, name_offset);  // with its trailing "/"
  const std::string_view name = lowered.substr(name_offset);
  if (!have_folder_ || folder_id != folder_) {
    folder_ = folder_id;
    have_folder_ = true;
    folder_contains_ = folder.find(q) != std::string_view::npos;
    // Greedy scattered match over the folder part: how many query bytes it takes.
    size_t at = 0, k = 0;
    while (k < q.size()) {
      size_t hit = folder.find(q[k], at);
      if (hit == std::string_view::npos) break;
      at = hit + 1;
      ++k;
    }
    // For the query "srcfc" and the folder "src/" this is 3, leaving "fc" for each name to supply.
    folder_matched_ = k;
  }
  auto name_len = static_cast<uint32_t>(std::min<size_t>(name.size(), 200));
  if (name.size() >= q.size()) {
    // The query in the name: whole, at its start, or further in. Names are
    // short, and plain loops beat a library call per test here.
    const size_t last = name.size() - q.size();
    // The scan runs from the left, so a hit at 0 is met first and a later one means that the name
    // doesn't start with the query.
    for (size_t at = 0; at <= last; ++at) {
      if (name[at] != q[0] || !same_bytes(name.data() + at, q.data(), q.size())) continue;
      if (at > 0) return 600 - name_len;
      return name.size() == q.size() ? 1000 : 800 - name_len;
    }
  }
  const auto path_len = static_cast<uint32_t>(lowered.size());
  bool in_path = folder_contains_;
  if (!in_path && !folder.empty() && q.size() > 1) {
    // A match across the folder's last bytes and the name.
    size_t from = name_offset > q.size() - 1 ? name_offset - (q.size() - 1) : 0;
    // Starts at the earliest place from which a match can reach the name. "c/fi" in
    // "src/find_cache.cpp" starts at 4 - 3 = 1 and matches at 2, scoring 400 - 18 = 382.
    for (size_t at = from; !in_path && at + q.size() <= lowered.size(); ++at)
      in_path = lowered[at] == q[0] && same_bytes(lowered.data() + at, q.data(), q.size());
  }
  if (in_path) return 400 - std::min<uint32_t>(path_len, 300);
  // When the folder took the whole query, the rest is empty and any name matches. "srcfc" on
  // "src/find_cache.cpp" finds "fc" in the name and scores 100 - 18 = 82.
  if (!is_subsequence(q.substr(folder_matched_), name)) return kNoMatch;
  return 100 - std::min<uint32_t>(path_len, 100);
}

uint64_t FindCache::walks() const {
  std::lock_guard lk(mu_);
  return walks_;
}

Result<FindResult> FindCache::find(std::string_view root_text, std::string_view query_text,
                                   std::optional<uint64_t> limit_arg) {
  // search gives none only when it may not wait, so the optional is filled here.
  return *search(root_text, query_text, limit_arg, true);
}

std::optional<Result<FindResult>> FindCache::find_if_ready(std::string_view root, std::string_view query,
                                                           std::optional<uint64_t> limit) {
  return search(root, query, limit, false);
}

std::optional<Result<FindResult>> FindCache::search(std::string_view root_text, std::string_view query_text,
                                                    std::optional<uint64_t> limit_arg, bool may_wait) {
  auto checked = require_absolute_path(root_text);
  using Found = Result<FindResult>;
  if (!checked.ok()) return Found::fail(std::move(checked).take_error());
  const std::string& root = checked.value();
  const std::string query = unicode_lower(text::trim_white_space(query_text));
  // A limit of 0 becomes 1 and one of 9,999 becomes 500; no limit means 60.
  size_t limit = limit_arg ? static_cast<size_t>(std::clamp<uint64_t>(*limit_arg, 1, kFindMaxLimit))
                           : static_cast<size_t>(kFindDefaultLimit);

  std::unique_lock lk(mu_, std::defer_lock);
  if (may_wait)
    lk.lock();
  else if (!lk.try_lock())
    return std::nullopt;
  const std::string key = path_key(root);
  auto now = clock_();
  auto it = indexes_.find(key);
  // An index exactly as old as the lifetime still counts as fresh.
  const bool stale = it == indexes_.end() || now - it->second.builtAt > kFindIndexLifetime;
  // Without a fresh index the root is not looked at either: a folder on a
  // stalled network mount could hold a caller that must not wait.
  if (stale && !may_wait) return std::nullopt;
  struct stat st {};
  // Checked even with a fresh index, so a folder removed since the walk is reported instead of
  // answered from memory.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Found(native_error_tr(code::kNotFound, "native.error.projectFolderNotFound"));
  if (stale) {
    FindIndex fresh = build_find_index(root, now);
    // The index is as old as the end of its walk.
    fresh.builtAt = clock_();
    ++walks_;
    it = indexes_.insert_or_assign(key, std::move(fresh)).first;
  }
  const FindIndex& index = it->second;

  std::vector<Candidate> candidates;
  if (query.empty()) {
    // An empty query takes the first entries of the walk; the sort below then only reorders those
    // by path length. last_ is left as it was.
    size_t n = std::min(limit, index.entries.size());
    candidates.reserve(n);
    for (size_t i = 0; i < n; ++i)
      candidates.push_back({0, static_cast<uint32_t>(index.entries[i].relative.size()), static_cast<uint32_t>(i)});
  } else {
    const std::vector<uint32_t>* among = nullptr;
    // Typing on from "fin" to "find" scans only the earlier matches, while going back to "fi"
    // scans everything. The builtAt test rejects entry numbers from an index since rebuilt.
    if (last_ && last_->key == key && last_->builtAt == index.builtAt && query.size() >= last_->query.size() &&
        query.compare(0, last_->query.size(), last_->query) == 0)
      among = &last_->entries;
    candidates = score_entries(index, query, among);
    // `among` may point into last_, so last_ is replaced only after scoring. The numbers are
    // copied before the sort, which keeps them in walk order for the next scan.
    LastMatch next{key, index.builtAt, query, {}};
    next.entries.reserve(candidates.size());
    for (const auto& c : candidates) next.entries.push_back(c.index);
    last_ = std::move(next);
  }
  // Score, then shorter relative path, then walk order: a total order, so a
  // partial sort keeps the first `limit` exactly as a stable sort would.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.length != b.length) return a.length < b.length;
    return a.index < b.index;
  };
  size_t keep = std::min(limit, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                    better);

  FindResult out;
  out.root = path_to_display(root);
  // Tells that the walk hit its entry limit, not that `limit` cut the list of matches.
  out.truncated = index.truncated;
  out.items.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const FindIndexEntry& e = index.entries[candidates[i].index];
    out.items.push_back({path_to_display(join_path(root, e.relative)), e.relative, e.kind});
  }
  return Found(std::move(out));
}

}  // namespace velmor::files
