// Unpacks a tar.zst release into an empty folder. Only plain files and folders
// are taken: an entry with an absolute path, a ".." step, a link, a device or a
// pipe refuses the whole archive. Files are written 0644, or 0755 when any
// execute bit is set, and flushed to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmor::updater {

struct UnpackLimits {
  uint64_t max_total_bytes = 2ull << 30;
  uint64_t max_entries = 20000;
};

// The relative paths of the files written, in archive order.
Result<std::vector<std::string>> unpack_tar_zst(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                                const UnpackLimits& limits = {});

}  // namespace velmor::updater
