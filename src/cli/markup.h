// Loading a file's markup for the drivers that work on it directly.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvel {

// "{path}: {message}", the path shown as typed with U+FFFD for bytes that
// are not UTF-8.
std::string file_error(std::string_view path, std::string_view message);

// The markup of a markup file or of an archive's "document.xml", checked
// to be UTF-8; on failure the message "{path}: {load error}".
std::expected<std::string, std::string> read_markup(const std::string& path);
// The same for a path that must name a regular file once links are
// followed; anything else, which could block or never end, is refused
// unread: "{path}: not a regular file".
std::expected<std::string, std::string> read_regular_markup(const std::string& path);

// Refuses, before any parse, a document whose tree would not fit in the
// memory the process can still take: "{path}: not enough memory for this
// document ({} MB needed, {} MB available)".
std::expected<void, std::string> check_document_memory(std::string_view path, std::string_view markup);

}  // namespace korvel
