// Reading the agents' own files (registry files, rollouts, transcripts) that
// other programs write: only regular files are opened for reading, never
// waited on (a FIFO or device put in their place is passed over), and every
// read is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmor {

// The whole file when it is a regular file (links followed) of at most `cap`
// bytes; none otherwise or on a read failure.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, size_t cap);

// The file's bytes from max(0, size - tail) to the end, at most `tail` bytes,
// when it is a regular file; none otherwise or on a failure.
std::optional<std::string> read_regular_tail(const std::filesystem::path& path, size_t tail);

// At most `cap` bytes from the start of a regular file.
std::optional<std::string> read_regular_head(const std::filesystem::path& path, size_t cap);

struct RegularFileStat {
  uint64_t modified_ms = 0;  // last write, Unix ms (0 before 1970)
  uint64_t size = 0;
};
// stat (links followed); none when missing or not a regular file.
std::optional<RegularFileStat> stat_regular_file(const std::filesystem::path& path);

}  // namespace velmor
