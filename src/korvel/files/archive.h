// Rebuilding a .dclx archive around new markup.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "korvel/files/load.h"

namespace korvel {

// The archive's other entries copied raw, in their order, then a new
// Deflate "document.xml" holding the markup. No archive comment is kept.
std::expected<std::string, LoadError> rewrite_archive(std::string_view archive,
                                                      std::string_view markup);

}  // namespace korvel
