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

std::expected<LoadedDocument, LoadError> LoadedDocument::from_bytes(std::string_view bytes,
                                                                    uint64_t max_markup) {
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4))) return read_archive(bytes, max_markup);
  if (bytes.size() > max_markup)
    return std::unexpected(LoadError{LoadError::Kind::TooLarge, std::to_string(max_markup)});
  if (!is_utf8(bytes)) return std::unexpected(LoadError{LoadError::Kind::NotUtf8, {}});
  LoadedDocument doc;
  doc.markup.assign(bytes);
  return doc;
}

std::expected<LoadedDocument, LoadError> LoadedDocument::load(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(LoadError{LoadError::Kind::Io, std::move(bytes.error().text)});
  return from_bytes(*bytes);
}

}  // namespace korvel
