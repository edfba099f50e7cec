/*
 * Replaces an installed program, either one AppImage file or a folder of files from an archive, by
 * preparing the new files first and then renaming them over the old ones. The installers check
 * what they can before changing a target, and undo their links and renames when a later swap
 * fails. Old files get a second name by a hard link, so a target exists throughout, and these
 * names end up as the previous version that remove_previous_version deletes. The helpers at the
 * end work out which file the process runs from.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "updater/archive.h"
#include "common/atomic_file.h"
#include "common/unique_fd.h"

namespace velmor::updater {

namespace fs = std::filesystem;

namespace {

// Formats errno as it stands at the call, so callers take this text before any clean-up such as
// unlink or roll_back, which could overwrite the cause.
std::string sys_error(const fs::path& p) { return p.string() + ": " + std::strerror(errno); }

// A clear answer before anything is written.
Status check_writable(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return text_error("the install folder " + folder.string() + " does not exist");
  // Creating, linking and renaming change the folder and not the files in it, so write and search
  // permission on the folder is what counts.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return text_error("the install folder " + folder.string() + " is not writable: " + std::strerror(errno));
  return ok_status();
}

// A folder made for this install, removed with what is left in it.
class Staging {
 public:
  // The folder is made inside the install folder because rename fails across file systems. When it
  // cannot be made, path() stays empty, which the caller has to test.
  explicit Staging(const fs::path& parent) {
    std::string tmpl = (parent / ".velmor-update-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~Staging() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Two objects with the same path would both remove the folder, the first while the other still
  // uses it.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// lstat does not follow a symbolic link, so a link gives false even when it leads to a file. A
// missing path gives false too.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies `from` into a new file beside `target`, flushed, with `mode`. Gives its path.
Result<fs::path> write_beside(const fs::path& from, const fs::path& target, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Result<fs::path>::fail_text("the package could not be read: " + sys_error(from));
  // The copy shares the target's folder so that the later rename stays within one file system. For
  // app.AppImage the name is .app.AppImage.new- and six characters that mkostemp fills in.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (out.get() < 0)
    return Result<fs::path>::fail_text("the install folder " + target.parent_path().string() +
                                       " is not writable: " + std::strerror(errno));
  // Removes the half-written copy. The message is already built when this runs, so the unlink
  // cannot change the errno it reports.
  auto fail = [&](std::string why) {
    ::unlink(tmpl.c_str());
    return Result<fs::path>::fail_text(std::move(why));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("the package could not be read: " + sys_error(from));
    if (n == 0) break;
    // write may take fewer bytes than asked: with n = 65536 and a first write of 40000, the next
    // starts at offset 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("the new program could not be written: " + sys_error(tmpl));
      done += w;
    }
  }
  // mkostemp creates the file readable by its owner only, so the mode is set here, and fchmod is
  // not narrowed by the umask. The flush has to come before the caller's rename, or a crash could
  // leave the target's name on data that never reached the disk.
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
    return fail("the new program could not be written: " + sys_error(tmpl));
  return fs::path(tmpl);
}

}  // namespace

// The order matters: copy the package, give the old file its second name, then rename. Up to the
// rename `appimage` is still the old file, and a failure removes the names this call has made.
Status install_appimage(const fs::path& package, const fs::path& appimage) {
  if (!appimage.is_absolute() || !regular_file(appimage))
    return text_error("the AppImage " + appimage.string() + " is not a file that can be replaced");
  {
    // An AppImage is an ELF program; anything else cannot be the program.
    UniqueFd in(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    char magic[4] = {};
    if (in.get() < 0 || ::read(in.get(), magic, 4) != 4 ||
        std::memcmp(magic,
                    "\x7f"
                    "ELF",
                    4) != 0)
      return text_error("the package is not an AppImage");
  }
  if (auto st = check_writable(appimage.parent_path()); !st) return st;
  auto fresh = write_beside(package, appimage, 0755);
  if (!fresh) return Status::fail(fresh.error());
  // The old AppImage keeps a second name until the new one has started.
  const fs::path previous = previous_appimage_path(appimage);
  // Tells a previous version linked by this call from one that was there before; after a failed
  // rename only the former may be removed.
  bool kept_now = false;
  if (::access(previous.c_str(), F_OK) != 0) {
    if (::link(appimage.c_str(), previous.c_str()) != 0) {
      std::string why = sys_error(previous);
      ::unlink(fresh->c_str());
      return text_error("the AppImage could not be kept as the previous version: " + why);
    }
    kept_now = true;
  }
  if (::rename(fresh->c_str(), appimage.c_str()) != 0) {
    std::string why = sys_error(appimage);
    ::unlink(fresh->c_str());
    if (kept_now) ::unlink(previous.c_str());
    return text_error("the AppImage could not be replaced: " + why);
  }
  sync_folder(appimage.parent_path());
  return ok_status();
}

// After unpacking, three passes follow: check the targets, swap them one by one while recording
// each in `done`, then move the old files away. The last pass cannot fail the install.
Status install_archive(const fs::path& package, const fs::path& install_folder) {
  if (auto st = check_writable(install_folder); !st) return st;
  Staging staging(install_folder);
  if (staging.path().empty())
    return text_error("the install folder " + install_folder.string() + " is not writable: " + std::strerror(errno));
  auto files = unpack_tar_zst(package, staging.path());
  if (!files) return text_error("the package could not be unpacked: " + error_text(files.error()));
  // Tested on the unpacked files and not on the list of names, so a link or a folder of that name
  // is refused as well.
  for (const char* must : {kProgramName, kTunnelName})
    if (!regular_file(staging.path() / must)) return text_error(std::string("the package holds no ") + must);

  // The two programs go last, the tunnel just before the program, so the other
  // files they read are new by the time either is.
  std::vector<std::string> order;
  // Both program names are left out here and appended once below: velmor, a.txt, velmor-tunnel
  // becomes a.txt, velmor-tunnel, velmor.
  for (const auto& f : *files)
    if (f != kProgramName && f != kTunnelName) order.push_back(f);
  order.push_back(kTunnelName);
  order.push_back(kProgramName);

  // Nothing is touched until every target is known to be replaceable.
  for (const auto& rel : order) {
    // Only the first path component counts: .velmor-previous/x is refused, data/.velmor-previous/x
    // is not.
    if (*fs::path(rel).begin() == kPreviousFolder)
      return text_error("the package's file " + rel + " lies in the folder kept for the previous version");
    auto target = install_folder / rel;
    struct stat st {};
    // rename cannot put a file over a folder, so this is found now and not half-way through the
    // swaps.
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return text_error("the package's file " + rel + " would replace a folder");
    // Climbs towards the install folder: for a/b/c.txt it tests a/b, then a. A missing folder
    // passes, since create_directories makes it later. A symbolic link is refused even when it
    // leads to a folder, because lstat reports the link itself.
    for (auto parent = fs::path(rel).parent_path(); !parent.empty(); parent = parent.parent_path()) {
      struct stat pst {};
      if (::lstat((install_folder / parent).c_str(), &pst) == 0 && !S_ISDIR(pst.st_mode))
        return text_error("the package's folder " + parent.string() + " would replace a file");
    }
  }

  struct Replaced {
    fs::path target;
    fs::path backup;  // empty when there was no file before
  };
  std::vector<Replaced> done;
  // Undoes the recorded swaps, newest first: a file with a backup gets its old content back by a
  // rename, one that had no predecessor is deleted.
  auto roll_back = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->backup.empty())
        ::unlink(it->target.c_str());
      else
        ::rename(it->backup.c_str(), it->target.c_str());
    }
  };
  for (const auto& rel : order) {
    auto target = install_folder / rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      roll_back();
      return text_error("the folder " + target.parent_path().string() + " could not be made: " + ec.message());
    }
    Replaced r{target, {}};
    if (::access(target.c_str(), F_OK) == 0) {
      // A second name for the old file, so a failure later can put it back; the
      // target itself never goes missing (the rename below swaps it at once).
      std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".old-XXXXXX")).string();
      UniqueFd hold(::mkostemp(tmpl.data(), O_CLOEXEC));
      // mkostemp serves to find an unused name. Its empty file is removed again because link fails
      // when the new name exists.
      bool linked = hold.get() >= 0 && ::unlink(tmpl.c_str()) == 0 && ::link(target.c_str(), tmpl.c_str()) == 0;
      if (!linked) {
        std::string why = sys_error(target);
        roll_back();
        return text_error("the file " + rel + " could not be replaced: " + why);
      }
      r.backup = tmpl;
    }
    if (::rename((staging.path() / rel).c_str(), target.c_str()) != 0) {
      std::string why = sys_error(target);
      // This swap is not in `done` yet, so roll_back does not know its backup. The target is still
      // the old file, and only the extra name has to go.
      if (!r.backup.empty()) ::unlink(r.backup.c_str());
      roll_back();
      return text_error("the file " + rel + " could not be replaced: " + why);
    }
    done.push_back(std::move(r));
  }
  // The replaced files move to the previous-version folder, where they stay
  // until the new program has started. One already there is older and has run
  // since: it stays. A file that cannot be kept is let go; the install stands.
  const fs::path previous = install_folder / kPreviousFolder;
  for (const auto& r : done) {
    if (r.backup.empty()) continue;
    // The relative path is kept: lib/a.so goes to .velmor-previous/lib/a.so.
    const fs::path kept = previous / r.target.lexically_relative(install_folder);
    std::error_code ec;
    fs::create_directories(kept.parent_path(), ec);
    if (ec || ::access(kept.c_str(), F_OK) == 0 || ::rename(r.backup.c_str(), kept.c_str()) != 0)
      ::unlink(r.backup.c_str());
  }
  sync_folder(install_folder);
  return ok_status();
}

// For /opt/app.AppImage this gives /opt/.app.AppImage.previous, in the same folder because a hard
// link cannot cross file systems. Installing and removing both take the name from here.
fs::path previous_appimage_path(const fs::path& appimage) {
  return appimage.parent_path() / ("." + appimage.filename().string() + ".previous");
}

// For an archive install, `program` must lie directly in the install folder, since its parent is
// where the kept folder is looked for.
void remove_previous_version(const fs::path& program, bool appimage) {
  std::error_code ec;
  if (appimage)
    fs::remove(previous_appimage_path(program), ec);
  else
    fs::remove_all(program.parent_path() / kPreviousFolder, ec);
}

void remove_previous_version() {
  if (auto a = running_appimage(); a && regular_file(*a)) return remove_previous_version(*a, true);
  remove_previous_version(program_file_of(::getpid()), false);
}

// An unset, empty or relative value gives none. Whether the file exists is not tested here;
// callers that depend on it add regular_file.
std::optional<fs::path> running_appimage() {
  const char* a = std::getenv("APPIMAGE");
  if (!a || !*a) return std::nullopt;
  fs::path p(a);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

fs::path program_file_of(pid_t pid) {
  const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  fs::path exe = fs::read_symlink(link, ec);
  if (ec) return link;
  static const std::string deleted = " (deleted)";
  std::string s = exe.string();
  // The size must be greater and not equal, so that a path is left after the cut. From
  // "/opt/velmor (deleted)" the last 10 characters go, and /opt/velmor is returned if a regular
  // file is there now; otherwise the /proc link, which still leads to the running file.
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
    fs::path now = s.substr(0, s.size() - deleted.size());
    return regular_file(now) ? now : link;
  }
  return exe;
}

fs::path running_program_path() {
  if (auto a = running_appimage(); a && regular_file(*a)) return *a;
  return program_file_of(::getpid());
}

}  // namespace velmor::updater
