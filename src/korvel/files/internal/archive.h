// Reading .dclx archives with the archive library: the parts of loading
// that see the library's types.
#pragma once

#include <zip.h>

#include <cstdint>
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

// The same for a regular file of `size` bytes open at `fd`, which the
// library reads where it needs to: the archive is never held whole.
std::expected<LoadedDocument, LoadError> read_archive_file(int fd, uint64_t size, uint64_t max_markup);

}  // namespace korvel
