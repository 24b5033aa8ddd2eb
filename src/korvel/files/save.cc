#include "korvel/files/save.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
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
// A signal whose default action ends the process ends it in the middle of
// a save as surely as an error does, so it too removes that file. The
// handler reads the slot below and unlinks; nothing else is safe inside
// it. A path that could be created at all fits, as the system refuses
// longer ones. Faults (SIGSEGV and the like) are left out: after one,
// nothing the process holds is to be trusted.

bool ends_the_process(int signal) {
  switch (signal) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGTERM: case SIGUSR1: case SIGUSR2: case SIGALRM:
    case SIGVTALRM: case SIGPROF: case SIGPOLL: case SIGXCPU: case SIGXFSZ: case SIGPWR: case SIGSTKFLT:
      return true;
    default:
      return signal >= SIGRTMIN && signal <= SIGRTMAX;
  }
}

const sigset_t& ending_signal_set() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (ends_the_process(signal)) sigaddset(&s, signal);
    }
    return s;
  }();
  return set;
}

char pending_path[PATH_MAX];
volatile sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int signal) {
  if (pending != 0) ::unlink(pending_path);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);  // delivered, with the default action, once the handler returns
}

// Holds the signals back while a file and the slot that names it change
// together, so the handler never sees one without the other.
class HeldSignals {
 public:
  HeldSignals() { ::pthread_sigmask(SIG_BLOCK, &ending_signal_set(), &before_); }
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
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction old {};
      if (!ends_the_process(signal) || ::sigaction(signal, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      installed_[signal] = ::sigaction(signal, &action, nullptr) == 0;
    }
  }
  ~RemoveOnSignal() {
    HeldSignals held;
    pending = 0;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (installed_[signal]) ::sigaction(signal, &fallback, nullptr);
    }
  }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  std::array<bool, NSIG> installed_{};
};

// A named file this save made: closed and removed on every way out unless
// kept. Made and kept only while the signals are held.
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

// What a round of the save that did not fail came to: the bytes are in
// place (`changed` 0), or the target was found changed since it was
// looked at (a name taken, a node come or gone), and the save looks
// again. `changed` is then the error that showed it, which the save ends
// with when its rounds run out.
struct Round {
  int changed = 0;
};
using RoundResult = std::expected<Round, IoError>;
constexpr Round saved{};

// The temporary file's error names the path it tried.
IoError temporary_error(int code, const std::string& path) {
  std::string text =
      code == EEXIST ? std::string("too many temporary files exist") : os_error_text(code);
  return IoError{code, text + " at path " + korvel::quoted(lossy(path))};
}

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Writes the bytes of a file the save made and flushes them to disk,
// before the file gets its name: several file systems may otherwise commit
// the name first, and a power loss then leaves the target empty. A file
// system may report a failed write only at the flush.
std::expected<void, IoError> write_and_flush(int fd, std::string_view bytes) {
  if (auto w = write_all(fd, bytes); !w) return w;
  if (internal::save_written_hook != nullptr) internal::save_written_hook();
  if (::fsync(fd) != 0) return failure(errno);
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

// A named temporary file in `dir`, made exclusively with mode 0600. The
// name is made before the file, so that nothing can fail between the two.
std::expected<void, IoError> make_temporary(const fs::path& dir, std::optional<MadeFile>& made) {
  std::string name = (dir / ".tmpXXXXXX").native();
  HeldSignals held;
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(temporary_error(errno, name));
  made.emplace(std::move(name), fd);
  return {};
}

// The permission mode a file made by this save takes over from the file
// it replaces: all of it but the set-ID bits where the owner or group
// changes, which the kernel too drops when a file changes hands. The
// set-group-ID bit without group execution marks mandatory locking, not a
// privilege, and stays.
mode_t carried_mode(const struct stat& replaced, const struct stat& made) {
  mode_t mode = replaced.st_mode & 07777;
  if (made.st_uid != replaced.st_uid) mode &= ~S_ISUID;
  if (made.st_gid != replaced.st_gid && (mode & S_IXGRP) != 0) mode &= ~S_ISGID;
  return mode;
}

// A regular file is replaced through a temporary file beside it.
RoundResult replace(const fs::path& target, std::string_view bytes) {
  const fs::path dir = folder_of(target);
  std::optional<MadeFile> tmp;
  if (auto m = make_temporary(dir, tmp); !m) return std::unexpected(m.error());
  if (auto w = write_and_flush(tmp->fd(), bytes); !w) return std::unexpected(w.error());
  // The target is looked at again just before the rename, as writing and
  // flushing take their time: gone by now, it makes this the save of a new
  // file; no longer a regular file, it is taken as what it now is. Its mode
  // is set through the descriptor, as the temporary path may have been
  // replaced meanwhile.
  struct stat old, made;
  if (::stat(target.c_str(), &old) != 0) return errno == ENOENT ? RoundResult(Round{ENOENT}) : failure(errno);
  if (!S_ISREG(old.st_mode)) return Round{EEXIST};
  if (::fstat(tmp->fd(), &made) != 0 || ::fchmod(tmp->fd(), carried_mode(old, made)) != 0) return failure(errno);
  if (::close(tmp->release()) != 0) return failure(errno);
  {
    HeldSignals held;
    if (::rename(tmp->path().c_str(), target.c_str()) != 0) return failure(errno);
    tmp->keep();
  }
  flush_folder(dir);
  return saved;
}

// 0666 less the umask: the mode the system gives a file it creates.
mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Where the folder's file system makes no anonymous files: a new file is
// made as a named temporary file beside `point` and moved there only if
// the name is still free. The move is a rename that replaces nothing, or,
// where the file system refuses that, a second link and the removal of
// the temporary name.
RoundResult create_through_temporary(const fs::path& point, const fs::path& dir, std::string_view bytes) {
  std::optional<MadeFile> tmp;
  if (auto m = make_temporary(dir, tmp); !m) return std::unexpected(m.error());
  if (auto w = write_and_flush(tmp->fd(), bytes); !w) return std::unexpected(w.error());
  if (::fchmod(tmp->fd(), creation_mode()) != 0 || ::close(tmp->release()) != 0) return failure(errno);
  {
    HeldSignals held;
    int moved = ::renameat2(AT_FDCWD, tmp->path().c_str(), AT_FDCWD, point.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      moved = ::link(tmp->path().c_str(), point.c_str());
      if (moved == 0) ::unlink(tmp->path().c_str());  // before the folder is flushed
    }
    if (moved != 0) return errno == EEXIST ? RoundResult(Round{EEXIST}) : failure(errno);
    tmp->keep();
  }
  flush_folder(dir);
  return saved;
}

// A new file is made without a name in the folder of `point`, written and
// flushed, and only then linked in under that name, which the link takes
// only if it is still free. Until then nothing can see the file, and a
// failure or a killed process leaves nothing behind to remove. None where
// the file system makes no such files, or /proc, through which the link
// is made, is not there.
std::optional<RoundResult> create_anonymous(const fs::path& point, const fs::path& dir, std::string_view bytes) {
  if (::access("/proc/self/fd", X_OK) != 0) return std::nullopt;
  OwnedFd file(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return failure(errno);
  }
  if (auto w = write_and_flush(file.get(), bytes); !w) return std::unexpected(w.error());
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.get());
  if (::linkat(AT_FDCWD, self, AT_FDCWD, point.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return errno == EEXIST ? RoundResult(Round{EEXIST}) : failure(errno);
  }
  flush_folder(dir);
  return saved;
}

// The kernel's rule for links in a sticky folder that everyone may write
// to, such as /tmp, applied whatever the machine sets: someone else may
// have planted the link there, so it is followed only for its owner, or
// when the folder's owner owns it too.
bool may_follow(const fs::path& link, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return true;
  struct stat folder;
  if (::stat(folder_of(link).c_str(), &folder) != 0) return false;
  constexpr mode_t shared = S_ISVTX | S_IWOTH;
  return (folder.st_mode & shared) != shared || folder.st_uid == st.st_uid;
}

// Where writing through the path creates a file when it names nothing: the
// path itself, or the end of a chain of links that points nowhere. The
// links are followed here, not by the kernel, so that the file is made
// exactly there and nowhere else; EEXIST when something turned up on the
// way since the path was looked at.
std::expected<fs::path, int> creation_point(fs::path path) {
  constexpr int most_links = 40;  // as many as the kernel follows in one lookup
  for (int links = 0; links <= most_links; ++links) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return std::unexpected(EEXIST);
    if (!may_follow(path, st)) return std::unexpected(EACCES);
    char link[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n < 0) return std::unexpected(errno == EINVAL || errno == ENOENT ? EEXIST : errno);
    if (static_cast<size_t>(n) == sizeof link) return std::unexpected(ENAMETOOLONG);
    fs::path next(std::string(link, static_cast<size_t>(n)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

// A name that ends in "/" (or none at all) can only be a folder's, and
// making one is no save: refused as the system refuses it, as a folder
// where the folders before it are there.
int folder_name_error(const fs::path& path) {
  if (path.empty()) return ENOENT;
  struct stat st;
  return ::stat(folder_of(path.parent_path()).c_str(), &st) == 0 ? EISDIR : errno;
}

// A path that names nothing yet: the file is made whole before it gets
// that name, with mode 0666 less the umask, and only if the name is still
// free; a file that took it meanwhile is never written into.
RoundResult write_new(const fs::path& target, std::string_view bytes) {
  auto point = creation_point(target);
  if (!point) return point.error() == EEXIST ? RoundResult(Round{EEXIST}) : failure(point.error());
  if (!point->has_filename()) return failure(folder_name_error(*point));
  const fs::path dir = folder_of(*point);
  if (auto made = create_anonymous(*point, dir, bytes)) return *made;
  return create_through_temporary(*point, dir, bytes);
}

// A device, a FIFO or a socket is written as it is, links followed. It is
// opened without creating or truncating anything and looked at once open:
// a regular file that took its place meanwhile is replaced, never written
// into.
RoundResult write_in_place(const fs::path& target, std::string_view bytes) {
  OwnedFd file(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? RoundResult(Round{ENOENT}) : failure(errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return failure(errno);
  if (S_ISREG(st.st_mode)) return Round{EEXIST};
  if (auto w = write_all(file.get(), bytes); !w) return std::unexpected(w.error());
  if (::close(file.release()) != 0) return failure(errno);
  return saved;
}

// One look at the target and the write it calls for.
RoundResult save_round(const fs::path& target, std::string_view bytes) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return errno == ENOENT ? write_new(target, bytes) : failure(errno);
  // Renaming over a link to a directory would replace the link; renaming
  // over a directory fails only once the temporary file is written.
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  // Renaming over a device, a FIFO or a socket would replace the node
  // instead of feeding it.
  if (!S_ISREG(st.st_mode)) return write_in_place(target, bytes);
  return replace(target, bytes);
}

// Whether the descriptor is open on `file`.
bool is_open_as(const struct stat& file, int fd) {
  struct stat stream;
  return ::fstat(fd, &stream) == 0 && stream.st_dev == file.st_dev && stream.st_ino == file.st_ino;
}

}  // namespace

std::expected<void, IoError> save_atomically(const fs::path& target, std::string_view bytes) {
  RemoveOnSignal remove_on_signal;
  // Another process may make or remove the target between a look and a
  // write; each time that shows, the save starts over from a new look.
  constexpr int most_rounds = 8;
  int changed = 0;
  for (int round = 0; round < most_rounds; ++round) {
    auto r = save_round(target, bytes);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->changed == 0) return {};
    changed = r->changed;
  }
  return failure(changed);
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
