/*
 * Runs an update in separate steps: check looks for a newer release, download fetches and verifies
 * its package, and install verifies it again and puts it in place. The Release from check carries
 * the address, signature and kind that the later steps use, and the path from download is what
 * install takes. Between the calls this code keeps nothing but the package file on disk.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "updater/install.h"
#include "updater/minisign.h"

namespace velmor::updater {

namespace fs = std::filesystem;

namespace {

// Parses key and signature anew on each call, so nothing from an earlier step is relied on. The
// package size limit also bounds what verify_file reads into memory for a legacy signature.
Status verify_package(const Settings& settings, const Release& release, const fs::path& package) {
  auto key = parse_public_key(settings.public_key);
  if (!key) return Status::fail(key.error());
  auto sig = parse_signature(release.signature);
  if (!sig) return Status::fail(sig.error());
  return verify_file(package, *sig, *key, settings.max_package_bytes);
}

}  // namespace

Result<std::optional<Release>> check(const Settings& settings, const std::atomic<bool>* cancel) {
  using R = Result<std::optional<Release>>;
  auto current = parse_version(settings.current_version);
  if (!current)
    return R::fail_text("this program's version " + settings.current_version + " is not a semantic version");
  if (settings.endpoints.empty()) return R::fail_text("this build has no update endpoints");
  // A build that cannot verify a package offers none.
  if (auto key = parse_public_key(settings.public_key); !key) return R::fail(key.error());
  std::string reasons;
  for (const auto& endpoint : settings.endpoints) {
    // Tested before each endpoint, so that a fetch ended by cancelling does not lead on to the
    // next address.
    if (cancel && cancel->load()) return R::fail_text("the update check was cancelled");
    auto body = fetch_text(endpoint, settings.check_timeout, settings.max_manifest_bytes, cancel);
    auto found = body ? read_manifest(*body, *current) : R::fail(body.error());
    // The first endpoint with a usable manifest decides, even when it offers nothing newer. Later
    // ones are asked only after a failure, and the reasons are collected for the final error.
    if (found) return found;
    reasons += (reasons.empty() ? "" : "; ") + endpoint + ": " + error_text(found.error());
  }
  return R::fail_text("no release manifest could be read (" + reasons + ")");
}

Result<fs::path> download(const Settings& settings, const Release& release, const DownloadEvents& events,
                          const std::atomic<bool>* cancel) {
  using R = Result<fs::path>;
  // A build without a usable key downloads nothing.
  if (auto key = parse_public_key(settings.public_key); !key) return R::fail(key.error());
  // Parsed here only to fail before anything is fetched; verify_package parses it again for the
  // real check.
  if (auto sig = parse_signature(release.signature); !sig) return R::fail(sig.error());
  if (auto err = ensure_private_dir(settings.download_folder); !err.empty())
    return R::fail_text("the download folder " + settings.download_folder.string() + " could not be made: " + err);
  std::string tmpl = (settings.download_folder / "package-XXXXXX").string();
  // Creating the file reserves a unique name. The descriptor is not needed further, because
  // download_file is given the path.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return R::fail_text("the download folder is not writable: " + std::string(std::strerror(errno)));
  ::close(fd);
  fs::path file = tmpl;
  auto fail = [&](const ErrorValue& e) {
    ::unlink(file.c_str());
    return R::fail(e);
  };
  if (auto st = download_file(release.url, file, settings.max_package_bytes, settings.download_timeout, events, cancel);
      !st)
    return fail(st.error());
  // On success the file stays and the caller has its path; a failed download or check removes it.
  if (auto st = verify_package(settings, release, file); !st) return fail(st.error());
  return file;
}

namespace {

Status install_checked(const Settings& settings, const Release& release, const fs::path& package) {
  // The file waited in the data folder: check it again right before it is used.
  if (auto st = verify_package(settings, release, package); !st) return st;
  if (release.kind == PackageKind::AppImage) {
    // An AppImage named in the settings wins over the one in the environment.
    auto target = settings.appimage ? settings.appimage : running_appimage();
    if (!target) return text_error("the release is an AppImage, but this program was not started from one");
    return install_appimage(package, *target);
  }
  // Without this, the folder that holds the AppImage would be taken as the install folder and the
  // archive's files put among whatever lies there. A folder named in the settings skips the test.
  if (!settings.install_folder && running_appimage())
    return text_error("the release is an archive, but this program runs from an AppImage");
  fs::path folder = settings.install_folder ? *settings.install_folder : running_program_path().parent_path();
  return install_archive(package, folder);
}

}  // namespace

Status install(const Settings& settings, const Release& release, const fs::path& package) {
  Status st = install_checked(settings, release, package);
  // A refused package is of no further use: it goes at once, not at the next
  // download. Only a download of ours, never a file elsewhere.
  std::error_code ec;
  // equivalent compares the folders themselves and not their spelling, so a path through a link
  // matches too. If it fails it gives false and the file stays. After a successful install the
  // package is left in place.
  if (!st && fs::equivalent(package.parent_path(), settings.download_folder, ec)) fs::remove(package, ec);
  return st;
}

}  // namespace velmor::updater
