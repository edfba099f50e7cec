/*
 * Carries out the commands that create, copy, rename and trash items. Paths are first checked to
 * be absolute, then tested for conflicts, and only then is the disk changed; creating, copying and
 * renaming end with a fresh stat of the result. The early checks give clear errors, while
 * exclusive opens, mkdir and no-replace renames catch a name taken in the meantime. copy_tree
 * recurses through folders and hands other entries to copy_file. There is no shared state, so the
 * file system is all that calls have in common.
 */
#include "workspace/files/file_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <memory>

#include "platform/trash.h"
#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"
#include "workspace/files/unicode_text.h"
#include "common/unique_fd.h"

namespace velmor::files {

namespace {

using Status = Result<std::monostate>;

// Lets unique_ptr close the directory stream on every return from copy_tree.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

NativeError exists_error(const std::string& path) {
  return native_error_tr(code::kExists, "native.error.exists", {{"name", item_display_name(path)}});
}

// Creates every missing folder above and including `dir`; EEXIST on the way is fine.
int make_dirs(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as one. Parents come first: for /a/b/c with
  // just /a present, the inner call makes /a/b, then this one makes c. Returns 0 or an errno
  // value.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = parent_path(dir);
  if (!parent.empty() && parent != dir) {
    if (int err = make_dirs(parent); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Plain copy of the data; copy_file_range shares extents where the file system can.
int copy_data(int in, int out) {
  for (;;) {
    // Null offsets make the kernel advance both descriptors' own positions. If a later call is
    // refused, the read and write loop below therefore continues where this one stopped instead of
    // starting over.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // These errors mean this pair of files or this kernel cannot do it, so the plain loop takes
    // over. Others are real failures.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return errno;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // write may take fewer bytes than asked, so the rest of the buffer is offered again until done
    // reaches n.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

Status copy_file(const std::string& source, const std::string& dest) {
  // O_NOFOLLOW: a link swapped in after the listing is refused, not followed.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    if (errno == ELOOP) return native_error_tr(code::kUnsupported, "native.error.symlinkCopyUnsupported");
    return io_error_tr(errno, "native.error.copyFile");
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return io_error_tr(errno, "native.error.copyFile");
  // A FIFO or device would be read without end.
  if (!S_ISREG(st.st_mode))
    return native_error_new(code::kUnsupported, app::tr("native.error.copyFile") + ": not a regular file");
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return io_error_tr(errno, "native.error.copyFile");
  int err = copy_data(in.get(), out.get());
  // The umask may have removed permission bits when the file was created, so the source's mode is
  // set again. With umask 022 a 0775 source would otherwise become 0755.
  if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  if (err != 0) {
    // The half-written file is ours (created exclusively above): do not leave it.
    ::unlink(dest.c_str());
    return io_error_tr(err, "native.error.copyFile");
  }
  return std::monostate{};
}

std::optional<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The real path of `folder`, or of its nearest folder above that exists.
std::optional<std::string> nearest_real_folder(std::string folder) {
  // Climbs until a folder resolves. If /a/link points to /src, then /a/link/new/x fails twice and
  // /a/link gives /src. The check on `up` ends the loop where a path is its own parent.
  while (!folder.empty()) {
    if (auto real = real_path(folder)) return real;
    std::string up = parent_path(folder);
    if (up == folder) break;
    folder = std::move(up);
  }
  return std::nullopt;
}

}  // namespace

Status check_copy_target(const std::string& path) {
  struct stat st {};
  // stat fails on a link whose target is gone; lstat still sees the link itself, so that name
  // counts as taken.
  if (::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0) return exists_error(path);
  return std::monostate{};
}

Status check_not_inside(const std::string& source, const std::string& dest, std::string_view key) {
  struct stat st {};
  // Only a folder can contain its destination, so files pass, and so does a missing source, which
  // callers must report themselves.
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::monostate{};
  bool inside = path_starts_with(dest, source);
  // A linked folder on the way to the destination can lead back into the source,
  // which the texts do not show: compare where both really are.
  struct stat lst {};
  // lstat leaves out a source that is itself a link: for it the comparison of the path texts
  // decides. The destination need not exist yet, hence the nearest existing folder above it.
  if (!inside && ::lstat(source.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
    auto real_source = real_path(source);
    auto real_parent = nearest_real_folder(parent_path(dest));
    inside = real_source && real_parent && path_starts_with(*real_parent, *real_source);
  }
  if (inside) return native_error_tr(code::kInvalid, key, {{"name", item_display_name(source)}});
  return std::monostate{};
}

Status copy_tree(const std::string& source, const std::string& dest, bool is_dir, bool is_link, int depth) {
  // The copied item has depth 0, so depth 64 is still accepted and 65 fails. This bounds the
  // recursion.
  if (depth > kMaxCopyDepth) return native_error_tr(code::kIo, "native.error.copyTooDeep");
  if (is_link) {
    char buf[4096];
    // The link's text is not used; the call just separates an unreadable link from one that is
    // refused as unsupported.
    if (::readlink(source.c_str(), buf, sizeof buf) < 0) return io_error_tr(errno, "native.error.readLink");
    return native_error_tr(code::kUnsupported, "native.error.symlinkCopyUnsupported");
  }
  if (!is_dir) return copy_file(source, dest);

  // Fails if dest already exists, so a copy never merges into a present folder.
  if (::mkdir(dest.c_str(), 0777) != 0) return io_error_tr(errno, "native.error.createFolder");
  std::unique_ptr<DIR, DirCloser> dir(::opendir(source.c_str()));
  if (!dir) return io_error_tr(errno, "native.error.listFolder");
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = join_path(source, name);
    bool child_dir = e->d_type == DT_DIR;
    bool child_link = e->d_type == DT_LNK;
    // Some file systems do not fill in d_type. lstat then tells the kind without following links;
    // an entry that cannot be examined is skipped.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;
      child_dir = S_ISDIR(st.st_mode);
      child_link = S_ISLNK(st.st_mode);
    }
    auto r = copy_tree(child, join_path(dest, name), child_dir, child_link, depth + 1);
    if (!r.ok()) return r;
  }
  return std::monostate{};
}

namespace {

// The checked path of a new item, with its parent folders made.
Result<std::string> prepare_new_item(std::string_view text) {
  auto checked = require_absolute_path(text);
  if (!checked.ok()) return checked;
  const std::string& path = checked.value();
  // Checked before any parent is made, so a taken name leaves no new folders behind.
  if (auto c = check_copy_target(path); !c.ok()) return Result<std::string>::fail(std::move(c).take_error());
  std::string parent = parent_path(path);
  if (!parent.empty()) {
    if (int err = make_dirs(parent); err != 0) return io_error_tr(err, "native.error.createFolder");
  }
  return checked;
}

}  // namespace

Result<FileStat> create_dir(std::string_view text) {
  auto prepared = prepare_new_item(text);
  if (!prepared.ok()) return Result<FileStat>::fail(std::move(prepared).take_error());
  const std::string& path = prepared.value();
  // The last folder is made exclusively: one that appeared meanwhile is reported.
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return exists_error(path);
    return io_error_tr(errno, "native.error.createFolder");
  }
  return stat_path(path);
}

Result<FileStat> create_file(std::string_view text) {
  auto prepared = prepare_new_item(text);
  if (!prepared.ok()) return Result<FileStat>::fail(std::move(prepared).take_error());
  const std::string& path = prepared.value();
  // O_EXCL makes the check and the creation one step: a file or link that appeared since the check
  // gives EEXIST and is not opened.
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (f.get() < 0) {
    if (errno == EEXIST) return exists_error(path);
    return io_error_tr(errno, "native.error.createFile");
  }
  return stat_path(path);
}

Result<FileStat> copy_item(std::string_view from_text, std::string_view to_text) {
  auto from = require_absolute_path(from_text);
  if (!from.ok()) return Result<FileStat>::fail(std::move(from).take_error());
  auto to = require_absolute_path(to_text);
  if (!to.ok()) return Result<FileStat>::fail(std::move(to).take_error());
  if (same_path(*from, *to)) return native_error_tr(code::kInvalid, "native.error.sameSourceTarget");
  struct stat st {};
  // lstat, so that a link is seen as a link and refused by copy_tree rather than copied as its
  // target.
  if (::lstat(from->c_str(), &st) != 0) return io_error_tr(errno, "native.error.readSource");
  if (auto c = check_not_inside(*from, *to, "native.error.copyInsideItself"); !c.ok())
    return Result<FileStat>::fail(std::move(c).take_error());
  if (auto c = check_copy_target(*to); !c.ok()) return Result<FileStat>::fail(std::move(c).take_error());
  if (auto c = copy_tree(*from, *to, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), 0); !c.ok())
    return Result<FileStat>::fail(std::move(c).take_error());
  return stat_path(*to);
}

Result<FileStat> rename_item(std::string_view from_text, std::string_view to_text) {
  auto from = require_absolute_path(from_text);
  if (!from.ok()) return Result<FileStat>::fail(std::move(from).take_error());
  auto to = require_absolute_path(to_text);
  if (!to.ok()) return Result<FileStat>::fail(std::move(to).take_error());
  // Renaming onto the same path is a success that changes nothing, unlike copy_item, which reports
  // it as invalid.
  if (same_path(*from, *to)) return stat_path(*to);
  if (auto c = check_not_inside(*from, *to, "native.error.moveInsideItself"); !c.ok())
    return Result<FileStat>::fail(std::move(c).take_error());

  // A change of letter case on a case-insensitive file system finds the item itself
  // at the destination. Only then may the rename go ahead over that name; on a
  // case-sensitive system "README.md" beside "readme.md" is another file.
  bool same_item = false;
  if (unicode_lower(path_to_display(*from)) == unicode_lower(path_to_display(*to))) {
    struct stat a {
    }, b{};
    // Device and inode together identify an item. The name comparison above is needed as well,
    // because hard links with unrelated names share both numbers.
    same_item = ::lstat(from->c_str(), &a) == 0 && ::lstat(to->c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino;
  }
  if (same_item) {
    // A no-replace rename would fail with EEXIST here, since the destination name finds the item
    // itself.
    if (::rename(from->c_str(), to->c_str()) != 0) return io_error_tr(errno, "native.error.move");
    return stat_path(*to);
  }
  if (auto c = check_copy_target(*to); !c.ok()) return Result<FileStat>::fail(std::move(c).take_error());
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0) {
    // Saved first, because the calls that follow may change errno.
    int err = errno;
    if (err == EEXIST) return exists_error(*to);
    if (err != EINVAL && err != ENOSYS) return io_error_tr(err, "native.error.move");
    // File systems without no-replace renames: check as late as possible.
    if (auto c = check_copy_target(*to); !c.ok()) return Result<FileStat>::fail(std::move(c).take_error());
    if (::rename(from->c_str(), to->c_str()) != 0) return io_error_tr(errno, "native.error.move");
  }
  return stat_path(*to);
}

Result<std::monostate> trash_item(std::string_view text) {
  auto checked = require_absolute_path(text);
  if (!checked.ok()) return Result<std::monostate>::fail(std::move(checked).take_error());
  struct stat st {};
  // lstat lets a link with a missing target be trashed too.
  if (::lstat(checked->c_str(), &st) != 0) return native_error_tr(code::kNotFound, "native.error.itemMissing");
  // An empty result means success; otherwise it holds the failure text.
  if (auto failure = platform::move_to_trash(*checked))
    return native_error_new(code::kTrash, "Error during a `trash` operation: " + *failure);
  return std::monostate{};
}

}  // namespace velmor::files
