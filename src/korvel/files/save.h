// Putting bytes at a path so that an existing file is never left half
// written.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "korvel/files/io.h"

namespace korvel {

// A regular file (or a link to one) is replaced by a temporary file beside
// it, written whole, given the target's permission mode and renamed over
// it; on failure the target keeps its content and no temporary file stays.
// A path that names nothing yet, or a device, FIFO or socket, is written
// directly.
std::expected<void, IoError> save_atomically(const std::filesystem::path& target,
                                             std::string_view bytes);

}  // namespace korvel
