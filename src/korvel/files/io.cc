#include "korvel/files/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "korvel/text/text.h"

namespace korvel {

IoError IoError::from_errno(int code) { return IoError{code, os_error_text(code)}; }

namespace {

// Closes on every way out; close errors matter only where the caller asks.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, size_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  // The size on disk is only a hint: devices and /proc files report none,
  // and a file can grow while it is read.
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(f.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<size_t>(n));
    if (out.size() > limit) break;
  }
  return out;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  if (auto w = write_all(f.fd, bytes); !w) return w;
  // A file system may report a failed write only when the file is closed.
  if (::close(f.release()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace korvel
