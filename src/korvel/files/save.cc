#include "korvel/files/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "korvel/text/text.h"

namespace korvel {

namespace {

// The temporary file's error names the path it tried.
IoError temporary_error(int code, const std::string& path) {
  std::string text =
      code == EEXIST ? std::string("too many temporary files exist") : os_error_text(code);
  return IoError{code, text + " at path " + korvel::quoted(lossy(path))};
}

// Owns a created temporary file until it has been renamed over the target:
// every other way out closes and removes it.
struct Temporary {
  std::string path;
  int fd = -1;
  bool renamed = false;
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(path.c_str());
  }
};

}  // namespace

std::expected<void, IoError> save_atomically(const std::filesystem::path& target,
                                             std::string_view bytes) {
  struct stat st;
  // A path that names nothing (or a dangling link) is created; one that
  // names a device, a FIFO or a socket cannot be renamed over without
  // replacing the node itself, so it is written as it is. A directory goes
  // the atomic way and is refused by the rename, leaving nothing behind.
  if (::stat(target.c_str(), &st) != 0 || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
      S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
    return write_file(target, bytes);

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = (dir / ".tmpXXXXXX").native();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(temporary_error(errno, name));
  Temporary tmp{name, fd};

  if (auto w = write_all(tmp.fd, bytes); !w) return w;
  // The mode is read again just before it is copied, and set through the
  // descriptor: the temporary path may have been replaced meanwhile.
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::fchmod(tmp.fd, st.st_mode & 07777) != 0) return std::unexpected(IoError::from_errno(errno));
  // Closed before the rename, so that a write the file system reports
  // only on close still leaves the target as it was.
  int closing = std::exchange(tmp.fd, -1);
  if (::close(closing) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    return std::unexpected(IoError::from_errno(errno));
  tmp.renamed = true;
  return {};
}

}  // namespace korvel
