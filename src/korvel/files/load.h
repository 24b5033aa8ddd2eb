// Turning the bytes of an input file into the markup it holds: the file
// itself when it is plain markup, or the "document.xml" of a .dclx archive
// together with the archive's page images and assets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/files/io.h"

namespace korvel {

struct LoadError {
  enum class Kind : uint8_t {
    Io,               // payload: the system's or the archive reader's text
    Archive,          // payload: the archive library's text
    MissingDocument,  // no payload
    NotUtf8,          // no payload
    TooLarge,         // payload: the limit in bytes
    NotRegular,       // no payload
  };
  Kind kind;
  std::string payload;

  std::string message() const;
};

struct PageImage {
  std::string name;  // the entry name as stored, "pages/" included
  uint32_t page = 0;

  // "pages/" + an unsigned 32-bit page number above 0 + "." + png, jpg,
  // jpeg or webp in any letter case; none for every other name.
  static std::optional<PageImage> from_name(std::string_view name);

  friend bool operator==(const PageImage&, const PageImage&) = default;
};

// The most markup a load hands out: the tree addresses its source with
// 32-bit offsets, so the parser takes no more.
inline constexpr uint64_t max_markup_size = UINT32_MAX;

struct LoadedDocument {
  std::string markup;
  std::vector<PageImage> page_images;  // ascending by page, ties in entry order
  std::vector<std::string> assets;     // ascending bytewise
  bool is_archive = false;

  // An archive when the bytes begin with the local-file-header signature
  // PK\3\4, markup otherwise. `max_markup` bounds the markup, and so how
  // far a compressed "document.xml" is inflated before it is refused.
  static std::expected<LoadedDocument, LoadError> from_bytes(std::string_view bytes,
                                                             uint64_t max_markup = max_markup_size);
  // The same, taking the bytes over: markup becomes the loaded text
  // without a copy.
  static std::expected<LoadedDocument, LoadError> take_bytes(std::string&& bytes,
                                                             uint64_t max_markup = max_markup_size);
  // Reads the file once. Markup over the limit is refused from a regular
  // file's size before anything is read; an archive in a regular file is
  // read where its reader needs it, never whole.
  static std::expected<LoadedDocument, LoadError> load(const std::filesystem::path& path);
  // The same for a path that must name a regular file once links are
  // followed: a FIFO, a socket or a device is refused as NotRegular
  // without being read or waited on.
  static std::expected<LoadedDocument, LoadError> load_regular(const std::filesystem::path& path);
};

// The bytes begin with the ZIP local-file-header signature PK\3\4.
bool has_archive_signature(std::string_view bytes);

// A file opened to be loaded, and what its first bytes say it holds.
struct OpenedInput {
  InputFile file;
  bool archive = false;
  // The bytes read so far: from a regular file none (its first bytes are
  // peeked at), from anything else its first bytes, which the rest of the
  // file is to follow.
  std::string bytes;

  // Opens the file and tells an archive from markup by its first four
  // bytes. Markup in a regular file larger than the limit is refused from
  // its size, before anything is read. With `regular_only`, whatever is
  // not a regular file once links are followed is refused as NotRegular
  // without being read or waited on.
  static std::expected<OpenedInput, LoadError> open(const std::filesystem::path& path, bool regular_only = false);
};

// The accepted page images of the names, in the names' order.
std::vector<PageImage> collect_page_images(const std::vector<std::string>& names);
// The names under "assets/" that do not end in "/", in the names' order.
std::vector<std::string> asset_names(const std::vector<std::string>& names);

}  // namespace korvel
