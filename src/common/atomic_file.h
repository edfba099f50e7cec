// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace velmor {

// Writes `data` to a temporary file in the same folder, fsyncs it and renames it
// over `path`. `mode` applies to the new file. Returns an empty string on success,
// otherwise the system's error text; on failure `path` is untouched. The
// temporary file (".<name>.tmp-XXXXXX") stays locked (flock) while it is
// written, so a sweep can tell a live write from one a killed run left.
std::string write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Whether `name` is one of write_file_atomic's temporary names.
bool is_atomic_temp_name(std::string_view name);

// Removes from `dir` (not below it) the temporary files of write_file_atomic
// that no live write holds: regular files of this user with such a name.
// Returns how many went.
size_t remove_leftover_temp_files(const std::filesystem::path& dir);

// Creates `dir` and its missing parents; folders it creates get `mode`.
// Returns an empty string on success, otherwise the error text.
// Makes a rename or creation in `dir` durable (fsync of the folder); best effort.
void sync_folder(const std::filesystem::path& dir);

std::string ensure_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// Reads a whole regular file, at most `limit` bytes (plus one to detect overflow).
// Returns false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& out, size_t limit = static_cast<size_t>(-1));

}  // namespace velmor
