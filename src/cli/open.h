// Opening a document as a session for a driver, with the file's path in
// front of every error in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "korvel/session/session.h"

namespace korvel {

// The session, or "{path}: {error}" with the path as typed (U+FFFD for
// bytes that are not UTF-8).
std::expected<Session, std::string> open_session(const std::string& path);

// "{path}: no page {number}; the document has {count}".
std::string no_page_message(const std::string& path, uint64_t number, uint64_t page_count);

}  // namespace korvel
