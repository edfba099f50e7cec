// The framework's image operations ("plugin:image|..." and closing an image
// resource). Files are opened without waiting (a FIFO or a device is refused,
// never waited on), sizes are bounded, and the work runs off the main thread:
// these functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <nlohmann/json.hpp>

#include "app/invocation.h"

namespace velmor::host {

// An image file larger than this is refused before it is read.
inline constexpr size_t kMaxImageFileBytes = size_t{32} << 20;
// A decoded image of more pixels than this (4096 x 4096) is refused.
inline constexpr uint64_t kMaxImagePixels = uint64_t{4096} * 4096;

// new, from_bytes, from_path, size and rgba.
app::Answer image_operation(const std::string& op, const nlohmann::json& args);
// A new reference to the image resource `rid` (g_object_unref it), or null.
GdkPixbuf* image_resource(uint32_t rid);
// Forgets the image resource `rid`; false when there is no such image.
bool close_image_resource(uint32_t rid);

}  // namespace velmor::host
