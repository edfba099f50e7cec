/*
 * Replaces files by writing a locked temporary neighbour and renaming it over the target, and
 * clears away such neighbours left by runs that were killed. The writer and the sweep share two
 * conventions: the name pattern, which must stay the same in both, and the flock that marks a live
 * write. Folder creation and whole-file reading complete the set; failures come back as error
 * text, a count or false.
 */
#include "common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "common/unique_fd.h"

namespace velmor {

namespace {
std::string errno_text(int e) { return std::strerror(e); }
constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempRandom = 6;  // mkostemp's XXXXXX
}  // namespace

bool is_atomic_temp_name(std::string_view name) {
  // The shortest match is 13 characters: a dot, one name character, the five of the mark and six
  // random ones, as in ".a.tmp-Ab12Cd".
  if (name.size() < 1 + 1 + kTempMark.size() + kTempRandom || name[0] != '.') return false;
  const size_t mark = name.size() - kTempRandom - kTempMark.size();
  if (name.substr(mark, kTempMark.size()) != kTempMark) return false;
  for (char c : name.substr(name.size() - kTempRandom))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

size_t remove_leftover_temp_files(const std::filesystem::path& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dfd.get() < 0) return 0;
  DIR* listing = ::fdopendir(::dup(dfd.get()));
  if (!listing) return 0;
  // Names are gathered first, so the folder is not changed while it is being listed.
  std::vector<std::string> names;
  while (dirent* de = ::readdir(listing))
    if (is_atomic_temp_name(de->d_name)) names.emplace_back(de->d_name);
  ::closedir(listing);
  size_t removed = 0;
  for (const auto& name : names) {
    // Links are not followed, and O_NONBLOCK keeps a FIFO with a matching name from stalling the
    // open.
    UniqueFd fd(::openat(dfd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A write in progress (another instance of the program) holds the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Removal goes by name while the lock belongs to the opened file. The name may have moved to
    // another file in the meantime, so inode and device must still agree.
    struct stat named {};
    if (::fstatat(dfd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
        named.st_dev != st.st_dev)
      continue;
    if (::unlinkat(dfd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::string write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // The temporary file has to be in the target's own folder, because a rename cannot cross file
  // systems.
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  (void)::flock(fd, LOCK_EX);  // released by the close below, whatever happens
  ::fchmod(fd, mode);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error number is saved first, since unlink and close may overwrite it.
      int e = errno;
      ::unlink(tmpl.c_str());
      ::close(fd);
      return errno_text(e);
    }
    // A write may take only part of the data; the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    ::close(fd);
    return errno_text(e);
  }
  // Renamed while still open and locked: a sweep never takes the file between
  // the last write and the rename.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    ::close(fd);
    return errno_text(e);
  }
  (void)::close(fd);  // the data is on disk already (fsync)
  // Make the rename itself durable.
  sync_folder(dir);
  return {};
}

void sync_folder(const std::filesystem::path& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
}

std::string ensure_private_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  // A folder that exists already keeps its permissions; mode is used only for folders created
  // here.
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (!dir.parent_path().empty() && dir.parent_path() != dir) {
    auto err = ensure_private_dir(dir.parent_path(), mode);
    if (!err.empty()) return err;
  }
  // EEXIST is accepted because another process may have made the folder since the check above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno_text(errno);
  return {};
}

bool read_file(const std::filesystem::path& path, std::string& out, size_t limit) {
  // O_NONBLOCK lets a FIFO open at once, so that the file type check can turn it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Exceeding the limit still returns true; the caller recognises it by a size above limit.
    if (limit != static_cast<size_t>(-1) && out.size() > limit) break;
  }
  ::close(fd);
  return true;
}

}  // namespace velmor
