/*
 * Turns an input into a LoadedDocument, deciding between a .dclx archive and plain markup by the
 * first four bytes. load and load_regular go through OpenedInput::open, which opens the file and
 * looks at its head: a regular file is peeked at, and anything else has its first bytes read into
 * OpenedInput::bytes. load_file then either passes a regular archive's descriptor to
 * read_archive_file, or appends the rest of the input to those same bytes and hands them to
 * take_bytes. from_bytes and take_bytes send archives to read_archive and everything else to
 * markup_document, which applies the size limit and the UTF-8 check.
 */
#include "korvel/files/load.h"

#include "korvel/files/internal/archive.h"
#include "korvel/files/io.h"
#include "korvel/text/text.h"

namespace korvel {

std::string LoadError::message() const {
  // TooLarge carries the limit as its payload, so with max_markup_size this reads "markup is
  // larger than 4294967295 bytes".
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
    case Kind::NotRegular:
      return "not a regular file";
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return {};
}

// Example: "pages/12.PNG" gives rest "12.PNG", a last dot at 2, stem "12" and extension "png" once
// lowered, so page 12. "pages/0.png" is refused at the zero check.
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
  // Only ASCII letters are lowered, so matching is case-insensitive for these four extensions and
  // nothing else.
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

// The explicit length 4 fixes the signature's size; any input shorter than four bytes is never an
// archive.
bool has_archive_signature(std::string_view bytes) { return bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

namespace {

// Checks the size before the UTF-8 scan, so oversized input is refused without being scanned; the
// bytes are moved into markup, not copied.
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
  // An archive is not bounded by its own size here; max_markup limits only the document inflated
  // from it.
  if (has_archive_signature(bytes)) return read_archive(bytes, max_markup);
  // Refusing here, before the std::string copy, avoids copying oversized input.
  if (bytes.size() > max_markup)
    return std::unexpected(LoadError{LoadError::Kind::TooLarge, std::to_string(max_markup)});
  return markup_document(std::string(bytes), max_markup);
}

std::expected<LoadedDocument, LoadError> LoadedDocument::take_bytes(std::string&& bytes, uint64_t max_markup) {
  // An archive is only viewed through a string_view; the bytes are taken over only when they are
  // markup.
  if (has_archive_signature(bytes)) return read_archive(bytes, max_markup);
  return markup_document(std::move(bytes), max_markup);
}

namespace {

std::unexpected<LoadError> io_error(IoError&& e) {
  return std::unexpected(LoadError{LoadError::Kind::Io, std::move(e.text)});
}

std::unexpected<LoadError> too_large() {
  return std::unexpected(LoadError{LoadError::Kind::TooLarge, std::to_string(max_markup_size)});
}

std::expected<LoadedDocument, LoadError> load_file(OpenedInput& input) {
  // An archive in a regular file is read where the archive library needs
  // it, never whole.
  if (auto size = input.file.regular_size(); size && input.archive) {
    return read_archive_file(input.file.fd(), *size, max_markup_size);
  }
  // Read once, straight into the buffer that becomes the markup. A pipe or
  // a device is read until its end or just past the limit, so that an
  // endless one ends in an error, not in exhausted memory.
  std::string& bytes = input.bytes;
  // Appends to input.bytes, which may already hold the head read by OpenedInput::open from a pipe
  // or device; the read stops one byte past the limit.
  if (auto read = input.file.read_to_end(bytes, max_markup_size); !read) return io_error(std::move(read.error()));
  // What was read stops just past the limit, so an archive that long may
  // be cut short: refuse it as too large rather than as a broken archive.
  if (input.archive && bytes.size() > max_markup_size) return too_large();
  // Markup over the limit is refused by markup_document from that extra byte.
  return LoadedDocument::take_bytes(std::move(bytes), max_markup_size);
}

}  // namespace

std::expected<OpenedInput, LoadError> OpenedInput::open(const std::filesystem::path& path, bool regular_only) {
  std::optional<InputFile> file;
  if (regular_only) {
    auto opened = InputFile::open_regular(path);
    if (!opened) return io_error(std::move(opened.error()));
    if (!*opened) return std::unexpected(LoadError{LoadError::Kind::NotRegular, {}});
    file.emplace(std::move(**opened));
  } else {
    auto opened = InputFile::open(path);
    if (!opened) return io_error(std::move(opened.error()));
    file.emplace(std::move(*opened));
  }
  // Starts as markup with no bytes read; the head check below decides what the input holds.
  OpenedInput input{std::move(*file), false, {}};
  if (auto size = input.file.regular_size()) {
    // pread leaves the reading position at 0, so a later read_to_end of regular markup reads the
    // whole file from its start.
    auto head = input.file.peek(4);
    if (!head) return io_error(std::move(head.error()));
    input.archive = has_archive_signature(*head);
    // Only markup is refused by its size: an archive's size does not bound the document it
    // inflates to.
    if (!input.archive && *size > max_markup_size) return too_large();
  } else {
    // A limit of 3 caps the read at 4 bytes, which stay in input.bytes for load_file to extend; a
    // pipe that ends sooner is taken as markup.
    if (auto head = input.file.read_to_end(input.bytes, 3); !head) return io_error(std::move(head.error()));
    input.archive = has_archive_signature(input.bytes);
  }
  return input;
}

// Reads any openable input, including pipes and devices, which are read until they end or pass the
// limit.
std::expected<LoadedDocument, LoadError> LoadedDocument::load(const std::filesystem::path& path) {
  auto input = OpenedInput::open(path);
  if (!input) return std::unexpected(std::move(input.error()));
  return load_file(*input);
}

// Differs from load only in refusing what is not a regular file, before reading anything.
std::expected<LoadedDocument, LoadError> LoadedDocument::load_regular(const std::filesystem::path& path) {
  auto input = OpenedInput::open(path, true);
  if (!input) return std::unexpected(std::move(input.error()));
  return load_file(*input);
}

}  // namespace korvel
