/*
 * Walks a project folder breadth first and builds a report of its Markdown documents, the folders
 * it could not read and counts of what it left out. The scan function owns the queue and the loop,
 * while a walk object carries the limits, cancel flag, counters and findings. Each folder's finds
 * are held back until its listing ends, then merged. Sorting comes after the walk and before the
 * fingerprint, which depends on order. Reaching a limit still yields a partial report, but
 * cancellation or an unusable root yields an error.
 */
#include "workspace/docs/docgraph_scan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>

#include "common/file_time.h"
#include "common/text.h"
#include "workspace/docs/siphash.h"
#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"
#include "workspace/files/scan_support.h"
#include "workspace/files/unicode_text.h"

namespace velmor::workspace {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSkipDotDirNames[] = {".dev-browser-panel",
                                                 ".expo",
                                                 ".yarn",
                                                 ".pnpm-store",
                                                 ".pnpm",
                                                 ".dart_tool",
                                                 ".bundle",
                                                 ".serverless",
                                                 ".aws-sam",
                                                 ".vercel",
                                                 ".netlify",
                                                 ".docusaurus",
                                                 ".vite",
                                                 ".nx",
                                                 ".output",
                                                 ".build",
                                                 ".swiftpm",
                                                 ".ipynb_checkpoints",
                                                 ".sass-cache",
                                                 ".history",
                                                 ".trash",
                                                 ".stversions",
                                                 ".Trash"};

// A folder waiting to be listed: the path to open, the path to report, and whether its own name
// starts with a dot, which decides how a "worktrees" child is treated.
struct QueuedFolder {
  std::string path;
  std::string relative;
  uint32_t depth = 0;
  bool dot_name = false;
};

// Success is told by `err` being 0, not by the returned text. The buffer comes from the C library
// and must be freed here.
std::string realpath_of(const std::string& path, int& err) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) {
    err = errno;
    return {};
  }
  std::string out(r);
  std::free(r);
  err = 0;
  return out;
}

// The folder must not be empty. The slash test keeps a scan of "/" from producing "//name".
std::string join(const std::string& folder, std::string_view name) {
  return folder.back() == '/' ? folder + std::string(name) : folder + "/" + std::string(name);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The walk's running state.
struct Walk {
  // The limits and the cancel pointer are references to the scan's arguments, so this object must
  // not outlive that call.
  const DocgraphLimits& limits;
  const std::shared_ptr<std::atomic<bool>>& cancel;
  Clock::time_point start;
  std::string canonical_root;
  std::vector<DocgraphDoc> docs;
  files::ScanIssueLog issues;
  uint64_t visited = 0;
  DocgraphExcluded excluded;
  std::optional<std::string> stopped;

  Walk(const DocgraphLimits& l, const std::shared_ptr<std::atomic<bool>>& c, Clock::time_point s)
      : limits(l), cancel(c), start(s), issues(l.max_issues) {}

  // A null flag means the scan cannot be cancelled.
  bool cancelled() const { return cancel && cancel->load(); }
  bool out_of_time() const { return Clock::now() - start >= limits.time_limit; }

  // A link is followed only to a file inside the root, and becomes a document when
  // its own name is a Markdown name.
  std::optional<DocgraphDoc> link_entry(const std::string& full, const std::string& folder_rel,
                                        const std::string& name) {
    // The link's own name decides, not the target's: "a.md" pointing to "data.txt" can be listed,
    // while "notes" pointing to "a.md" is not. Links without a Markdown name are counted only when
    // they lead to a folder.
    const bool md = files::is_markdown_name(name);
    int err = 0;
    std::string target = realpath_of(full, err);
    if (err) {
      if (md) ++excluded.brokenLinks;
      return std::nullopt;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      if (md) ++excluded.brokenLinks;
      return std::nullopt;
    }
    // Folder links are counted whatever their name and never entered, which keeps the walk from
    // looping through a link to a parent folder.
    if (S_ISDIR(st.st_mode)) {
      ++excluded.symlinkDirs;
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      if (md) ++excluded.brokenLinks;
      return std::nullopt;
    }
    // Both sides are fully resolved paths. Comparing with the root as typed would misjudge targets
    // when the root itself is reached through a link.
    if (!files::path_starts_with(target, canonical_root) || files::same_path(target, canonical_root)) {
      if (md) ++excluded.outsideRoot;
      return std::nullopt;
    }
    if (!md) return std::nullopt;
    // Drops the root's components from the target: root "/p" and target "/p/docs/a.md" leave
    // "docs/a.md".
    auto root_parts = files::path_components(canonical_root);
    auto parts = files::path_components(target);
    std::string rel;
    for (size_t i = root_parts.size(); i < parts.size(); ++i) {
      if (!rel.empty()) rel += '/';
      rel += parts[i];
    }
    // The relative path is the link's, but size and time are those of the file it leads to.
    return DocgraphDoc{files::relative_child_path(folder_rel, name), static_cast<uint64_t>(st.st_size),
                       unix_ms_from_timespec(st.st_mtim), true, text::lossy_utf8(rel)};
  }
};

}  // namespace

bool is_docgraph_skipped_dir(std::string_view name, bool parent_is_dot) {
  if (files::is_skip_dir_name(name)) return true;
  for (auto n : kSkipDotDirNames)
    if (n == name) return true;
  // A prefix test, so ".venv-3.11" is skipped as well as ".venv".
  if (name.substr(0, 5) == ".venv") return true;
  // "worktrees" is skipped only directly under a dot folder: ".x/worktrees" is left out,
  // "src/worktrees" is walked.
  return name == "worktrees" && parent_is_dot;
}

// Hashes paths, link flags, issues and the stop reason, but not sizes or times: editing a document
// keeps the fingerprint, while adding, removing or renaming one feeds different input. Callers
// must pass documents in sorted order, or equal sets would hash differently.
std::string docgraph_fingerprint(const std::vector<DocgraphDoc>& docs, const std::vector<DocgraphIssue>& issues,
                                 uint64_t issues_total, const std::optional<std::string>& stopped) {
  SipHasher h(0, 0, 1, 3);
  for (auto& d : docs) {
    h.write(d.relative);
    // The byte FF cannot occur in UTF-8, so it marks where a path ends and keeps neighbouring
    // fields from running together.
    h.write_u8(0xFF);
    h.write_u8(d.symlink ? 1 : 0);
  }
  for (auto& i : issues) {
    h.write(i.relative);
    h.write_u8(0xFF);
    h.write(i.code);
    h.write_u8(0xFF);
  }
  h.write_u64_le(issues_total);
  h.write_u64_le(stopped ? 1 : 0);
  if (stopped) {
    h.write(*stopped);
    h.write_u8(0xFF);
  }
  // Sixteen hex digits and the terminator; zero padding keeps the width constant for small values.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h.finish()));
  return buf;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the output. Absent optionals are written as null and the member stays present.
void to_json(nlohmann::ordered_json& j, const DocgraphReport& r) {
  using J = nlohmann::ordered_json;
  auto docs = J::array();
  for (auto& d : r.docs) {
    J o = J::object();
    o["relative"] = d.relative;
    o["size"] = d.size;
    o["modifiedMs"] = d.modifiedMs ? J(*d.modifiedMs) : J(nullptr);
    o["symlink"] = d.symlink;
    o["target"] = d.target ? J(*d.target) : J(nullptr);
    docs.push_back(std::move(o));
  }
  auto issues = J::array();
  for (auto& i : r.issues) {
    J o = J::object();
    o["relative"] = i.relative;
    o["code"] = i.code;
    issues.push_back(std::move(o));
  }
  J excluded = J::object();
  excluded["symlinkDirs"] = r.excluded.symlinkDirs;
  excluded["outsideRoot"] = r.excluded.outsideRoot;
  excluded["brokenLinks"] = r.excluded.brokenLinks;
  excluded["invalidNames"] = r.excluded.invalidNames;
  excluded["vanished"] = r.excluded.vanished;
  excluded["cacheDirs"] = r.excluded.cacheDirs;
  j = J::object();
  j["key"] = r.key;
  j["token"] = r.token;
  j["root"] = r.root;
  j["canonicalRoot"] = r.canonicalRoot;
  j["docs"] = std::move(docs);
  j["dirs"] = r.dirs;
  j["visited"] = r.visited;
  j["elapsedMs"] = r.elapsedMs;
  j["partial"] = r.partial;
  j["stopped"] = r.stopped ? J(*r.stopped) : J(nullptr);
  j["issues"] = std::move(issues);
  j["issuesTotal"] = r.issuesTotal;
  j["excluded"] = std::move(excluded);
  j["fingerprint"] = r.fingerprint;
}

Result<DocgraphReport> docgraph_scan_blocking(const std::string& root_arg,
                                              const std::shared_ptr<std::atomic<bool>>& cancel,
                                              const DocgraphLimits& limits) {
  // The clock starts before the root is checked, so a slow root uses up part of the time limit.
  Walk w(limits, cancel, Clock::now());
  auto root = files::require_absolute_path(root_arg);
  if (!root.ok()) return Result<DocgraphReport>::fail(root.error());
  struct stat rst {};
  if (::stat(root->c_str(), &rst) != 0) return files::io_error_tr(errno, "native.error.openFolder");
  if (!S_ISDIR(rst.st_mode)) return files::native_error_tr(files::code::kNotFound, "native.error.folderNotFound");
  int err = 0;
  w.canonical_root = realpath_of(*root, err);
  if (err) return files::io_error_tr(err, "native.error.resolveFolder");

  std::deque<QueuedFolder> queue;
  // The walk uses the path as given; the resolved root serves for judging links and for the
  // report. The root's dot flag is false even if its name starts with a dot.
  queue.push_back(QueuedFolder{*root, "", 0, false});
  bool walk_stopped = false;
  while (!queue.empty() && !walk_stopped) {
    QueuedFolder folder = std::move(queue.front());
    queue.pop_front();
    // Cancellation is tested before time, so a scan that is both cancelled and late returns the
    // error, not a partial report.
    if (w.cancelled()) return files::scan_cancelled_error();
    if (w.out_of_time()) {
      w.stopped = "timeout";
      break;
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.path.c_str()));
    if (!dir) {
      int e = errno;
      // Only the root's failure ends the scan. A deeper folder that vanished since it was queued
      // is just counted, and other failures become issues.
      if (folder.depth == 0) return files::io_error_tr(e, "native.error.listFolder");
      if (e == ENOENT)
        ++w.excluded.vanished;
      else
        files::record_scan_issue(w.issues, folder.relative, files::io_error_issue_code(e));
      continue;
    }
    const int dfd = ::dirfd(dir.get());
    std::vector<DocgraphDoc> found;
    std::vector<std::string> children;
    bool cache_dir = false;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      struct dirent* ent = ::readdir(dir.get());
      if (!ent) {
        if (errno != 0) files::record_scan_issue(w.issues, folder.relative, files::io_error_issue_code(errno));
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      ++w.visited;
      // Skipped entries count too. With a limit of 400000, entry 400001 stops the walk and is
      // included in the reported count.
      if (w.visited > limits.max_entries) {
        w.stopped = "limit";
        walk_stopped = true;
        break;
      }
      // Repeats the checks inside a folder, so a single huge one cannot delay a cancel or timeout
      // until its end. The interval must not be 0, as it is a divisor.
      if (w.visited % limits.check_every == 0) {
        if (w.cancelled()) return files::scan_cancelled_error();
        if (w.out_of_time()) {
          w.stopped = "timeout";
          walk_stopped = true;
          break;
        }
      }
      if (!text::valid_utf8(name)) {
        ++w.excluded.invalidNames;
        continue;
      }
      if (files::is_os_junk_file(name)) continue;
      // The tag is ignored at depth 0, so a root the caller chose is scanned even when it is
      // marked as a cache.
      if (folder.depth > 0 && name == "CACHEDIR.TAG") {
        cache_dir = true;
        break;
      }
      unsigned char type = ent->d_type;
      // Some file systems do not report the entry type, so it is asked for here without following
      // links; otherwise a link to a folder would look like a folder and be entered.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        if (!is_docgraph_skipped_dir(name, folder.dot_name)) children.emplace_back(name);
      } else if (type == DT_LNK) {
        if (auto doc = w.link_entry(join(folder.path, name), folder.relative, std::string(name)))
          found.push_back(std::move(*doc));
      } else if (files::is_markdown_name(name)) {
        struct stat st {};
        if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        found.push_back(DocgraphDoc{files::relative_child_path(folder.relative, name),
                                    static_cast<uint64_t>(st.st_size), unix_ms_from_timespec(st.st_mtim), false,
                                    std::nullopt});
      }
    }
    if (cache_dir) {
      // A cache folder: what it held so far is dropped, and it is not descended into.
      ++w.excluded.cacheDirs;
      continue;
    }
    // Merged only now because the cache tag may be listed after the documents beside it. A walk
    // stopped midway through a folder keeps what that folder gave so far.
    for (auto& d : found) w.docs.push_back(std::move(d));
    if (walk_stopped) break;
    // readdir gives no fixed order. Sorting makes the visiting order of folders repeatable.
    std::sort(children.begin(), children.end());
    for (auto& name : children) {
      std::string rel = files::relative_child_path(folder.relative, name);
      uint32_t depth = folder.depth + 1;
      // With a limit of 64, a folder at depth 64 is still listed, and one at 65 is recorded as a
      // "depth" issue and not queued.
      if (depth > limits.max_depth) {
        files::record_scan_issue(w.issues, rel, "depth");
        continue;
      }
      queue.push_back(QueuedFolder{join(folder.path, name), std::move(rel), depth, name[0] == '.'});
    }
  }

  DocgraphReport r;
  r.docs = std::move(w.docs);
  // Puts the documents in byte order, undoing the order of discovery; the fingerprint below relies
  // on it.
  std::sort(r.docs.begin(), r.docs.end(),
            [](const DocgraphDoc& a, const DocgraphDoc& b) { return a.relative < b.relative; });
  for (auto& i : w.issues.issues) r.issues.push_back(DocgraphIssue{i.path, i.code});
  r.issuesTotal = w.issues.total;
  r.stopped = w.stopped;
  r.fingerprint = docgraph_fingerprint(r.docs, r.issues, r.issuesTotal, r.stopped);
  r.root = text::lossy_utf8(*root);
  r.canonicalRoot = text::lossy_utf8(w.canonical_root);
  // Counts each distinct folder on the way to a document, plus the root: "a/b/x.md" and "a/y.md"
  // give "a", "a/b" and the root, so 3. Without documents the count stays 0. The set holds views
  // into the document paths, which must not change while it lives.
  if (!r.docs.empty()) {
    std::set<std::string_view> prefixes;
    for (auto& d : r.docs)
      for (size_t p = d.relative.find('/'); p != std::string::npos; p = d.relative.find('/', p + 1))
        prefixes.insert(std::string_view(d.relative).substr(0, p));
    r.dirs = prefixes.size() + 1;
  }
  r.visited = w.visited;
  r.excluded = w.excluded;
  // Exclusions alone, such as broken links or cache folders, do not make a report partial.
  r.partial = r.issuesTotal > 0 || r.stopped.has_value();
  r.elapsedMs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w.start).count());
  return r;
}

}  // namespace velmor::workspace
