// Installing verified packages: tar.zst archives of the install folder and
// AppImages, and what is refused before anything is replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "platform/process/run_child.h"
#include "platform/process/spawn.h"
#include "update_support.h"
#include "updater/archive.h"
#include "updater/install.h"
#include "updater/updater.h"

using namespace velmor;
using namespace velmor::updater;
using namespace velmor::updater::testing;
namespace fs = std::filesystem;

namespace {

// lstat reports on a symbolic link itself, not its target. The mask keeps the set-id and sticky
// bits along with the permissions, so a leftover 04755 would not pass for 0755. A missing path
// gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Success gives an empty string, so searching it for an expected reason finds nothing and the test
// fails as it should.
std::string why(const Status& st) { return st ? "" : error_text(st.error()); }

// Gives each test a small old installation. The package lies beside the install folder, not in it,
// so it does not show up in snapshots.
struct Install : ::testing::Test {
  TempDir dir;
  fs::path folder = dir.path() / "install";
  fs::path package = dir.path() / "package.tar.zst";
  void SetUp() override {
    fs::create_directories(folder / "mobile");
    write_all(folder / "velmor", "#!/bin/sh\necho old\n");
    write_all(folder / "velmor-tunnel", "old tunnel");
    write_all(folder / "mobile" / "index.html", "old page");
    // Named by none of the archives here, so it shows whether an install leaves unrelated files
    // alone.
    write_all(folder / "keep.txt", "kept");
    // Set explicitly so that the later check of the kept copy's mode does not depend on the umask.
    fs::permissions(folder / "velmor", fs::perms(0755));
  }
  // The folder's files and contents, hidden leftovers included.
  std::map<std::string, std::string> snapshot() {
    // Keyed by path relative to the folder, so two snapshots compare equal whatever order the
    // directory is read in. Directories appear as "<dir>", so even an empty leftover folder makes
    // a difference.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
      out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? read_all(e.path()) : "<dir>";
    return out;
  }
};

// Follows one folder through a first install, a second install before any start, and the cleanup
// after a start. The steps build on each other, so their order matters.
TEST_F(Install, AnArchiveReplacesBothProgramsAndItsFiles) {
  // Mixes a root entry, "./" prefixes, directory entries and unusual modes (04755, 0700, 0600),
  // which the checks below expect to come out normalised.
  TarWriter t;
  t.add("./", "", '5', 0755)
      .add("./velmor", "#!/bin/sh\necho new\n", '0', 04755)
      .add("./velmor-tunnel", "new tunnel", '0', 0700)
      .add("./mobile/", "", '5', 0755)
      .add("./mobile/index.html", "new page")
      .add("./mobile/app.js", "new script", '0', 0600);
  write_all(package, t.tar_zst());
  // The message after << is evaluated only when the assertion fails, so the install is not run
  // twice on success; on failure it runs again to obtain the error text.
  ASSERT_TRUE(install_archive(package, folder)) << why(install_archive(package, folder));
  // The replaced files stay in the previous-version folder until the new program starts.
  const std::map<std::string, std::string> installed = {
      {"velmor", "#!/bin/sh\necho new\n"}, {"velmor-tunnel", "new tunnel"}, {"mobile", "<dir>"},
      {"mobile/index.html", "new page"},   {"mobile/app.js", "new script"}, {"keep.txt", "kept"}};
  // The previous folder holds just what was replaced: mobile/app.js had no older version and
  // keep.txt was not touched, so neither is expected there.
  auto with_previous = installed;
  with_previous.insert({{".velmor-previous", "<dir>"},
                        {".velmor-previous/velmor", "#!/bin/sh\necho old\n"},
                        {".velmor-previous/velmor-tunnel", "old tunnel"},
                        {".velmor-previous/mobile", "<dir>"},
                        {".velmor-previous/mobile/index.html", "old page"}});
  EXPECT_EQ(snapshot(), with_previous);
  EXPECT_EQ(mode_of(folder / ".velmor-previous/velmor"), 0755u);
  // Execute bits give 0755, never set-id bits; other files 0644.
  EXPECT_EQ(mode_of(folder / "velmor"), 0755u);
  // Packed as 0700 and installed as 0755, so the mode is chosen from the execute bit and not
  // copied; app.js goes from 0600 to 0644 the same way.
  EXPECT_EQ(mode_of(folder / "velmor-tunnel"), 0755u);
  EXPECT_EQ(mode_of(folder / "mobile" / "app.js"), 0644u);
  // The new program is the one that runs.
  process::RunRequest req;
  // Runs the installed script itself, which proves that its content and execute bit work together.
  req.program = (folder / "velmor").string();
  auto ran = process::run_child(req);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "new\n");

  // A second install before the new program has started keeps the program that last ran.
  TarWriter again;
  // Three versions are now in play: "old" ran last, "new" was installed but not started, "newer"
  // replaces it. The kept copy must remain "old", since "new" has not been shown to start.
  again.add("velmor", "newer", '0', 0755).add("velmor-tunnel", "newer tunnel").add("extra.txt", "added");
  write_all(package, again.tar_zst());
  ASSERT_TRUE(install_archive(package, folder)) << why(install_archive(package, folder));
  EXPECT_EQ(read_all(folder / "velmor"), "newer");
  EXPECT_EQ(read_all(folder / ".velmor-previous/velmor"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(read_all(folder / ".velmor-previous/velmor-tunnel"), "old tunnel");
  // extra.txt had no earlier version, so there is nothing to keep for it.
  EXPECT_FALSE(fs::exists(folder / ".velmor-previous/extra.txt"));

  // Started from the folder, the new program lets the previous version go.
  remove_previous_version(folder / "velmor", false);
  auto after_start = snapshot();
  EXPECT_EQ(after_start.count(".velmor-previous"), 0u);
  EXPECT_EQ(after_start.at("velmor"), "newer");
  // The second archive did not contain app.js, so the copy from the first install has to survive
  // both that install and the cleanup.
  EXPECT_EQ(after_start.at("mobile/app.js"), "new script");
}

// Uses the system's tar instead of TarWriter, so the reader is also tested against headers the
// test code did not produce itself. Needs a tar that supports --zstd.
TEST_F(Install, AnArchiveMadeByTarInstalls) {
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "mobile");
  write_all(tree / "velmor", "new program");
  write_all(tree / "velmor-tunnel", "new tunnel");
  write_all(tree / "mobile" / std::string(120, 'n'), "a long name");  // beyond ustar's 100 characters
  process::RunRequest req;
  req.program = "tar";
  // With -C and "." the entries are named relative to the tree, as in "./velmor", and not by
  // absolute paths, which an install refuses.
  req.args = {"--zstd", "-cf", package.string(), "-C", tree.string(), "."};
  auto made = process::run_child(req);
  ASSERT_TRUE(made && made->exited_ok()) << (made ? made->err : "");
  ASSERT_TRUE(install_archive(package, folder)) << why(install_archive(package, folder));
  EXPECT_EQ(read_all(folder / "velmor"), "new program");
  EXPECT_EQ(read_all(folder / "velmor-tunnel"), "new tunnel");
  EXPECT_EQ(read_all(folder / "mobile" / std::string(120, 'n')), "a long name");
}

TEST_F(Install, AHostileOrIncompleteArchiveChangesNothing) {
  // A complete package that would install as it stands, so the entry added to it is the sole
  // reason for a refusal. Every call returns a fresh writer, which keeps the cases apart.
  auto base = [] {
    TarWriter t;
    t.add("velmor", "new program", '0', 0755).add("velmor-tunnel", "new tunnel", '0', 0755);
    return t;
  };
  // Pairs of package bytes and a phrase the error must contain. "mobile/../../evil" enters mobile,
  // returns to the install folder and then climbs one level above it, so looking just at the start
  // of a name would miss it.
  const std::pair<std::string, std::string> damaged[] = {
      {base().add("/etc/velmor-evil", "x").tar_zst(), "absolute path"},
      {base().add("../evil", "x").tar_zst(), "steps out"},
      {base().add("mobile/../../evil", "x").tar_zst(), "steps out"},
      {base().add("link", "", '2', 0777, "/etc/passwd").tar_zst(), "symbolic link"},
      {base().add("hard", "", '1', 0644, "velmor").tar_zst(), "hard link"},
      {base().add("dev", "", '3').tar_zst(), "a device"},
      {base().add("fifo", "", '6').tar_zst(), "a pipe"},
      {base().add("velmor", "again").tar_zst(), "appears twice"},
      {base().add(".velmor-previous/velmor", "x").tar_zst(), "kept for the previous version"},
      {TarWriter().add("velmor", "only the program", '0', 0755).tar_zst(), "holds no velmor-tunnel"},
      {base().tar_zst().substr(0, 100), "cut short"},
      {"not zstd at all", "not valid zstd"},
      {[] {
         // Damages the tar data before compressing it. The zstd stream stays valid, so the refusal
         // has to come from the tar header check and not from decompression.
         std::string t = TarWriter().add("velmor", "x").tar();
         t[10] ^= 1;  // the header's checksum no longer matches
         // The buffer starts at the largest size compression can need and is then cut to the size
         // actually written, so no padding follows the stream.
         std::string z(ZSTD_compressBound(t.size()), '\0');
         z.resize(ZSTD_compress(z.data(), z.size(), t.data(), t.size(), 1));
         return z;
       }(),
       "damaged header"},
  };
  // Taken once for the whole loop: since no case may change the folder, one picture serves all of
  // them.
  const auto before = snapshot();
  for (const auto& [bytes, reason] : damaged) {
    write_all(package, bytes);
    auto st = install_archive(package, folder);
    ASSERT_FALSE(st) << reason;
    // Checks the reason as well as the refusal, so a case cannot pass because the package was
    // turned down for something else.
    EXPECT_NE(why(st).find(reason), std::string::npos) << why(st);
    EXPECT_EQ(snapshot(), before) << reason;  // no staging folder left either
  }
  // Snapshots cover just the install folder, so the places the escaping names point to are checked
  // separately: folder/../evil is this path.
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  EXPECT_FALSE(fs::exists("/etc/velmor-evil"));
}

// The package itself is fine in the first two cases; what changes is the target. The third puts a
// file where the target has a directory.
TEST_F(Install, AFolderThatCannotTakeThePackageIsAClearError) {
  write_all(package, TarWriter().add("velmor", "n", '0', 0755).add("velmor-tunnel", "t").tar_zst());
  auto st = install_archive(package, dir.path() / "nowhere");
  EXPECT_NE(why(st).find("the install folder " + (dir.path() / "nowhere").string() + " does not exist"),
            std::string::npos)
      << why(st);
  // Read-only for everyone but root; /proc refuses even root.
  st = install_archive(package, "/proc/self");
  EXPECT_NE(why(st).find("is not writable"), std::string::npos) << why(st);
  // A package file where the folder has a folder.
  fs::create_directories(folder / "velmor-tunnel-dir");
  write_all(package,
            TarWriter().add("velmor", "n", '0', 0755).add("velmor-tunnel", "t").add("mobile", "file now").tar_zst());
  // Taken after the extra directory was made, so it shows the state right before the install.
  const auto before = snapshot();
  st = install_archive(package, folder);
  EXPECT_NE(why(st).find("would replace a folder"), std::string::npos) << why(st);
  // velmor and velmor-tunnel could have been replaced, yet they must be unchanged too: the
  // conflict over mobile has to be found before anything is moved.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Install, AnAppImageIsReplacedWholeWithMode0755) {
  fs::path appimage = dir.path() / "Velmor.AppImage";
  // The literal is split because a \x escape takes as many hex digits as follow, and the E of
  // "ELF" is one; joined, it would no longer be the byte 0x7f followed by "ELF".
  write_all(appimage,
            "\x7f"
            "ELF old");
  // Starts from 0700, so the 0755 expected later must have been set by the install and not carried
  // over from the old file.
  fs::permissions(appimage, fs::perms(0700));
  write_all(package,
            "\x7f"
            "ELF new image");
  ASSERT_TRUE(install_appimage(package, appimage));
  EXPECT_EQ(read_all(appimage),
            "\x7f"
            "ELF new image");
  EXPECT_EQ(mode_of(appimage), 0755u);
  // The old AppImage stays beside it until the new one starts; nothing else is left.
  const fs::path previous = dir.path() / ".Velmor.AppImage.previous";
  // A leading dot and a ".previous" suffix around the file name, in the same directory as the
  // AppImage.
  EXPECT_EQ(previous_appimage_path(appimage), previous);
  EXPECT_EQ(read_all(previous),
            "\x7f"
            "ELF old");
  // Counts the directory's entries, so a temporary file left behind would make it five.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            4);  // install/, package, AppImage, previous
  // A second install before a start keeps the one that ran.
  write_all(package,
            "\x7f"
            "ELF newer image");
  ASSERT_TRUE(install_appimage(package, appimage));
  EXPECT_EQ(read_all(previous),
            "\x7f"
            "ELF old");
  // The flag says that the path is an AppImage; the archive test passes false with a program
  // inside an install folder.
  remove_previous_version(appimage, true);
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(read_all(appimage),
            "\x7f"
            "ELF newer image");

  // A script does not begin with the ELF bytes the earlier packages had, so it is refused and the
  // current AppImage must stay as it is.
  write_all(package, "#!/bin/sh\necho not a program image\n");
  auto st = install_appimage(package, appimage);
  EXPECT_NE(why(st).find("not an AppImage"), std::string::npos);
  EXPECT_EQ(read_all(appimage),
            "\x7f"
            "ELF newer image");
  EXPECT_FALSE(fs::exists(previous));  // a refused package keeps nothing
  // The package is still the refused script, but the error is about the target, which shows that
  // the target path is checked before the package's content.
  EXPECT_NE(why(install_appimage(package, "relative.AppImage")).find("not a file that can be replaced"),
            std::string::npos);
}

// Goes through install(), which takes settings and a release, instead of calling the archive or
// AppImage function directly.
TEST_F(Install, TheInstallChecksTheSignatureAgainAndPicksTheTarget) {
  SigningKey key = SigningKey::make();
  const std::string bytes = TarWriter().add("velmor", "signed program", '0', 0755).add("velmor-tunnel", "t").tar_zst();
  write_all(package, bytes);
  Settings s;
  s.public_key = key.setting();
  s.install_folder = folder;
  Release r;
  r.kind = PackageKind::Archive;
  // Signs the exact package bytes, so any later change to the file makes this signature fail.
  r.signature = key.sign(bytes);

  // Changed after it was downloaded and verified.
  write_all(package, bytes + std::string(1, '\0'));
  const auto before = snapshot();
  EXPECT_NE(why(install(s, r, package)).find("does not verify"), std::string::npos);
  EXPECT_EQ(snapshot(), before);

  // Puts the signed bytes back. The same release now installs, so the refusal above came from the
  // extra byte and not from the key or settings.
  write_all(package, bytes);
  ASSERT_TRUE(install(s, r, package)) << why(install(s, r, package));
  EXPECT_EQ(read_all(folder / "velmor"), "signed program");

  // An AppImage release needs a program started from an AppImage.
  ::unsetenv("APPIMAGE");
  // The bytes and signature are still valid, so the refusal comes from the target: with APPIMAGE
  // unset, there is no AppImage to replace.
  r.kind = PackageKind::AppImage;
  EXPECT_NE(why(install(s, r, package)).find("not started from one"), std::string::npos);
}

// A downloaded package that the install refuses goes at once; a file the
// install was pointed at elsewhere is never removed.
TEST_F(Install, ARefusedDownloadIsRemoved) {
  SigningKey key = SigningKey::make();
  const std::string bytes = TarWriter().add("velmor", "signed program", '0', 0755).add("velmor-tunnel", "t").tar_zst();
  Settings s;
  s.public_key = key.setting();
  s.install_folder = folder;
  // The fixture's package path lies outside this folder, which gives the test one file that may be
  // removed and one that must stay.
  s.download_folder = dir.path() / "updates";
  fs::create_directories(s.download_folder);
  Release r;
  r.kind = PackageKind::Archive;
  r.signature = key.sign(bytes);
  const fs::path downloaded = s.download_folder / "package-AbC123";
  struct Case {
    // The phrase expected in the error. It shares its name with the why() function, which stays
    // reachable in the loop because this one is used as c.why.
    const char* why;
    std::string content;
    PackageKind kind;
  };
  ::unsetenv("APPIMAGE");
  // One case fails on the signature and the other on the target, so removal is checked for a
  // refusal at either stage.
  const std::vector<Case> cases = {
      {"does not verify", bytes + std::string(1, '\0'), PackageKind::Archive},
      {"not started from one", bytes, PackageKind::AppImage},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because the refusal in the round before has removed it.
    write_all(downloaded, c.content);
    r.kind = c.kind;
    EXPECT_NE(why(install(s, r, downloaded)).find(c.why), std::string::npos);
    EXPECT_FALSE(fs::exists(downloaded)) << c.why;
    // The same content from outside the download folder has to give the same error, but this time
    // the file must still be there.
    write_all(package, c.content);
    EXPECT_NE(why(install(s, r, package)).find(c.why), std::string::npos);
    EXPECT_TRUE(fs::exists(package)) << "not a download of ours: " << c.why;
  }
}

// Covers three states of a running program's file: in place, replaced by another file, and gone.
TEST(RunningProgram, AfterAnUpdateIsTheNewFileAtTheSamePath) {
  TempDir dir;
  const fs::path program = dir.path() / "velmor";
  // A copy of a real program gives the child an executable of its own, which the test can replace
  // and delete while it runs.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms(0755));
  process::Launch launch;
  launch.program = program.string();
  // Long enough to outlast the checks, but the child ends by itself after a minute if a failed
  // assertion skips the kill at the end.
  launch.args = {"60"};
  launch.new_session = true;
  launch.die_with_parent = true;
  auto pid = process::spawn(launch);
  ASSERT_TRUE(pid) << error_text(pid.error());
  // Wait for the exec to show in /proc.
  for (int i = 0; i < 500 && program_file_of(*pid) != program; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Until the exec, /proc still names the test's own binary for the child. The loop above waits up
  // to 500 times 10 ms, about five seconds, and this reports the case where the path never
  // appeared.
  EXPECT_EQ(program_file_of(*pid), program);
  // Replaced as an install does it: the running process keeps the old file.
  write_all(dir.path() / "new",
            "\x7f"
            "ELF new");
  // A rename puts a new file at the path and leaves the old one to the process. Writing into the
  // running executable would fail on Linux with "text file busy".
  fs::rename(dir.path() / "new", program);
  // The kernel appends " (deleted)" to the link once the original file has lost its name, even
  // though another file now has that path. The next check expects the suffix to be gone.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe").string(), program.string() + " (deleted)");
  EXPECT_EQ(program_file_of(*pid), program);
  // Nothing at the path any more: the process's own image is what is left.
  fs::remove(program);
  // The /proc link still opens the old image while the process lives, so it remains usable when
  // the path no longer is.
  EXPECT_EQ(program_file_of(*pid), "/proc/" + std::to_string(*pid) + "/exe");
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
}

TEST(RunningProgram, IsTheAppImageOrTheExecutablesPath) {
  TempDir dir;
  ::unsetenv("APPIMAGE");
  // Without APPIMAGE the answer is the executable the kernel reports for this process.
  EXPECT_EQ(running_program_path(), fs::read_symlink("/proc/self/exe"));
  write_all(dir.path() / "Velmor.AppImage", "x");
  ::setenv("APPIMAGE", (dir.path() / "Velmor.AppImage").c_str(), 1);
  // The file holds just "x", so the variable's path is accepted without looking for a program
  // image in it.
  EXPECT_EQ(running_program_path(), dir.path() / "Velmor.AppImage");
  ::unsetenv("APPIMAGE");
}

}  // namespace
