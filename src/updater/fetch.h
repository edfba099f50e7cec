// Web requests of the updater, through the curl program: the manifest into
// memory, the package streamed into a file with progress and a size limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace velmor::updater {

// The whole body of an answer of status 2xx, at most `max_bytes`. The address
// must pass address_refusal(); redirects may only lead to HTTPS.
Result<std::string> fetch_text(const std::string& url, std::chrono::milliseconds timeout, uint64_t max_bytes,
                               const std::atomic<bool>* cancel = nullptr);

struct DownloadEvents {
  // Once, before any progress: the announced length, when the server gave one.
  std::function<void(std::optional<uint64_t> content_length)> started;
  // The bytes that arrived since the last call.
  std::function<void(uint64_t chunk_length)> progress;
  // Once, when the whole body has arrived (before it is verified).
  std::function<void()> finished;
};

// Streams the body into `dest` (created or truncated). More than `max_bytes`
// stops the transfer with an error, as does `cancel`. Events come from one
// thread, one at a time. On failure `dest` may hold a partial body: the caller
// deletes it.
Status download_file(const std::string& url, const std::filesystem::path& dest, uint64_t max_bytes,
                     std::chrono::milliseconds timeout, const DownloadEvents& events,
                     const std::atomic<bool>* cancel = nullptr);

}  // namespace velmor::updater
