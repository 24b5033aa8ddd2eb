#include "korvel/files/archive.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "korvel/files/internal/archive.h"
#include "korvel/files/internal/buffer.h"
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

// The bytes of an archive as a libzip source that reads them in place and
// writes a rebuilt archive into a string of its own. Unlike the library's
// buffer source it never takes the caller's bytes over or frees them, and
// it offers no partial rewrite that would share them with the output. The
// bytes are in memory, or in a regular file that is read only where the
// library asks, so that only what an archive's reader needs is held.
class MemorySource {
 public:
  explicit MemorySource(std::string_view in) : in_(in), size_(in.size()) { zip_error_init(&error_); }
  MemorySource(int fd, uint64_t size) : fd_(fd), size_(size) { zip_error_init(&error_); }
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;
  ~MemorySource() { zip_error_fini(&error_); }

  // A new source over this object, which must outlive it.
  zip_source_t* source(zip_error_t* err) {
    return zip_source_function_create(&MemorySource::callback, this, err);
  }
  uint64_t size() const { return size_; }
  bool committed() const { return committed_; }
  std::string take_written() { return std::move(out_); }

 private:
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    try {
      return static_cast<MemorySource*>(self)->handle(data, len, cmd);
    } catch (const std::bad_alloc&) {
      zip_error_set(&static_cast<MemorySource*>(self)->error_, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_ACCEPT_EMPTY, -1);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // no bytes are no archive
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        zip_uint64_t n = std::min<zip_uint64_t>(len, size_ - pos_);
        if (fd_ >= 0) return read_file_at(static_cast<char*>(data), n);
        if (n > 0) std::memcpy(data, in_.data() + pos_, n);
        pos_ += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_SEEK: {
        zip_int64_t at = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
        if (at < 0) return -1;
        pos_ = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_BEGIN_WRITE:
        out_.clear();
        wpos_ = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        if (wpos_ + len > out_.size()) out_.resize(wpos_ + len);
        if (len > 0) std::memcpy(out_.data() + wpos_, data, len);
        wpos_ += len;
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t at = zip_source_seek_compute_offset(wpos_, out_.size(), data, len, &error_);
        if (at < 0) return -1;
        wpos_ = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(wpos_);
      case ZIP_SOURCE_COMMIT_WRITE:
        committed_ = true;
        in_ = out_;
        size_ = out_.size();
        fd_ = -1;
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        out_.clear();
        return 0;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Reads n bytes at the position; a file that has shrunk since its size
  // was taken gives fewer.
  zip_int64_t read_file_at(char* data, zip_uint64_t n) {
    zip_uint64_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, data + got, n - got, static_cast<off_t>(pos_ + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        zip_error_set(&error_, ZIP_ER_READ, errno);
        return -1;
      }
      if (r == 0) break;
      got += static_cast<zip_uint64_t>(r);
    }
    pos_ += got;
    return static_cast<zip_int64_t>(got);
  }

  std::string_view in_;
  int fd_ = -1;
  zip_uint64_t size_ = 0;
  zip_uint64_t pos_ = 0;
  std::string out_;
  zip_uint64_t wpos_ = 0;
  bool committed_ = false;
  zip_error_t error_;
};

// An archive that is discarded unless it was closed.
struct Archive {
  zip_t* za = nullptr;
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

std::expected<void, LoadError> open_archive(MemorySource& bytes, int flags, Archive& out) {
  zip_error_t err;
  zip_error_init(&err);
  zip_t* za = nullptr;
  if (zip_source_t* src = bytes.source(&err)) {
    za = zip_open_from_source(src, flags, &err);
    if (!za) zip_source_free(src);
  }
  if (!za) {
    LoadError e = error_of(LoadError::Kind::Archive, &err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&err);
  out.za = za;
  return {};
}

// Reads the whole entry: only a read that reaches the end makes the
// library compare the CRC-32. The declared size is never trusted: it only
// sizes the first buffer, within what the stored data can inflate to
// (Deflate gives at most 1032 bytes for one) and within the limit. The
// text is inflated straight into its buffer, which doubles as needed and
// stops past `limit`. An entry that cannot even be opened (a damaged local
// header, a compression method or an encryption the library lacks) is the
// archive's fault; only what goes wrong while the data is read is a read
// error.
std::expected<std::string, LoadError> read_entry(zip_t* za, zip_uint64_t index, uint64_t limit,
                                                uint64_t archive_size) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> opened(zip_fopen_index(za, index, 0), &zip_fclose);
  zip_file_t* file = opened.get();
  if (!file) return std::unexpected(error_of(LoadError::Kind::Archive, zip_get_error(za)));
  const uint64_t cap = std::min<uint64_t>(limit, max_markup_size) + 1;
  uint64_t first = 64 * 1024;
  zip_stat_t st;
  if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE)) {
    // The stored data cannot be longer than the archive, whatever its header says.
    const uint64_t stored = std::min<uint64_t>(st.comp_size, archive_size);
    const uint64_t most = stored < cap / 1032 ? stored * 1032 + 1024 : cap;
    first = std::min(st.size, most) + 1;
  }
  std::string out;
  grow_buffer(out, static_cast<size_t>(std::min(first, cap)));
  const bool read = read_into_buffer(out, static_cast<size_t>(cap), [file](char* p, size_t n) -> int64_t {
    return zip_fread(file, p, n);
  });
  if (!read) return std::unexpected(error_of(LoadError::Kind::Io, zip_file_get_error(file)));
  if (out.size() >= cap) return std::unexpected(LoadError{LoadError::Kind::TooLarge, std::to_string(limit)});
  return out;
}

std::expected<LoadedDocument, LoadError> read_archive_from(MemorySource& source, uint64_t max_markup) {
  Archive archive;
  if (auto opened = open_archive(source, ZIP_RDONLY, archive); !opened)
    return std::unexpected(std::move(opened.error()));
  std::vector<std::string> names = archive_entry_names(archive.za);
  // Of two entries with one name, the library's lookup finds the first and
  // most other readers take the last, so such a document would be checked
  // here and read elsewhere as two different ones. The library refuses
  // these names only along with its consistency checks, which would also
  // read every local header; the names at hand tell it for nothing.
  if (std::ranges::count(names, document_entry) > 1)
    return std::unexpected(LoadError{LoadError::Kind::Archive, "more than one document.xml"});

  zip_int64_t index = zip_name_locate(archive.za, document_entry.data(), ZIP_FL_ENC_STRICT);
  if (index < 0) {
    zip_error_t* err = zip_get_error(archive.za);
    if (zip_error_code_zip(err) == ZIP_ER_NOENT)
      return std::unexpected(LoadError{LoadError::Kind::MissingDocument, {}});
    return std::unexpected(error_of(LoadError::Kind::Archive, err));
  }
  auto markup = read_entry(archive.za, static_cast<zip_uint64_t>(index), max_markup, source.size());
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
  MemorySource source(bytes);
  return read_archive_from(source, max_markup);
}

std::expected<LoadedDocument, LoadError> read_archive_file(int fd, uint64_t size, uint64_t max_markup) {
  MemorySource source(fd, size);
  return read_archive_from(source, max_markup);
}

std::expected<std::string, LoadError> rewrite_archive(std::string_view archive,
                                                      std::string_view markup) {
  // The library rewrites an opened archive by copying every entry that was
  // not touched as it is stored, in its order, and appending new entries
  // last: exactly a raw copy with "document.xml" replaced at the end.
  MemorySource source(archive);
  Archive rebuilt;
  if (auto opened = open_archive(source, 0, rebuilt); !opened)
    return std::unexpected(std::move(opened.error()));

  auto failed = [&] {
    return std::unexpected(error_of(LoadError::Kind::Archive, zip_get_error(rebuilt.za)));
  };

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
      zip_file_set_external_attributes(rebuilt.za, doc, 0, ZIP_OPSYS_UNIX, document_attributes) !=
          0)
    return failed();

  if (zip_close(rebuilt.za) != 0) return failed();
  rebuilt.za = nullptr;
  if (!source.committed()) {
    zip_error_t err;
    zip_error_init_with_code(&err, ZIP_ER_INTERNAL);
    LoadError e = error_of(LoadError::Kind::Archive, &err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  return source.take_written();
}

}  // namespace korvel
