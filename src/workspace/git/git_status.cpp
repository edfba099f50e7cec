/*
 * Reads the state of a git work tree and the diff of one path by running git and turning its
 * output into records that to_json writes with a fixed key order. git_status finds the top folder
 * and the filter drivers at the same time, runs the status from that top folder, and hands whole
 * NUL-ended records to parse_porcelain_v2. git_diff first asks whether the path is tracked,
 * because that decides which form of diff is run. A folder without a repository is an ordinary
 * answer with isRepo false, while a missing folder is an error. Nothing is kept between calls.
 */
#include "workspace/git/git_status.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>
#include <sys/stat.h>

#include "common/text.h"
#include "app/i18n.h"

namespace velmor::workspace {

namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folder_not_found() { return app::tr("native.error.folderNotFound"); }
std::string git_unavailable(const std::string& error) {
  return app::tr("native.error.gitUnavailable", {{"error", error}});
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Digits only: an empty, signed or oversized text gives 0. Ten digits are the most a uint32_t
// needs, so the 64-bit sum cannot overflow; "4294967295" is kept and "4294967296" becomes 0.
uint32_t parse_u32(std::string_view s) {
  if (s.empty() || s.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

// Neighbouring blanks yield empty pieces, so joining the pieces with single blanks restores the
// text exactly. The result has at least one piece, even for empty input, which lets the caller
// read the first one unchecked.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

// The work tree letter y wins over the index letter x unless it is ".": "M." gives modified from
// x, "AD" gives deleted from y. Unmerged records are conflicts whatever their letters say.
std::string status_word(char type, char x, char y) {
  if (type == 'u') return "conflict";
  char c = y == '.' ? x : y;
  switch (c) {
    case 'A':
      return "added";
    case 'C':
      return "copied";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'T':
      return "typechange";
    case 'U':
      return "conflict";
    default:
      return "modified";
  }
}

// Empty and "." components are dropped, so "/a//b/./c" gives a, b, c. A ".." is kept as an
// ordinary component and nothing is looked up on disk.
std::vector<std::string_view> path_parts(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    auto part = p.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

// An absent value becomes JSON null, so its key is still written.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GitChange& c) {
  j = nlohmann::ordered_json::object();
  j["path"] = c.path;
  j["status"] = c.status;
  j["staged"] = c.staged;
  j["worktree"] = c.worktree;
  j["original"] = opt(c.original);
}

void to_json(nlohmann::ordered_json& j, const GitStatus& s) {
  j = nlohmann::ordered_json::object();
  j["isRepo"] = s.isRepo;
  j["root"] = opt(s.root);
  j["branch"] = opt(s.branch);
  j["detached"] = s.detached;
  j["upstream"] = opt(s.upstream);
  j["ahead"] = s.ahead;
  j["behind"] = s.behind;
  j["changes"] = s.changes;
  j["truncated"] = s.truncated;
}

void to_json(nlohmann::ordered_json& j, const GitDiff& d) {
  j = nlohmann::ordered_json::object();
  j["path"] = d.path;
  j["diff"] = d.diff;
  j["truncated"] = d.truncated;
  j["untracked"] = d.untracked;
}

// Adds to the status it is given, one record at a time. Header records start with "# "; a change
// starts with a one-letter type and a blank. Records of another shape or type are skipped.
void parse_porcelain_v2(std::string_view output, GitStatus& st) {
  const std::vector<std::string_view> records = text::split_nonempty(output, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string rec = text::lossy_utf8(records[i]);
    std::string_view r(rec);
    if (r.size() >= 2 && starts_with(r, "# ")) {
      if (starts_with(r, "# branch.head ")) {
        auto rest = r.substr(14);
        if (rest == "(detached)")
          st.detached = true;
        else
          st.branch = std::string(rest);
      } else if (starts_with(r, "# branch.upstream ")) {
        st.upstream = std::string(r.substr(18));
      } else if (starts_with(r, "# branch.ab ")) {
        auto rest = r.substr(12);
        size_t p = 0;
        while (p < rest.size()) {
          while (p < rest.size() && std::isspace(static_cast<unsigned char>(rest[p]))) ++p;
          size_t e = p;
          while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
          auto field = rest.substr(p, e - p);
          // The sign is cut off because parse_u32 takes digits only: "+2 -1" gives ahead 2 and
          // behind 1.
          if (starts_with(field, "+")) st.ahead = parse_u32(field.substr(1));
          if (starts_with(field, "-")) st.behind = parse_u32(field.substr(1));
          p = e;
        }
      }
      continue;
    }
    // Tested before a further record is parsed, so a list that ends at exactly kGitMaxChanges is
    // not marked truncated. Headers do not count, as they have been handled above.
    if (st.changes.size() >= kGitMaxChanges) {
      st.truncated = true;
      return;
    }
    size_t blank = r.find(' ');
    if (blank != 1) continue;
    const char type = r[0];
    auto rest = r.substr(blank + 1);
    GitChange ch;
    if (type == '1' || type == '2' || type == 'u') {
      auto fields = split_blanks(rest);
      if (fields[0].size() < 2) continue;
      // Number of fields before the path, counted after the type letter. Type 1 has the XY
      // letters, the submodule state, three modes and two hashes, 7 in all; type 2 adds the score;
      // type u has four modes and three hashes.
      size_t fixed = type == '1' ? 7 : type == '2' ? 8 : 9;
      if (fields.size() <= fixed) continue;
      std::string path;
      // A path may hold blanks itself, so everything from the first path field on is joined again:
      // "my", "file.txt" becomes "my file.txt".
      for (size_t f = fixed; f < fields.size(); ++f) {
        if (f > fixed) path += ' ';
        path += fields[f];
      }
      if (path.empty()) continue;
      const char x = fields[0][0], y = fields[0][1];
      // With -z the old path of a rename or copy is a record of its own. Advancing i here consumes
      // it, otherwise the loop would take it for a change.
      if (type == '2' && i + 1 < records.size()) ch.original = text::lossy_utf8(records[++i]);
      ch.path = std::move(path);
      ch.status = status_word(type, x, y);
      ch.staged = x != '.';
      ch.worktree = y != '.';
    } else if (type == '?') {
      ch.path = std::string(rest);
      ch.status = "untracked";
      ch.worktree = true;
    } else {
      continue;
    }
    st.changes.push_back(std::move(ch));
  }
}

// Comparing components rather than characters keeps "/r/ab/x" from counting as inside "/r/a"; it
// is returned unchanged, while "/r/a/x" gives "x". Unless both paths are absolute, no comparison
// is made.
std::string git_relative_path(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty() || root[0] != '/' || path[0] != '/') return path;
  auto r = path_parts(root);
  auto p = path_parts(path);
  if (p.size() < r.size()) return path;
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return path;
  std::string out;
  for (size_t i = r.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out;
}

Result<GitStatus> git_status(const std::string& dir, GitRunLimits limits) {
  if (!is_folder(dir)) return text_error(folder_not_found());
  GitStatus empty;
  const auto started = std::chrono::steady_clock::now();
  // The top folder and the filter drivers are asked for side by side: two
  // short runs in the time of one. Finding the top folder converts no file
  // content, so it needs no filter switched off.
  std::optional<Result<GitFilterOptions>> filters;
  // The jthread joins when the lambda returns, after the result of rev-parse is built. That join
  // is what makes `filters` filled and free of races below; moving the reader out of this scope
  // would lose it.
  auto top = [&] {
    std::jthread reader([&] { filters.emplace(read_git_filters(dir, limits)); });
    return run_git_with({}, {"rev-parse", "--show-toplevel"}, dir, limits);
  }();
  if (!top.ok() || top->exit_code != 0) return empty;
  std::string root = text::lossy_utf8(top->output);
  // git prints the folder with a line end; white space at the ends is not part of it.
  while (!root.empty() && std::isspace(static_cast<unsigned char>(root.back()))) root.pop_back();
  size_t lead = 0;
  while (lead < root.size() && std::isspace(static_cast<unsigned char>(root[lead]))) ++lead;
  root.erase(0, lead);
  if (root.empty()) return empty;
  // Looked at only once a top folder is known, so a filter error outside a repository does not
  // replace the plain answer.
  if (!filters->ok()) return text_error(git_unavailable(error_text(filters->error())));

  // The folder as git printed it (raw bytes) is where the status runs.
  std::string raw_root(top->output);
  while (!raw_root.empty() && (raw_root.back() == '\n' || raw_root.back() == '\r')) raw_root.pop_back();
  GitRunLimits status_limits = limits;
  status_limits.output_limit = 64u << 20;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Both steps share one time allowance: with 30000 ms allowed and 200 ms spent, 29800 ms remain.
  // The floor of 1 ms keeps the limit positive when the first step used everything.
  status_limits.timeout = std::max(std::chrono::milliseconds(1), limits.timeout - spent);
  // The refreshed index is written back (when no other git holds its lock), so
  // files whose stat data went stale are read once, not on every status. Not
  // when filters are configured: content compared with them switched off must
  // not be recorded as clean for the git that runs them.
  const GitIndexWrite write = (*filters)->options.empty() ? GitIndexWrite::when_unlocked : GitIndexWrite::never;
  auto out = run_git_with(**filters, {"status", "--porcelain=v2", "--branch", "-z"}, raw_root, status_limits, write);
  if (!out.ok()) return text_error(git_unavailable(error_text(out.error())));
  GitStatus st;
  st.isRepo = true;
  st.root = root;
  // A capped run was stopped on purpose, so its exit code says nothing. Any other failure still
  // reports the repository and its root, without branch or changes.
  if (out->exit_code != 0 && !out->capped) return st;
  std::string_view body(out->output);
  if (out->capped) {
    // The last record may be cut; keep whole records only.
    size_t last = body.rfind('\0');
    // For "aa", NUL, "bb" this keeps "aa" and its NUL; without any NUL nothing is left to parse.
    body = last == std::string_view::npos ? std::string_view() : body.substr(0, last + 1);
  }
  parse_porcelain_v2(body, st);
  if (out->capped) st.truncated = true;
  return st;
}

Result<GitDiff> git_diff(const std::string& root, const std::string& path, GitRunLimits limits) {
  if (!is_folder(root)) return text_error(folder_not_found());
  const std::string rel = git_relative_path(root, path);
  auto listed = run_git({"ls-files", "--error-unmatch", "--", rel}, root, limits);
  if (!listed.ok()) return text_error(git_unavailable(error_text(listed.error())));
  // With --error-unmatch, ls-files exits non-zero for a path the index does not hold.
  const bool tracked = listed->exit_code == 0 && !listed->output.empty();
  GitRunLimits diff_limits = limits;
  // One byte more than is returned tells a diff of exactly kGitMaxDiffBytes, which is complete,
  // from a longer one.
  diff_limits.output_limit = kGitMaxDiffBytes + 1;
  // The last two options keep git from running diff or text conversion programs named by
  // configuration and attributes.
  std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv"};
  if (tracked) {
    // Comparing with HEAD shows staged and unstaged changes together.
    args.insert(args.end(), {"HEAD", "--", rel});
  } else {
    // Comparing with /dev/null shows the whole file as added. In this mode git exits with 1 when
    // the files differ, so that code does not mean a failed run.
    args.insert(args.end(), {"--no-index", "--", "/dev/null", rel});
  }
  auto out = run_git(args, root, diff_limits);
  if (!out.ok()) return text_error(git_unavailable(error_text(out.error())));
  GitDiff d;
  d.path = text::lossy_utf8(rel);
  d.untracked = !tracked;
  d.truncated = out->output.size() > kGitMaxDiffBytes;
  // The cut counts raw bytes and may split a character, so it comes before the conversion to
  // UTF-8.
  if (d.truncated) out->output.resize(kGitMaxDiffBytes);
  d.diff = text::lossy_utf8(out->output);
  return d;
}

}  // namespace velmor::workspace
