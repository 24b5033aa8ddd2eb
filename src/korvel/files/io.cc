#include "korvel/files/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "korvel/files/internal/buffer.h"
#include "korvel/text/text.h"

namespace korvel {

IoError IoError::from_errno(int code) { return IoError{code, os_error_text(code)}; }

void OwnedFd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<InputFile, IoError> InputFile::open(const std::filesystem::path& path) {
  OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  std::optional<uint64_t> size;
  if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  return InputFile(std::move(f), size);
}

std::expected<std::optional<InputFile>, IoError> InputFile::open_regular(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come. Checking the type of what was opened leaves no gap in which the
  // path could be swapped for something else.
  OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (f.get() < 0) {
    // A socket cannot be opened at all; it is no regular file either.
    int error = errno;
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
    return std::unexpected(IoError::from_errno(error));
  }
  if (::fstat(f.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Reads of a regular file never wait anyway; the flag goes all the same,
  // so the file reads exactly as one from open().
  int flags = ::fcntl(f.get(), F_GETFL);
  if (flags < 0 || ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return InputFile(std::move(f), static_cast<uint64_t>(st.st_size));
}

std::expected<std::string, IoError> InputFile::peek(size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_.get(), out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::expected<void, IoError> InputFile::read_to_end(std::string& out, size_t limit) {
  const size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  // The size on disk is only where to start: a file can grow or shrink
  // while it is read, and devices report none. One byte more than the
  // size lets the read that finds the end come without a reallocation.
  size_t want = 64 * 1024;
  if (regular_size_) want = *regular_size_ < cap - out.size() ? static_cast<size_t>(*regular_size_) + 1 : cap - out.size();
  grow_buffer(out, out.size() + std::min(want, cap - out.size()));
  int error = 0;
  const bool read = read_into_buffer(out, cap, [&](char* p, size_t n) -> int64_t {
    for (;;) {
      const ssize_t r = ::read(fd_.get(), p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) error = errno;
      return r;
    }
  });
  if (!read) return std::unexpected(IoError::from_errno(error));
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Nothing written and no error: retrying could go on for ever.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace korvel
