#include "korvel/files/save.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "korvel/files/internal/save_hook.h"
#include "korvel/text/text.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// ---- The file a save has made and not yet completed -----------------------
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the process in the middle of a
// save as surely as an error does, so they too remove that file. The
// handler reads the slot below and unlinks; nothing else is safe inside
// it. A path that could be created at all fits, as the system refuses
// longer ones.

constexpr std::array<int, 4> ending_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

char pending_path[PATH_MAX];
volatile sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int signal) {
  if (pending != 0) ::unlink(pending_path);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);  // delivered, with the default action, once the handler returns
}

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : ending_signals) sigaddset(&set, s);
  return set;
}

// Holds the signals back while a file and the slot that names it change
// together, so the handler never sees one without the other.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set = ending_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t before_;
};

// The handler, installed for the length of one save over each signal left
// at its default action; a signal the program ignores or handles itself
// keeps its own way.
class RemoveOnSignal {
 public:
  RemoveOnSignal() {
    struct sigaction action {};
    action.sa_handler = remove_pending_and_die;
    action.sa_mask = ending_signal_set();
    for (size_t i = 0; i < ending_signals.size(); ++i) {
      struct sigaction old {};
      if (::sigaction(ending_signals[i], nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      installed_[i] = ::sigaction(ending_signals[i], &action, nullptr) == 0;
    }
  }
  ~RemoveOnSignal() {
    HeldSignals held;
    pending = 0;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (size_t i = 0; i < ending_signals.size(); ++i) {
      if (installed_[i]) ::sigaction(ending_signals[i], &fallback, nullptr);
    }
  }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  std::array<bool, ending_signals.size()> installed_{};
};

// A file this save made: closed and removed on every way out unless kept.
// Made and kept only while the signals are held.
class MadeFile {
 public:
  MadeFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
    if (path_.size() < sizeof pending_path) {
      std::memcpy(pending_path, path_.c_str(), path_.size() + 1);
      pending = 1;
    }
  }
  ~MadeFile() {
    HeldSignals held;
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      ::unlink(path_.c_str());
      pending = 0;
    }
  }
  MadeFile(const MadeFile&) = delete;
  MadeFile& operator=(const MadeFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void keep() {
    kept_ = true;
    pending = 0;
  }

 private:
  std::string path_;
  int fd_;
  bool kept_ = false;
};

std::unexpected<IoError> failure(int code) { return std::unexpected(IoError::from_errno(code)); }

// The temporary file's error names the path it tried.
IoError temporary_error(int code, const std::string& path) {
  std::string text =
      code == EEXIST ? std::string("too many temporary files exist") : os_error_text(code);
  return IoError{code, text + " at path " + korvel::quoted(lossy(path))};
}

// Flushes what was written to the disk, then closes. A file system may
// report a failed write only now. Pipes and devices have nothing to flush.
std::expected<void, IoError> flush_and_close(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return failure(code);
  }
  if (::close(fd) != 0) return failure(errno);
  return {};
}

// Makes a new or renamed entry of the folder last through a power loss, as
// best it can. By now the save has happened: the folder holds the new
// file, so a failure here is no failure of the save, and reporting one
// would have a caller retry or restore over a document already in place.
void flush_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The steps of every file a save makes: its bytes, the permission mode of
// the file it replaces, if any, the flush to disk and the close; then,
// with the signals held, the rename over that file, or the file kept
// where it was made. Until then a failure removes the file and leaves the
// target as it was; after it, the save has happened.
std::expected<void, IoError> complete(MadeFile& made, std::string_view bytes, const fs::path* replaced) {
  if (auto w = write_all(made.fd(), bytes); !w) return w;
  if (internal::save_written_hook != nullptr) internal::save_written_hook();
  if (replaced != nullptr) {
    // The mode is read again just before it is copied, and set through
    // the descriptor: the temporary path may have been replaced meanwhile.
    struct stat st;
    if (::stat(replaced->c_str(), &st) != 0) return failure(errno);
    if (::fchmod(made.fd(), st.st_mode & 07777) != 0) return failure(errno);
  }
  // On disk before the rename: several file systems may otherwise commit
  // the rename first, and a power loss then leaves the target empty.
  if (auto c = flush_and_close(made.release()); !c) return c;
  {
    HeldSignals held;
    if (replaced != nullptr && ::rename(made.path().c_str(), replaced->c_str()) != 0) return failure(errno);
    made.keep();
  }
  flush_folder(folder_of(made.path()));
  return {};
}

// Where writing through the path creates a file when it names nothing: the
// path itself, or the end of a chain of links that points nowhere. None
// when the path cannot be looked at (no permission, not a folder, a loop).
std::optional<fs::path> creation_point(fs::path path) {
  constexpr int most_links = 40;  // as many as the kernel follows in one lookup
  for (int links = 0; links <= most_links; ++links) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::optional(path) : std::nullopt;
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    char link[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n < 0 || static_cast<size_t>(n) == sizeof link) return std::nullopt;
    fs::path next(std::string(link, static_cast<size_t>(n)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

// A device, a FIFO or a socket, or a path that cannot be looked at:
// opened and written as it is, links followed.
std::expected<void, IoError> write_in_place(const fs::path& target, std::string_view bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure(errno);
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    return w;
  }
  return flush_and_close(fd);
}

// A regular file is replaced through a temporary file beside it.
std::expected<void, IoError> replace(const fs::path& target, std::string_view bytes) {
  const fs::path dir = folder_of(target);
  std::optional<MadeFile> tmp;
  {
    HeldSignals held;
    std::string name = (dir / ".tmpXXXXXX").native();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(temporary_error(errno, name));
    tmp.emplace(std::move(name), fd);
  }
  return complete(*tmp, bytes, &target);
}

// A path that names something, as `st` (links followed) describes it.
std::expected<void, IoError> write_existing(const fs::path& target, const struct stat& st, std::string_view bytes) {
  // Renaming over a link to a directory would replace the link; renaming
  // over a directory fails only once the temporary file is written.
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  // Renaming over a device, a FIFO or a socket would replace the node
  // instead of feeding it.
  if (!S_ISREG(st.st_mode)) return write_in_place(target, bytes);
  return replace(target, bytes);
}

// A path that names nothing yet: the file is created (0o666 less the
// umask) and written directly; no old content needs keeping. Created
// exclusively, so that only a file this save made is removed again.
std::expected<void, IoError> write_new(const fs::path& target, std::string_view bytes) {
  std::optional<fs::path> point = creation_point(target);
  if (!point) return write_in_place(target, bytes);
  std::optional<MadeFile> made;
  int error = 0;
  {
    HeldSignals held;
    int fd = ::open(point->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) made.emplace(point->native(), fd);
    error = fd < 0 ? errno : 0;
  }
  if (error == EEXIST) {
    // Made by someone else since the look: an existing file now, which
    // must not be left half written either.
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return failure(EEXIST);
    return write_existing(target, st, bytes);
  }
  if (error != 0) return failure(error);
  return complete(*made, bytes, nullptr);
}

// Whether the descriptor is open on `file`.
bool is_open_as(const struct stat& file, int fd) {
  struct stat stream;
  return ::fstat(fd, &stream) == 0 && stream.st_dev == file.st_dev && stream.st_ino == file.st_ino;
}

}  // namespace

std::expected<void, IoError> save_atomically(const fs::path& target, std::string_view bytes) {
  RemoveOnSignal remove_on_signal;
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return write_new(target, bytes);
  return write_existing(target, st, bytes);
}

std::optional<int> own_output_stream(const fs::path& path) {
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return std::nullopt;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (is_open_as(target, fd)) return fd;
  }
  return std::nullopt;
}

bool is_own_input(const fs::path& path) {
  struct stat target;
  return ::stat(path.c_str(), &target) == 0 && !S_ISCHR(target.st_mode) && is_open_as(target, STDIN_FILENO);
}

}  // namespace korvel
