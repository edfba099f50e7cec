// File times as Unix milliseconds, the unit every "...Ms" field uses.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmor {

// Whole milliseconds (the remainder dropped); none before 1970.
std::optional<uint64_t> unix_ms_from_timespec(const struct timespec& ts);

// The modification time of `path` (links followed); 0 when it cannot be read
// or lies before 1970.
uint64_t file_modified_ms(const std::filesystem::path& path);

}  // namespace velmor
