/*
 * Opens a session and builds the missing-page message, both through file_error, so every message
 * names the file first.
 */
#include "cli/open.h"

#include "cli/markup.h"

namespace korvel {

std::expected<Session, std::string> open_session(const std::string& path) {
  auto session = Session::open(path);
  if (!session) return std::unexpected(file_error(path, session.error().message()));
  return std::move(*session);
}

std::string no_page_message(const std::string& path, uint64_t number, uint64_t page_count) {
  return file_error(path, "no page " + std::to_string(number) + "; the document has " + std::to_string(page_count));
}

}  // namespace korvel
