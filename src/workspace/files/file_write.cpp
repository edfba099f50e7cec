#include "workspace/files/file_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "workspace/files/file_stat.h"
#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"

namespace velmor::files {

namespace {

std::string random_suffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto t = reinterpret_cast<uintptr_t>(&bytes) ^ static_cast<uintptr_t>(::getpid());
    for (auto& b : bytes) b = static_cast<unsigned char>(t >>= 5);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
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
// saving through a link rewrites what it points to instead of replacing the link.
std::string save_target(const std::string& path) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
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
  bool had_old = ::stat(target.c_str(), &old) == 0;
  if (had_old && S_ISDIR(old.st_mode)) return EISDIR;
  // A FIFO or device would be replaced by a plain file: refuse instead.
  if (had_old && !S_ISREG(old.st_mode)) return EINVAL;
  // The rename below needs only the folder's permission; a file its owner made
  // read-only must still refuse the save, as writing it in place would.
  if (had_old && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;

  std::string folder = parent_path(target);
  if (folder.empty()) folder = "/";
  std::string name = target.substr(target.rfind('/') + 1);
  if (name.size() > 200) name.resize(200);
  std::string tmp = join_path(folder, "." + name + ".velmor-" + random_suffix() + ".tmp");

  // 0666 lets the umask decide for a new file, as an ordinary create would.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  if (had_old) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
    // Keeping the owner needs privileges; without them the file becomes ours.
    if (err == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
      (void)!::fchown(fd, old.st_uid, old.st_gid);
  }
  if (err == 0 && !write_all(fd, data)) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return 0;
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
      if (!ms || *ms != *expected_modified_ms)
        return native_error_tr(code::kConflict, "native.error.changedOnDisk");
    }
  }

  if (int err = replace_file_contents(save_target(path), content); err != 0)
    return io_error_tr(err, "native.error.save");

  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) return io_error_tr(errno, "native.error.verifySaved");
  WrittenFile out;
  out.path = path_to_display(path);
  out.size = static_cast<uint64_t>(after.st_size);
  out.modifiedMs = modified_ms(after);
  return out;
}

}  // namespace velmor::files
