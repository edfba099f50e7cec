#include "workspace/files/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "app/i18n.h"
#include "common/atomic_file.h"
#include "workspace/files/file_stat.h"
#include "common/random_token.h"
#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"

namespace velmor::files {

namespace {

std::string random_suffix() {
  if (auto token = random_hex_token(6)) return *token;
  // libsodium could not start: the name only has to differ from a neighbour's.
  uintptr_t t = reinterpret_cast<uintptr_t>(&t) ^ static_cast<uintptr_t>(::getpid());
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i, t >>= 4) s += hex[t & 15];
  return s;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The file that a save through `path` changes: the final target of a link, so that
// the link stays a link. A loop or a dangling link is an error (ELOOP, ENOENT):
// a file created at the end of a dangling link would land wherever it points.
int save_target(const std::string& path, std::string& target) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
    target = path;
    return 0;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return errno;
  target = real.get();
  return 0;
}

std::string folder_of(const std::string& target) {
  std::string folder = parent_path(target);
  return folder.empty() ? std::string("/") : folder;
}

// A rename over the file keeps what others see of it only when the file is ours,
// has no other names, and we may make a file in its folder.
bool rename_keeps_identity(const std::string& folder, const struct stat& old) {
  return old.st_nlink == 1 && old.st_uid == ::geteuid() &&
         ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Outcome of the rename route: done, a data error to report, or the route could not
// be set up (no temporary file, group or mode not kept, rename refused) and the save
// goes in place instead.
struct RenameOutcome {
  int err = 0;
  bool try_in_place = false;
};

RenameOutcome save_by_rename(const std::string& target, std::string_view data, const struct stat* old) {
  const std::string folder = folder_of(target);
  std::string name = target.substr(target.rfind('/') + 1);
  if (name.size() > 200) name.resize(200);
  const std::string tmp = join_path(folder, "." + name + ".velmor-" + random_suffix() + ".tmp");

  // 0666 lets the umask decide for a new file, as an ordinary create would.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, old != nullptr};
  bool identity_kept = true;
  if (old) {
    // The group first: changing it can clear the set-group-id bit that fchmod then sets.
    struct stat made {};
    if (::fstat(fd, &made) != 0 ||
        (made.st_gid != old->st_gid && ::fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0))
      identity_kept = false;
    if (identity_kept && ::fchmod(fd, old->st_mode & 07777) != 0) identity_kept = false;
  }
  int err = 0;
  if (identity_kept && !write_all(fd, data)) err = errno;
  if (identity_kept && err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && identity_kept && err == 0) err = errno;
  if (!identity_kept) {
    ::unlink(tmp.c_str());
    return {0, true};
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    return {err, false};
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return {err, old != nullptr};
  }
  sync_folder(folder);
  return {};
}

// Rewrites the file itself: its inode, owner, group, mode and other names stay.
// Room for a longer text is reserved first, so a full disk or a size limit fails
// before any byte of the old text is overwritten.
int save_in_place(const std::string& target, std::string_view data) {
  // O_NONBLOCK: a FIFO swapped in meanwhile must not hang the save.
  int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = kNotRegularFile;
  if (err == 0 && static_cast<uint64_t>(st.st_size) < data.size() &&
      ::fallocate(fd, 0, 0, static_cast<off_t>(data.size())) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
    err = errno;
  for (size_t done = 0; err == 0 && done < data.size();) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const WrittenFile& w) {
  using OJ = nlohmann::ordered_json;
  j = OJ::object();
  j["path"] = w.path;
  j["size"] = w.size;
  j["modifiedMs"] = w.modifiedMs ? OJ(*w.modifiedMs) : OJ(nullptr);
}

void to_json(nlohmann::json& j, const WrittenFile& w) { j = nlohmann::json(nlohmann::ordered_json(w)); }

int replace_file_contents(const std::string& target, std::string_view data) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) return errno;
    return save_by_rename(target, data, nullptr).err;
  }
  if (S_ISDIR(old.st_mode)) return EISDIR;
  // A FIFO or device would be replaced by a plain file: refuse instead.
  if (!S_ISREG(old.st_mode)) return kNotRegularFile;
  // The rename needs only the folder's permission; a file its owner made read-only
  // must still refuse the save, as writing it in place would.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  if (rename_keeps_identity(folder_of(target), old)) {
    RenameOutcome r = save_by_rename(target, data, &old);
    if (!r.try_in_place) return r.err;
  }
  return save_in_place(target, data);
}

Result<WrittenFile> write_text_file(std::string_view text, std::string_view content,
                                    std::optional<uint64_t> expected_modified_ms) {
  auto checked = require_absolute_path(text);
  if (!checked.ok()) return Result<WrittenFile>::fail(std::move(checked).take_error());
  const std::string& path = checked.value();

  if (expected_modified_ms) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      auto ms = modified_ms(st);
      if (!ms || *ms != *expected_modified_ms) return native_error_tr(code::kConflict, "native.error.changedOnDisk");
    }
  }

  std::string target;
  if (int err = save_target(path, target); err != 0) return io_error_tr(err, "native.error.save");
  if (int err = replace_file_contents(target, content); err != 0) {
    // As the reads say it: no errno names this refusal.
    if (err == kNotRegularFile)
      return native_error_new(code::kUnsupported, app::tr("native.error.save") + ": not a regular file");
    return io_error_tr(err, "native.error.save");
  }

  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) return io_error_tr(errno, "native.error.verifySaved");
  WrittenFile out;
  out.path = path_to_display(path);
  out.size = static_cast<uint64_t>(after.st_size);
  out.modifiedMs = modified_ms(after);
  return out;
}

}  // namespace velmor::files
