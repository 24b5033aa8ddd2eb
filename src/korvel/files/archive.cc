#include "korvel/files/archive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "korvel/text/text.h"

namespace korvel {

namespace {

constexpr std::string_view document_entry = "document.xml";

// The new "document.xml" is dated 1980-01-01 00:00:00, the earliest MS-DOS
// date, and is a regular file with mode 0o644 made on Unix, so that the
// same markup always gives the same entry.
constexpr zip_uint16_t document_dos_date = 0x0021;
constexpr zip_uint16_t document_dos_time = 0x0000;
constexpr zip_uint32_t document_attributes = 0100644u << 16;
constexpr zip_uint32_t document_level = 6;

LoadError error_of(LoadError::Kind kind, zip_error_t* err) {
  return LoadError{kind, zip_error_strerror(err)};
}

// An in-memory archive that is discarded unless it was closed.
struct Archive {
  zip_t* za = nullptr;
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

// Opens the bytes in place; they must outlive the archive.
std::expected<void, LoadError> open_in_memory(std::string_view bytes, int flags, Archive& out,
                                              zip_source_t** keep = nullptr) {
  zip_error_t err;
  if (bytes.empty()) {
    // The library would take no bytes for an archive without entries.
    zip_error_init_with_code(&err, ZIP_ER_NOZIP);
    LoadError e = error_of(LoadError::Kind::Archive, &err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    LoadError e = error_of(LoadError::Kind::Archive, &err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  zip_t* za = zip_open_from_source(src, flags, &err);
  if (!za) {
    LoadError e = error_of(LoadError::Kind::Archive, &err);
    zip_error_fini(&err);
    zip_source_free(src);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&err);
  if (keep) {
    zip_source_keep(src);
    *keep = src;
  }
  out.za = za;
  return {};
}

// Reads the whole entry: only a read that reaches the end makes the
// library compare the CRC-32. The declared size is never trusted; the
// text grows chunk by chunk and stops at `limit`.
std::expected<std::string, LoadError> read_entry(zip_t* za, zip_uint64_t index, uint64_t limit) {
  zip_file_t* file = zip_fopen_index(za, index, 0);
  if (!file) return std::unexpected(error_of(LoadError::Kind::Io, zip_get_error(za)));
  std::string out;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    zip_int64_t n = zip_fread(file, chunk.data(), chunk.size());
    if (n < 0) {
      LoadError e = error_of(LoadError::Kind::Io, zip_file_get_error(file));
      zip_fclose(file);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > limit - out.size()) {
      zip_fclose(file);
      return std::unexpected(LoadError{LoadError::Kind::TooLarge, std::to_string(limit)});
    }
    out.append(chunk.data(), static_cast<size_t>(n));
  }
  zip_fclose(file);
  return out;
}

}  // namespace

std::vector<std::string> archive_entry_names(zip_t* archive) {
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT))
      names.emplace_back(name);
  }
  return names;
}

std::expected<LoadedDocument, LoadError> read_archive(std::string_view bytes, uint64_t max_markup) {
  Archive archive;
  if (auto opened = open_in_memory(bytes, ZIP_RDONLY, archive); !opened)
    return std::unexpected(std::move(opened.error()));
  std::vector<std::string> names = archive_entry_names(archive.za);

  zip_int64_t index = zip_name_locate(archive.za, document_entry.data(), ZIP_FL_ENC_STRICT);
  if (index < 0) {
    zip_error_t* err = zip_get_error(archive.za);
    if (zip_error_code_zip(err) == ZIP_ER_NOENT)
      return std::unexpected(LoadError{LoadError::Kind::MissingDocument, {}});
    return std::unexpected(error_of(LoadError::Kind::Archive, err));
  }
  auto markup = read_entry(archive.za, static_cast<zip_uint64_t>(index), max_markup);
  if (!markup) return std::unexpected(std::move(markup.error()));
  if (!is_utf8(*markup)) return std::unexpected(LoadError{LoadError::Kind::NotUtf8, {}});

  LoadedDocument doc;
  doc.markup = std::move(*markup);
  doc.page_images = collect_page_images(names);
  std::ranges::stable_sort(doc.page_images, {}, &PageImage::page);
  doc.assets = asset_names(names);
  std::ranges::sort(doc.assets);
  doc.is_archive = true;
  return doc;
}

std::expected<std::string, LoadError> rewrite_archive(std::string_view archive,
                                                      std::string_view markup) {
  // The library rewrites an opened archive by copying every entry that was
  // not touched as it is stored, in its order, and appending new entries
  // last: exactly a raw copy with "document.xml" replaced at the end.
  Archive rebuilt;
  zip_source_t* out = nullptr;
  if (auto opened = open_in_memory(archive, 0, rebuilt, &out); !opened)
    return std::unexpected(std::move(opened.error()));
  struct Release {
    zip_source_t* src;
    ~Release() { zip_source_free(src); }
  } release{out};

  auto failed = [&] { return std::unexpected(error_of(LoadError::Kind::Archive, zip_get_error(rebuilt.za))); };

  zip_int64_t count = zip_get_num_entries(rebuilt.za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(rebuilt.za, index, ZIP_FL_ENC_STRICT);
    if (!name) return failed();
    if (name == document_entry && zip_delete(rebuilt.za, index) != 0) return failed();
  }
  if (zip_set_archive_comment(rebuilt.za, nullptr, 0) != 0) return failed();

  zip_source_t* data = zip_source_buffer(rebuilt.za, markup.data(), markup.size(), 0);
  if (!data) return failed();
  zip_int64_t added = zip_file_add(rebuilt.za, document_entry.data(), data, ZIP_FL_ENC_UTF_8);
  if (added < 0) {
    zip_source_free(data);
    return failed();
  }
  auto doc = static_cast<zip_uint64_t>(added);
  if (zip_set_file_compression(rebuilt.za, doc, ZIP_CM_DEFLATE, document_level) != 0 ||
      zip_file_set_dostime(rebuilt.za, doc, document_dos_time, document_dos_date, 0) != 0 ||
      zip_file_set_external_attributes(rebuilt.za, doc, 0, ZIP_OPSYS_UNIX, document_attributes) != 0)
    return failed();

  if (zip_close(rebuilt.za) != 0) return failed();
  rebuilt.za = nullptr;

  // The buffer source now holds the new archive, made here, not declared
  // by the input.
  if (zip_source_open(out) != 0) return std::unexpected(error_of(LoadError::Kind::Archive, zip_source_error(out)));
  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    zip_int64_t n = zip_source_read(out, chunk.data(), chunk.size());
    if (n < 0) {
      LoadError e = error_of(LoadError::Kind::Archive, zip_source_error(out));
      zip_source_close(out);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
  zip_source_close(out);
  return bytes;
}

}  // namespace korvel
