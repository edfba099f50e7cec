// Puts a verified package in place of the installed program. Every new file is
// written whole beside its target and flushed before it is renamed over it, so a
// reader sees the old program or the new one, never a part. The running program
// keeps its own copy open until it ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "common/result.h"

namespace velmor::updater {

inline constexpr const char* kProgramName = "velmor";
inline constexpr const char* kTunnelName = "velmor-tunnel";

// The files an install replaced stay on disk until the new program has started,
// so a version that does not start can be put back by hand: an archive's in
// this folder of the install folder, under their own relative paths; an
// AppImage beside itself as previous_appimage_path(). A second install before
// the new program has started keeps what is there: the last program that ran.
inline constexpr const char* kPreviousFolder = ".velmor-previous";
std::filesystem::path previous_appimage_path(const std::filesystem::path& appimage);

// An AppImage release: the file at `appimage` (the value of $APPIMAGE) becomes
// the package, mode 0755.
Status install_appimage(const std::filesystem::path& package, const std::filesystem::path& appimage);

// A tar.zst release of the install folder: unpacked beside it first; it must hold
// "velmor" and "velmor-tunnel", which are replaced together with the rest. A
// failure part-way puts back every file already replaced.
Status install_archive(const std::filesystem::path& package, const std::filesystem::path& install_folder);

// Once the program has started, the previous version its install kept is no
// longer needed: removes it beside `program` (the AppImage when `appimage`,
// else the executable in its install folder). Failures are ignored.
void remove_previous_version(const std::filesystem::path& program, bool appimage);
// The same for this process's own program.
void remove_previous_version();

// The running program's own file: $APPIMAGE when set, else program_file_of(this process).
std::filesystem::path running_program_path();

// The file a process was started from, by its path: after an update replaced it,
// the new file at that path (the kernel then names the old one "<path> (deleted)").
// "/proc/<pid>/exe" itself when the path cannot be read.
std::filesystem::path program_file_of(pid_t pid);

// The AppImage this program runs from ($APPIMAGE), when it is one.
std::optional<std::filesystem::path> running_appimage();

}  // namespace velmor::updater
