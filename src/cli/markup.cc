/*
 * Wraps the loader and the tree's memory check for the command drivers, turning each of their
 * errors into one string that starts with the file's path as file_error shows it.
 */
#include "cli/markup.h"

#include "korvel/files/load.h"
#include "korvel/session/session.h"
#include "korvel/text/text.h"

namespace korvel {

std::string file_error(std::string_view path, std::string_view message) {
  std::string out = lossy(path);
  out += ": ";
  out += message;
  return out;
}

std::expected<std::string, std::string> read_markup(const std::string& path) {
  auto loaded = LoadedDocument::load(path);
  // Only the markup is moved out; the loaded page images and assets are dropped here.
  if (!loaded) return std::unexpected(file_error(path, loaded.error().message()));
  return std::move(loaded->markup);
}

std::expected<std::string, std::string> read_regular_markup(const std::string& path) {
  auto loaded = LoadedDocument::load_regular(path);
  if (!loaded) return std::unexpected(file_error(path, loaded.error().message()));
  return std::move(loaded->markup);
}

std::expected<void, std::string> check_document_memory(std::string_view path, std::string_view markup) {
  auto fits = check_tree_memory(markup);
  if (!fits) return std::unexpected(file_error(path, fits.error().message()));
  return {};
}

}  // namespace korvel
