/*
 * Lists folders for a folder picker and collects the folders directly under each project root.
 * browse_folders and scan_repo_dirs fetch the home folder and the configured roots, then hand them
 * to the matching _in function, which does the work on plain values. Browsing turns home and the
 * project roots into allowed roots, resolves the requested path to its canonical form, and only
 * then tests it against the canonical roots. The scan uses the project roots alone. Both return
 * plain structs, which the JSON functions convert in a separate step.
 */
#include "workspace/files/folder_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/i18n.h"
#include "common/folders.h"
#include "prefs/prefs_state.h"
#include "workspace/files/path_rules.h"
#include "workspace/files/unicode_text.h"

namespace velmor::files {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

const char* kUnknownPath = "unknown path";

// stat follows links, so a link to a folder counts as a folder. A path that is missing or cannot
// be examined gives false.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// realpath allocates its result with malloc when given no buffer, hence the free deleter. A path
// that cannot be resolved, such as one that does not exist, gives nullopt.
std::optional<std::string> canonical(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The last component as text, or the display form when there is none ("/").
std::string label_of(const std::string& path) { return item_display_name(path); }

// An allowed root: the path as resolved and its canonical form (links resolved),
// against which canonical paths are compared.
struct AllowedRoot {
  std::string path;
  std::string real;
};

// No drive roots here: the file system has one root, and allowing "/" would open
// the whole machine to a phone's browsing.
std::vector<AllowedRoot> allowed_roots(const std::string& home, const std::vector<std::string>& project_roots) {
  // Home goes in first, so it keeps its place when a project root names the same folder again.
  std::vector<std::string> candidates{home};
  for (auto& r : resolve_project_roots(home, project_roots)) candidates.push_back(r);
  std::vector<AllowedRoot> out;
  for (auto& c : candidates) {
    // A root that cannot be resolved falls back to its own text, so it stays in the list; the
    // caller checks whether it exists.
    AllowedRoot root{c, canonical(c).value_or(c)};
    // Comparing both forms catches two spellings of one folder: if "/home/ann/work" links to
    // "/data/work" and both are configured, only the first is kept.
    bool dup = std::any_of(out.begin(), out.end(), [&](const AllowedRoot& o) {
      return same_path(o.path, root.path) || same_path(o.real, root.real);
    });
    if (!dup) out.push_back(std::move(root));
  }
  return out;
}

// The comparison looks at text only, so `path` must already be canonical. It goes by whole
// components: "/home/ann2" is not within "/home/ann".
bool within(const std::string& path, const std::vector<AllowedRoot>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const AllowedRoot& r) { return path_starts_with(path, r.real); });
}

template <class T>
void sort_by_lower_name(std::vector<T>& items) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  // Each key is computed once here instead of in every comparison. std::move only casts, so the
  // name is still intact while its key is made.
  for (auto& i : items) keyed.emplace_back(unicode_lower(i.name), std::move(i));
  // Stable, so names that differ only in case, such as "Docs" and "docs", keep the order in which
  // they were read.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& k : keyed) items.push_back(std::move(k.second));
}

Result<std::string> home_text() {
  auto home = home_folder();
  if (!home.ok() || home->empty()) return text_error(kUnknownPath);
  return home->string();
}

}  // namespace

std::vector<std::string> resolve_project_roots(const std::string& home, const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& text : roots) {
    std::string_view t = text::trim_white_space(text);
    std::string path;
    if (t == "~")
      path = home;
    else if (t.substr(0, 2) == "~/")
      path = join_path(home, t.substr(2));
    else
      path = std::string(t);
    // With home "/home/ann", "~/code" has become "/home/ann/code" by now. "~bob/code" is not
    // expanded, so it fails this test and is dropped, as are blank texts.
    if (path.empty() || path.front() != '/') continue;
    auto parts = path_components(path);
    // Only a whole ".." component rejects the text; a folder named "a..b" passes.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) continue;
    // The first spelling wins: after "/srv/code", the text "/srv//code/" is a duplicate.
    if (std::any_of(out.begin(), out.end(), [&](const std::string& o) { return same_path(o, path); })) continue;
    out.push_back(std::move(path));
  }
  return out;
}

bool is_hidden_folder_name(std::string_view name) {
  if (name.empty()) return false;
  std::string lower = ascii_lower(name);
  if (lower.front() == '.') return true;
  // The words match anywhere in the lowered name, so "My-Secrets" is hidden and so is "tokenizer".
  for (const char* word : {"credential", "secret", "token", "private_key", "private-key"})
    if (lower.find(word) != std::string::npos) return true;
  return lower == "system volume information" || lower == "$recycle.bin";
}

nlohmann::ordered_json serialize_root_entries(const std::vector<ProjectRootCandidate>& roots) {
  using OJ = nlohmann::ordered_json;
  OJ out = OJ::array();
  for (auto& r : roots) {
    OJ o = OJ::object();
    o["label"] = r.label;
    o["path"] = r.path;
    o["exists"] = r.exists;
    out.push_back(std::move(o));
  }
  return out;
}

Result<nlohmann::ordered_json> dir_listing_to_json(const DirListing& l) {
  using OJ = nlohmann::ordered_json;
  // dump() throws on ill-formed UTF-8 and its output is discarded; the catch turns that exception
  // into an error text, so none leaves this function.
  try {
    OJ entries = OJ::array();
    for (auto& e : l.entries) {
      OJ o = OJ::object();
      o["name"] = e.name;
      o["path"] = e.path;
      entries.push_back(std::move(o));
    }
    OJ j = OJ::object();
    j["path"] = l.path;
    if (l.parent) j["parent"] = *l.parent;
    j["entries"] = std::move(entries);
    j["truncated"] = l.truncated;
    // Serialising proves the texts are valid UTF-8 before the page gets them.
    (void)j.dump();
    return j;
  } catch (const std::exception&) {
    return text_error(app::tr("native.error.responseEncoding"));
  }
}

Result<nlohmann::ordered_json> repo_listing_to_json(const RepoListing& l) {
  using OJ = nlohmann::ordered_json;
  try {
    OJ repos = OJ::array();
    for (auto& r : l.repos) {
      OJ o = OJ::object();
      o["name"] = r.name;
      o["path"] = r.path;
      o["root"] = r.root;
      repos.push_back(std::move(o));
    }
    OJ j = OJ::object();
    j["roots"] = serialize_root_entries(l.roots);
    j["repos"] = std::move(repos);
    (void)j.dump();
    return j;
  } catch (const std::exception&) {
    return text_error(app::tr("native.error.responseEncoding"));
  }
}

Result<DirListing> browse_folders_in(const std::string& home, const std::vector<std::string>& project_roots,
                                     const std::optional<std::string>& path_arg) {
  const auto roots = allowed_roots(home, project_roots);
  DirListing out;
  // Without a path the answer is the top level: the allowed roots that exist as folders, home
  // first and the rest in configured order, with an empty path and no parent.
  if (!path_arg || path_arg->empty()) {
    for (auto& r : roots)
      if (is_dir(r.path)) out.entries.push_back({label_of(r.path), path_to_display(r.path)});
    return out;
  }
  const auto denied = [] { return text_error(app::tr("native.error.mobileFileDenied")); };
  const std::string& path = *path_arg;
  // The system calls take C strings and would stop at a NUL, acting on a shorter path than the one
  // given.
  if (path.size() > 4096 || path.find('\0') != std::string::npos) return denied();
  if (path.front() != '/') return denied();
  auto parts = path_components(path);
  // This has to run on the given text, because canonical() resolves ".." away.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return denied();
  auto real = canonical(path);
  // Testing the resolved path keeps links from leading outside: if "/home/ann/x" links to "/etc",
  // then "/home/ann/x/ssh" is compared as "/etc/ssh".
  if (!real || !is_dir(*real) || !within(*real, roots)) return denied();
  // The path as given must not itself be a link (one along the way is resolved above).
  std::string as_given = path;
  while (as_given.size() > 1 && as_given.back() == '/') as_given.pop_back();
  struct stat lst {};
  // lstat follows a link whose path ends in "/", so the trailing slashes had to go first:
  // "/home/ann/x/" is tested as "/home/ann/x".
  if (::lstat(as_given.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return denied();

  std::unique_ptr<DIR, DirCloser> dir(::opendir(real->c_str()));
  if (dir) {
    const int dfd = ::dirfd(dir.get());
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems do not report a type, so it is read from the metadata. Anything but a
      // folder can become DT_REG, since only DT_DIR matters below.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      // Links are left out too, in keeping with the refusal of a path that is itself a link.
      if (type != DT_DIR) continue;
      std::string name = lossy_utf8(raw);
      if (is_hidden_folder_name(name)) continue;
      // Tested before adding, so exactly 200 folders are not marked truncated; the 201st visible
      // one is. The cut follows reading order, because sorting comes later.
      if (out.entries.size() == kBrowseEntryLimit) {
        out.truncated = true;
        break;
      }
      out.entries.push_back({name, path_to_display(join_path(*real, raw))});
    }
  }
  sort_by_lower_name(out.entries);
  out.path = path_to_display(*real);
  // A root gets no parent even when another root contains it: with home "/home/ann" and root
  // "/home/ann/code", the latter has none, while "/home/ann/code/app" leads back to it.
  bool is_root =
      std::any_of(roots.begin(), roots.end(), [&](const AllowedRoot& r) { return same_path(r.real, *real); });
  if (!is_root) {
    std::string parent = parent_path(*real);
    if (!parent.empty() && within(parent, roots)) out.parent = path_to_display(parent);
  }
  return out;
}

// A root that does not exist is still reported, with exists false and no repos. Every non-hidden
// folder directly under a root counts; its contents are not inspected.
RepoListing scan_repo_dirs_in(const std::string& home, const std::vector<std::string>& project_roots) {
  RepoListing out;
  for (const auto& root : resolve_project_roots(home, project_roots)) {
    ProjectRootCandidate candidate{label_of(root), path_to_display(root), is_dir(root)};
    if (candidate.exists) {
      std::vector<RepoDir> repos;
      std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
      if (dir) {
        while (struct dirent* e = ::readdir(dir.get())) {
          std::string_view raw = e->d_name;
          // The dot test also removes "." and "..".
          if (raw.empty() || raw.front() == '.') continue;
          std::string full = join_path(root, raw);
          // Links to folders count: the metadata is read through them.
          if (!is_dir(full)) continue;
          repos.push_back({lossy_utf8(raw), path_to_display(full), candidate.label});
        }
      }
      // Sorting happens per root, so the repos stay grouped in the order of the roots.
      sort_by_lower_name(repos);
      for (auto& r : repos) out.repos.push_back(std::move(r));
    }
    // The candidate is moved only now because the loop above copies its label into each repo.
    out.roots.push_back(std::move(candidate));
  }
  return out;
}

Result<DirListing> browse_folders(const prefs::PrefsState& prefs, const std::optional<std::string>& path) {
  auto home = home_text();
  if (!home.ok()) return Result<DirListing>::fail(std::move(home).take_error());
  return browse_folders_in(*home, prefs::prefs_snapshot(prefs).projectRoots, path);
}

Result<RepoListing> scan_repo_dirs(const prefs::PrefsState& prefs) {
  auto home = home_text();
  if (!home.ok()) return Result<RepoListing>::fail(std::move(home).take_error());
  return scan_repo_dirs_in(*home, prefs::prefs_snapshot(prefs).projectRoots);
}

}  // namespace velmor::files
