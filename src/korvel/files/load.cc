#include "korvel/files/load.h"

#include <array>

#include "korvel/files/archive.h"
#include "korvel/files/io.h"
#include "korvel/text/text.h"

namespace korvel {

std::string LoadError::message() const {
  switch (kind) {
    case Kind::Io:
      return payload;
    case Kind::Archive:
      return "archive: " + payload;
    case Kind::MissingDocument:
      return "archive has no document.xml";
    case Kind::NotUtf8:
      return "markup is not UTF-8";
    case Kind::TooLarge:
      return "markup is larger than " + payload + " bytes";
  }
  return {};
}

std::optional<PageImage> PageImage::from_name(std::string_view name) {
  constexpr std::string_view prefix = "pages/";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view stem = rest.substr(0, dot);
  std::string_view extension = rest.substr(dot + 1);
  // The longest accepted extension has four letters.
  if (extension.empty() || extension.size() > 4) return std::nullopt;
  std::string lower(extension);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower != "png" && lower != "jpg" && lower != "jpeg" && lower != "webp") return std::nullopt;
  auto page = read_u32(stem);
  if (!page || *page == 0) return std::nullopt;
  return PageImage{std::string(name), *page};
}

std::vector<PageImage> collect_page_images(const std::vector<std::string>& names) {
  std::vector<PageImage> images;
  for (const std::string& name : names)
    if (auto image = PageImage::from_name(name)) images.push_back(std::move(*image));
  return images;
}

std::vector<std::string> asset_names(const std::vector<std::string>& names) {
  std::vector<std::string> assets;
  for (const std::string& name : names)
    if (name.starts_with("assets/") && !name.ends_with('/')) assets.push_back(name);
  return assets;
}

namespace {

bool has_archive_signature(std::string_view bytes) { return bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

std::expected<LoadedDocument, LoadError> markup_document(std::string&& bytes, uint64_t max_markup) {
  if (bytes.size() > max_markup)
    return std::unexpected(LoadError{LoadError::Kind::TooLarge, std::to_string(max_markup)});
  if (!is_utf8(bytes)) return std::unexpected(LoadError{LoadError::Kind::NotUtf8, {}});
  LoadedDocument doc;
  doc.markup = std::move(bytes);
  return doc;
}

}  // namespace

std::expected<LoadedDocument, LoadError> LoadedDocument::from_bytes(std::string_view bytes,
                                                                    uint64_t max_markup) {
  if (has_archive_signature(bytes)) return read_archive(bytes, max_markup);
  if (bytes.size() > max_markup)
    return std::unexpected(LoadError{LoadError::Kind::TooLarge, std::to_string(max_markup)});
  return markup_document(std::string(bytes), max_markup);
}

std::expected<LoadedDocument, LoadError> LoadedDocument::load(const std::filesystem::path& path) {
  // Markup past the limit is refused anyway, so reading stops there: an
  // endless device such as /dev/zero ends in an error, not in exhausted
  // memory. Only an archive, which may rightly be larger, is read whole.
  auto bytes = read_file(path, max_markup_size);
  if (!bytes) return std::unexpected(LoadError{LoadError::Kind::Io, std::move(bytes.error().text)});
  if (has_archive_signature(*bytes)) {
    if (bytes->size() > max_markup_size) bytes = read_file(path);
    if (!bytes) return std::unexpected(LoadError{LoadError::Kind::Io, std::move(bytes.error().text)});
    return read_archive(*bytes, max_markup_size);
  }
  // The file's bytes become the markup without a copy.
  return markup_document(std::move(*bytes), max_markup_size);
}

}  // namespace korvel
