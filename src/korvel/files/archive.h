// Reading and rebuilding .dclx archives held in memory.
#pragma once

#include <zip.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/files/load.h"

namespace korvel {

// Every entry name, in central-directory order; names not flagged as UTF-8
// are read as CP437, as the ZIP format has it.
std::vector<std::string> archive_entry_names(zip_t* archive);

// The archive part of LoadedDocument::from_bytes: the bytes begin with a
// local-file header.
std::expected<LoadedDocument, LoadError> read_archive(std::string_view bytes, uint64_t max_markup);

// The archive's other entries copied raw, in their order, then a new
// Deflate "document.xml" holding the markup. No archive comment is kept.
std::expected<std::string, LoadError> rewrite_archive(std::string_view archive,
                                                      std::string_view markup);

}  // namespace korvel
