#include "bridge/mobile_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/i18n.h"
#include "common/text.h"
#include "workspace/files/unicode_text.h"

namespace velmor::bridge {
namespace {

TextError denied() { return text_error(app::tr("native.error.mobileFileDenied")); }
TextError text_only() { return text_error(app::tr("native.error.mobileTextOnly")); }

std::vector<std::string_view> split_names(std::string_view path) { return text::split_nonempty(path, '/'); }

std::string join_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += '/';
    out.append(n);
  }
  return out;
}

// The requested path's names, or none when the path is refused.
std::optional<std::vector<std::string_view>> requested_names(std::string_view path) {
  if (path.size() > kMobilePathLimit) return std::nullopt;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string_view> names;
  bool first = true;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(at, slash - at);
    at = slash + 1;
    if (piece.empty()) continue;
    if (piece == ".") {
      if (first) return std::nullopt;  // a leading "./"
      continue;
    }
    if (piece == "..") return std::nullopt;
    // A drive-like prefix ("C:") is refused as the first name, as everywhere.
    if (first && piece.size() >= 2 && piece[1] == ':' &&
        ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z')))
      return std::nullopt;
    if (is_sensitive_file_name(piece)) return std::nullopt;
    names.push_back(piece);
    first = false;
  }
  return names;
}

std::string strip_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::optional<std::string> final_path_of(int fd) {
  std::array<char, PATH_MAX * 2> buf{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::atomic<bool> g_no_openat2{false};

// Opens `rel` (plain names joined by "/", or empty for the folder itself)
// below `dirfd`, following no link on the way or at the end.
UniqueFd open_beneath(int dirfd, const std::string& rel, uint64_t flags) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (rel.empty()) return UniqueFd(::openat(dirfd, ".", static_cast<int>(flags)));
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return UniqueFd();
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  // Older kernels: one name at a time, each folder opened without following.
  auto names = split_names(rel);
  UniqueFd current(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; current && i < names.size(); ++i) {
    const std::string name(names[i]);
    const bool last = i + 1 == names.size();
    const uint64_t f = last ? flags : (O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    current = UniqueFd(::openat(current.get(), name.c_str(), static_cast<int>(f)));
  }
  return current;
}

// The root's names below a project root's names, or none when it is not below.
std::optional<std::vector<std::string_view>> names_below(std::string_view root, std::string_view project_root) {
  if (root.empty() || root.front() != '/') return std::nullopt;
  auto r = split_names(root);
  auto p = split_names(project_root);
  for (auto n : r)
    if (n == "." || n == "..") return std::nullopt;
  if (r.size() < p.size()) return std::nullopt;
  for (size_t i = 0; i < p.size(); ++i)
    if (r[i] != p[i]) return std::nullopt;
  return std::vector<std::string_view>(r.begin() + static_cast<std::ptrdiff_t>(p.size()), r.end());
}

struct OpenRoot {
  UniqueFd fd;
  std::string final_path;
};

// The terminal's folder, reached from a project root without following links.
std::optional<OpenRoot> open_root(const MobileResolveInput& in) {
  for (const auto& project_root : expand_project_roots(in.profile, in.project_roots)) {
    // The project root itself is resolved once, links included (a linked ~/Projects).
    char* real = ::realpath(project_root.c_str(), nullptr);
    if (!real) continue;
    const std::string resolved(real);
    std::free(real);
    auto below = names_below(in.root, project_root);
    if (!below) below = names_below(in.root, resolved);
    if (!below) continue;
    UniqueFd project_fd(::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!project_fd) continue;
    UniqueFd root_fd = open_beneath(project_fd.get(), join_names(*below), O_PATH | O_DIRECTORY);
    if (!root_fd) continue;
    auto project_final = final_path_of(project_fd.get());
    auto root_final = final_path_of(root_fd.get());
    if (!project_final || !root_final || !path_within(*project_final, *root_final)) continue;
    return OpenRoot{std::move(root_fd), std::move(*root_final)};
  }
  return std::nullopt;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::vector<std::string> expand_project_roots(const std::string& profile, const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& raw : roots) {
    const std::string_view text = text::trim_white_space(raw);
    std::string path;
    if (text == "~") {
      path = profile;
    } else if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
      path = strip_trailing_slashes(profile) + "/" + std::string(text.substr(2));
    } else {
      path = std::string(text);
    }
    if (path.empty() || path.front() != '/') continue;
    auto names = split_names(path);
    if (std::any_of(names.begin(), names.end(), [](std::string_view n) { return n == "." || n == ".."; })) continue;
    std::string normal = "/" + join_names(names);
    if (std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
  }
  return out;
}

bool is_sensitive_file_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  const std::string_view n = lower;
  if (n.starts_with(".")) return true;
  for (std::string_view key : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
    if (n.starts_with(key)) return true;
  for (std::string_view word : {"credential", "secret", "token", "service-account", "service_account", "password",
                                "private_key", "private-key"})
    if (n.find(word) != std::string_view::npos) return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".keystore", ".kdbx"})
    if (n.ends_with(ext)) return true;
  return false;
}

bool path_within(std::string_view parent, std::string_view child) {
  const std::string p = strip_trailing_slashes(parent);
  const std::string c = strip_trailing_slashes(child);
  if (c == p) return true;
  return c.size() > p.size() && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/';
}

Result<MobileTarget> resolve_mobile_path(const MobileResolveInput& in) {
  auto names = requested_names(in.requested);
  if (!names) return denied();
  if (names->empty() && !in.allow_empty) return denied();
  auto root = open_root(in);
  if (!root) return denied();
  const bool folder = in.kind == MobileKind::Folder;
  UniqueFd path_fd = open_beneath(root->fd.get(), join_names(*names), O_PATH | (folder ? O_DIRECTORY : 0));
  if (!path_fd) return denied();
  MobileTarget target;
  if (::fstat(path_fd.get(), &target.info) != 0) return denied();
  // Only real folders and regular files count: links, FIFOs, sockets and
  // devices are refused before anything is opened for reading.
  if (folder ? !S_ISDIR(target.info.st_mode) : !S_ISREG(target.info.st_mode)) return denied();
  auto final_path = final_path_of(path_fd.get());
  if (!final_path || !path_within(root->final_path, *final_path)) return denied();
  // The same inode, now for reading.
  if (folder) {
    target.fd = UniqueFd(::openat(path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd.get());
    target.fd = UniqueFd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  struct stat again {};
  if (!target.fd || ::fstat(target.fd.get(), &again) != 0 || !same_file(again, target.info)) return denied();
  target.info = again;
  target.final_path = std::move(*final_path);
  return target;
}

Result<MobileFileListing> list_mobile_folder(const MobileResolveInput& in) {
  MobileResolveInput folder_in = in;
  folder_in.kind = MobileKind::Folder;
  folder_in.allow_empty = true;
  auto target = resolve_mobile_path(folder_in);
  if (!target) return Result<MobileFileListing>::fail(target.error());
  DIR* dir = ::fdopendir(target->fd.get());
  if (!dir) return denied();
  target->fd.release();  // the stream owns it now
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};
  const int dir_fd = ::dirfd(dir);

  MobileFileListing listing;
  listing.path = in.requested;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!text::valid_utf8(name) || is_sensitive_file_name(name)) continue;
    // Checked against the open folder without following: links (whatever
    // they point at), FIFOs, devices and files with more than one link drop out.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) continue;
    if (listing.entries.size() >= kMobileListLimit) {
      listing.truncated = true;
      break;
    }
    MobileFileEntry e;
    e.name = std::string(name);
    e.path = in.requested.empty() ? e.name : in.requested + "/" + e.name;
    e.folder = is_folder;
    e.size = static_cast<uint64_t>(st.st_size);
    listing.entries.push_back(std::move(e));
  }
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(listing.entries.size());
  for (size_t i = 0; i < listing.entries.size(); ++i)
    keys.emplace_back(files::unicode_lower(listing.entries[i].name), i);
  std::vector<size_t> order(listing.entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& ea = listing.entries[a];
    const auto& eb = listing.entries[b];
    if (ea.folder != eb.folder) return ea.folder;  // "dir" before "file"
    return keys[a].first < keys[b].first;
  });
  std::vector<MobileFileEntry> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(listing.entries[i]));
  listing.entries = std::move(sorted);
  return listing;
}

Status check_mobile_file_content(std::string_view bytes) {
  if (bytes.size() > kMobileTextLimit) return text_only();
  for (unsigned char c : bytes)
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') return text_only();
  if (!text::valid_utf8(bytes)) return denied();
  // The end of every PEM private-key header and footer line, and the opening
  // label of PuTTY key files (both versions).
  if (bytes.find("PRIVATE KEY-----") != std::string_view::npos) return denied();
  if (bytes.find("PuTTY-User-Key-File-") != std::string_view::npos) return denied();
  return ok_status();
}

Result<std::string> read_mobile_file(const MobileResolveInput& in) {
  MobileResolveInput file_in = in;
  file_in.kind = MobileKind::File;
  file_in.allow_empty = false;
  auto target = resolve_mobile_path(file_in);
  if (!target) return Result<std::string>::fail(target.error());
  if (target->info.st_nlink != 1 || target->info.st_size < 0 ||
      static_cast<uint64_t>(target->info.st_size) > kMobileTextLimit)
    return denied();
  std::string bytes;
  bytes.resize(kMobileTextLimit + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(target->fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return denied();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  target->fd = UniqueFd();
  bytes.resize(got);
  auto checked = check_mobile_file_content(bytes);
  if (!checked) return Result<std::string>::fail(checked.error());
  return bytes;
}

}  // namespace velmor::bridge
