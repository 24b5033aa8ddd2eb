#include "korvel/files/save.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "korvel/files/internal/save_hook.h"
#include "korvel/text/text.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// ---- The file a save has made and not yet completed -----------------------
//
// A signal whose default action ends the process ends it in the middle of
// a save as surely as an error does, so it too removes that file. The
// handler reads the slot below and unlinks through the folder's
// descriptor; nothing else is safe inside it. Faults (SIGSEGV and the like) are left out: after one,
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

// The named file in the making: the folder it is in, by descriptor, and
// its name there, which is always a short temporary name.
int pending_folder = -1;
char pending_name[NAME_MAX + 1];
volatile sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int signal) {
  if (pending != 0) ::unlinkat(pending_folder, pending_name, 0);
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

// A folder the save writes into, opened once for the whole save and used
// by descriptor from then on: renamed or moved meanwhile, it takes the
// save along, as an open file would, and the names used in it stay short
// however long the path to it is. Opened for searching only (O_PATH), as
// that is all a save needs of a folder.
struct Folder {
  fs::path path;  // as the target named it, for messages
  int fd;
};

class Folders {
 public:
  std::expected<Folder, int> open(const fs::path& dir) {
    for (const Opened& o : opened_) {
      if (o.path == dir) return Folder{o.path, o.fd.get()};
    }
    // "/." follows a final link to a folder, as opening the folder itself
    // would not.
    const fs::path inside = dir / ".";
    OwnedFd fd(::open(inside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    const int kept = fd.get();
    opened_.push_back(Opened{dir, std::move(fd)});
    return Folder{dir, kept};
  }

 private:
  struct Opened {
    fs::path path;
    OwnedFd fd;
  };
  std::vector<Opened> opened_;
};

// What one save keeps across its rounds.
struct Save {
  Folders folders;
  // Files without a name are linked in, and entries of a folder held by
  // descriptor are named, through /proc/self/fd.
  bool proc = ::access("/proc/self/fd", X_OK) == 0;
};

// "/proc/self/fd/N", the path of what a descriptor holds.
std::string self_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A named file this save made in a folder: closed and removed on every way
// out unless kept. Made and kept only while the signals are held.
class MadeFile {
 public:
  MadeFile(int folder, std::string name, int fd) : folder_(folder), name_(std::move(name)), fd_(fd) {
    if (name_.size() < sizeof pending_name) {
      std::memcpy(pending_name, name_.c_str(), name_.size() + 1);
      pending_folder = folder_;
      pending = 1;
    }
  }
  ~MadeFile() {
    HeldSignals held;
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      ::unlinkat(folder_, name_.c_str(), 0);
      pending = 0;
    }
  }
  MadeFile(const MadeFile&) = delete;
  MadeFile& operator=(const MadeFile&) = delete;

  const char* name() const { return name_.c_str(); }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void keep() {
    kept_ = true;
    pending = 0;
  }

 private:
  int folder_;
  std::string name_;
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

// A step that may end the round early: none lets it go on.
using Stop = std::optional<RoundResult>;

// The temporary file's error names the path it tried.
IoError temporary_error(int code, const fs::path& path) {
  std::string text =
      code == EEXIST ? std::string("too many temporary files exist") : os_error_text(code);
  return IoError{code, text + " at path " + korvel::quoted(lossy(path.native()))};
}

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// How many names a save tries for a temporary file before it gives up.
constexpr int most_temporary_names = 100;

// ".tmp" and six letters or digits, picked at random.
std::string temporary_name() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> raw{};
  if (::getrandom(raw.data(), raw.size(), GRND_NONBLOCK) != static_cast<ssize_t>(raw.size())) {
    // No entropy yet, early at boot: the time and a count still differ
    // from one try to the next, and the exclusive create settles the rest.
    static unsigned counter = 0;
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mixed = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^ (uint64_t{++counter} << 32) ^
                     static_cast<uint64_t>(::getpid());
    for (unsigned char& b : raw) b = static_cast<unsigned char>(mixed >>= 8);
  }
  std::string name = ".tmp";
  for (unsigned char b : raw) name += alphabet[b % alphabet.size()];
  return name;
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
// A descriptor opened for searching only cannot be flushed, so the folder
// is opened once more for that.
void flush_folder(const Folder& folder) {
  int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A named temporary file in the folder, made exclusively with `mode`. Its
// name is made before the file, so that nothing can fail between the two.
std::expected<void, IoError> make_temporary(const Folder& folder, mode_t mode, std::optional<MadeFile>& made) {
  std::string name;
  for (int tries = 0; tries < most_temporary_names; ++tries) {
    name = temporary_name();
    HeldSignals held;
    int fd = ::openat(folder.fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      made.emplace(folder.fd, std::move(name), fd);
      return {};
    }
    if (const int code = errno; code != EEXIST) return std::unexpected(temporary_error(code, folder.path / name));
  }
  return std::unexpected(temporary_error(EEXIST, folder.path / name));
}

// Reads the first number in a file of /proc/sys; 0 when it cannot.
int read_setting(const char* path) {
  OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  char text[16] = {};
  if (fd.get() < 0 || ::read(fd.get(), text, sizeof text - 1) <= 0) return 0;
  return text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : 0;
}

// The kernel's rule for what someone else may have planted in a sticky
// folder that others may write to, such as /tmp, applied whatever the
// machine sets: a link there is followed, a FIFO written into and a
// regular file written or replaced only for its owner, or when the
// folder's owner owns it too. Where the machine asks for it (level 2), a
// FIFO or a regular file is held to the rule also in a sticky folder that
// only its group may write to. Devices and sockets are no one's plant.
bool may_use(const struct stat& folder, const struct stat& node) {
  const char* level = S_ISFIFO(node.st_mode) ? "/proc/sys/fs/protected_fifos"
                      : S_ISREG(node.st_mode) ? "/proc/sys/fs/protected_regular"
                                              : nullptr;
  if (level == nullptr && !S_ISLNK(node.st_mode)) return true;
  if ((folder.st_mode & S_ISVTX) == 0 || node.st_uid == ::geteuid() || node.st_uid == folder.st_uid) return true;
  if ((folder.st_mode & S_IWOTH) != 0) return false;
  return (folder.st_mode & S_IWGRP) == 0 || level == nullptr || read_setting(level) < 2;
}

// The entry `name` in the folder, judged by that rule before anything is
// made to replace it.
Stop judge_entry(const Folder& folder, const std::string& name) {
  struct stat dir, entry;
  if (::fstatat(folder.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? RoundResult(Round{ENOENT}) : failure(errno);
  }
  if (::fstat(folder.fd, &dir) != 0) return failure(errno);
  if (!may_use(dir, entry)) return failure(EACCES);
  return std::nullopt;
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

constexpr const char* access_acl = "system.posix_acl_access";

// The access ACL of the file at `entry` put on the new file, or the one
// the new file inherited from its folder taken away where the old file
// has none: the replacement grants exactly what the old file granted. Read
// by path, never by opening the old file, which its owner may be unable
// to read. A file system without ACLs (EOPNOTSUPP, also ENOTSUP on Linux)
// has nothing to carry. 0, or the error that fails the save.
int carry_acl(const std::string& entry, int fd) {
  std::vector<char> acl;
  ssize_t n = -1;
  for (int tries = 0; tries < 4 && n < 0; ++tries) {  // ERANGE: it grew between the two reads
    n = ::getxattr(entry.c_str(), access_acl, nullptr, 0);
    if (n > 0) {
      acl.resize(static_cast<size_t>(n));
      n = ::getxattr(entry.c_str(), access_acl, acl.data(), acl.size());
    }
    if (n < 0 && errno != ERANGE) break;
  }
  if (n < 0 && errno == ENODATA) {
    return ::fremovexattr(fd, access_acl) == 0 || errno == ENODATA || errno == EOPNOTSUPP ? 0 : errno;
  }
  if (n < 0) return errno == EOPNOTSUPP ? 0 : errno;
  return ::fsetxattr(fd, access_acl, acl.data(), static_cast<size_t>(n), 0) == 0 || errno == EOPNOTSUPP ? 0 : errno;
}

// The target looked at again once the new file is written and flushed,
// as that takes its time: gone by now, it makes this the save of a new
// file; no longer a regular file, it is taken as what it now is.
// Otherwise the new file takes over its permissions, through the
// descriptor, as the temporary name may have been replaced meanwhile.
Stop take_over(const Folder& folder, const std::string& name, int fd, const Save& save) {
  if (auto stop = judge_entry(folder, name)) return stop;
  struct stat old, made;
  if (::fstatat(folder.fd, name.c_str(), &old, 0) != 0) {
    return errno == ENOENT ? RoundResult(Round{ENOENT}) : failure(errno);
  }
  if (!S_ISREG(old.st_mode)) return Round{EEXIST};
  if (::fstat(fd, &made) != 0 || ::fchmod(fd, carried_mode(old, made)) != 0) return failure(errno);
  const std::string entry = save.proc ? self_path(folder.fd) + "/" + name : (folder.path / name).native();
  if (int code = carry_acl(entry, fd); code != 0) return failure(code);
  return std::nullopt;
}

// Gives a file made without a name the name `name` in the folder: 0, or
// the error, EEXIST for a name taken, anything else where the folder's
// file system or a security rule refuses such a link.
int link_anonymous(int fd, const Folder& folder, const char* name) {
  return ::linkat(AT_FDCWD, self_path(fd).c_str(), folder.fd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A regular file replaced by a file made without a name: written, flushed
// and given the target's permissions while nothing can see it, then linked
// in under a temporary name and at once renamed over the target, with the
// signals held between the two. A killed save leaves a name behind only
// in those two system calls, never in the write. None where the file
// cannot be made so, or not linked in.
std::optional<RoundResult> replace_anonymous(const Folder& folder, const std::string& name, std::string_view bytes,
                                             const Save& save) {
  if (!save.proc) return std::nullopt;
  OwnedFd file(::openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // Whatever the reason, the named way tries again and names its path.
  if (file.get() < 0) return std::nullopt;
  if (auto w = write_and_flush(file.get(), bytes); !w) return std::unexpected(w.error());
  if (auto stop = take_over(folder, name, file.get(), save)) return *stop;
  {
    HeldSignals held;
    std::string tmp;
    int error = EEXIST;
    for (int tries = 0; tries < most_temporary_names && error == EEXIST; ++tries) {
      tmp = temporary_name();
      error = link_anonymous(file.get(), folder, tmp.c_str());
    }
    if (error == EEXIST) return std::unexpected(temporary_error(EEXIST, folder.path / tmp));
    if (error != 0) return std::nullopt;
    if (::renameat(folder.fd, tmp.c_str(), folder.fd, name.c_str()) != 0) {
      const int code = errno;
      ::unlinkat(folder.fd, tmp.c_str(), 0);
      return failure(code);
    }
  }
  flush_folder(folder);
  return saved;
}

// A regular file replaced through a named temporary file beside it.
RoundResult replace_through_temporary(const Folder& folder, const std::string& name, std::string_view bytes,
                                      const Save& save) {
  std::optional<MadeFile> tmp;
  if (auto m = make_temporary(folder, 0600, tmp); !m) return std::unexpected(m.error());
  if (auto w = write_and_flush(tmp->fd(), bytes); !w) return std::unexpected(w.error());
  if (auto stop = take_over(folder, name, tmp->fd(), save)) return *stop;
  if (::close(tmp->release()) != 0) return failure(errno);
  {
    HeldSignals held;
    if (::renameat(folder.fd, tmp->name(), folder.fd, name.c_str()) != 0) return failure(errno);
    tmp->keep();
  }
  flush_folder(folder);
  return saved;
}

// A regular file, or the link to one that the path names, is replaced: the
// entry the rename replaces is judged first, in its folder.
RoundResult replace(const fs::path& target, std::string_view bytes, Save& save) {
  auto folder = save.folders.open(folder_of(target));
  if (!folder) return failure(folder.error());
  const std::string name = target.filename().native();
  if (auto stop = judge_entry(*folder, name)) return *stop;
  if (auto made = replace_anonymous(*folder, name, bytes, save)) return *made;
  return replace_through_temporary(*folder, name, bytes, save);
}

// Whether a failed link says that the file system has no links at all.
bool no_links(int code) {
  return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EMLINK;  // EOPNOTSUPP is ENOTSUP
}

// The last way in, where the file system has no links at all: an empty
// file is made at the name, only while it is free, and the temporary
// file renamed over it. The name shows nothing, an empty file or the
// whole document, never a part. Runs with the signals held, so that no
// handler sees the empty file. A failed rename takes the empty file away
// again, but only while the name still shows it: where inode numbers go
// with names, as on FUSE file systems without their own, the number alone
// may match someone else's document.
RoundResult move_over_placeholder(const Folder& folder, const std::string& name, MadeFile& tmp) {
  OwnedFd placeholder(::openat(folder.fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (placeholder.get() < 0) return errno == EEXIST ? RoundResult(Round{EEXIST}) : failure(errno);
  struct stat made {};
  (void)::fstat(placeholder.get(), &made);
  placeholder.close();
  if (::renameat(folder.fd, tmp.name(), folder.fd, name.c_str()) != 0) {
    const int code = errno;
    struct stat now;
    if (made.st_ino != 0 && ::fstatat(folder.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(now.st_mode) && now.st_dev == made.st_dev && now.st_ino == made.st_ino && now.st_size == 0) {
      ::unlinkat(folder.fd, name.c_str(), 0);
    }
    return failure(code);
  }
  tmp.keep();
  return saved;
}

// Moves a finished temporary file to `name` only while that is free, with
// the signals held: a rename that replaces nothing; where the file system
// refuses that, a second link and the removal of the temporary name; where
// it has no links at all, over an empty file made at the name.
RoundResult move_in(const Folder& folder, const std::string& name, MadeFile& tmp) {
  HeldSignals held;
  auto not_moved = [](int code) { return code == EEXIST ? RoundResult(Round{EEXIST}) : failure(code); };
  if (::renameat2(folder.fd, tmp.name(), folder.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return not_moved(errno);
    if (::linkat(folder.fd, tmp.name(), folder.fd, name.c_str(), 0) != 0) {
      return no_links(errno) ? move_over_placeholder(folder, name, tmp) : not_moved(errno);
    }
    ::unlinkat(folder.fd, tmp.name(), 0);  // before the folder is flushed
  }
  tmp.keep();
  return saved;
}

// Where the folder's file system makes no files without a name, or does
// not link them in: a new file is made as a named temporary file, with
// the mode a plain create gives, and moved in.
RoundResult create_through_temporary(const Folder& folder, const std::string& name, std::string_view bytes) {
  std::optional<MadeFile> tmp;
  if (auto m = make_temporary(folder, 0666, tmp); !m) return std::unexpected(m.error());
  if (auto w = write_and_flush(tmp->fd(), bytes); !w) return std::unexpected(w.error());
  if (::close(tmp->release()) != 0) return failure(errno);
  auto moved = move_in(folder, name, *tmp);
  if (moved && moved->changed == 0) flush_folder(folder);
  return moved;
}

// A new file is made without a name in the folder, written and flushed,
// and only then linked in under `name`, which the link takes only if it
// is still free. Until then nothing can see the file, and a failure or a
// killed process leaves nothing behind to remove. None where the file
// system makes no such files or does not link them in, or /proc, through
// which the link is made, is not there.
std::optional<RoundResult> create_anonymous(const Folder& folder, const std::string& name, std::string_view bytes,
                                            const Save& save) {
  if (!save.proc) return std::nullopt;
  OwnedFd file(::openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return failure(errno);
  }
  if (auto w = write_and_flush(file.get(), bytes); !w) return std::unexpected(w.error());
  if (const int error = link_anonymous(file.get(), folder, name.c_str()); error != 0) {
    return error == EEXIST ? std::optional<RoundResult>(Round{EEXIST}) : std::nullopt;
  }
  flush_folder(folder);
  return saved;
}

constexpr int most_links = 40;  // as many as the kernel follows in one lookup

// One link followed by hand, judged in its folder first: where the link at
// `path` points, or none where `path` is no link. The look's own error as
// it is; EEXIST where the link went between the look and the read.
std::expected<std::optional<fs::path>, int> follow_link(const fs::path& path) {
  struct stat st, folder;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  if (::stat(folder_of(path).c_str(), &folder) != 0) return std::unexpected(errno);
  if (!may_use(folder, st)) return std::unexpected(EACCES);
  char link[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), link, sizeof link);
  if (n < 0) return std::unexpected(errno == EINVAL || errno == ENOENT ? EEXIST : errno);
  if (static_cast<size_t>(n) == sizeof link) return std::unexpected(ENAMETOOLONG);
  fs::path next(std::string(link, static_cast<size_t>(n)));
  return next.is_absolute() ? next : path.parent_path() / next;
}

// Where writing through the path creates a file when it names nothing: the
// path itself, or the end of a chain of links that points nowhere. The
// links are followed here, not by the kernel, so that the file is made
// exactly there and nowhere else; EEXIST when something turned up on the
// way since the path was looked at.
std::expected<fs::path, int> creation_point(fs::path path) {
  for (int links = 0; links <= most_links; ++links) {
    auto next = follow_link(path);
    if (!next) return next.error() == ENOENT ? std::expected<fs::path, int>(path) : std::unexpected(next.error());
    if (!*next) return std::unexpected(EEXIST);
    path = std::move(**next);
  }
  return std::unexpected(ELOOP);
}

// Whether the links that lead to a node written in place may be followed,
// judged as those followed by hand are, though the kernel follows them for
// the open. Whatever else stops the walk (a link of /proc that names a
// pipe, a node gone) is left to that open to say.
bool may_follow_to(fs::path path) {
  for (int links = 0; links <= most_links; ++links) {
    auto next = follow_link(path);
    if (!next) return next.error() != EACCES;
    if (!*next) return true;
    path = std::move(**next);
  }
  return true;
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
// that name, with the mode a plain create gives, and only if the name is
// still free; a file that took it meanwhile is never written into.
RoundResult write_new(const fs::path& target, std::string_view bytes, Save& save) {
  auto point = creation_point(target);
  if (!point) return point.error() == EEXIST ? RoundResult(Round{EEXIST}) : failure(point.error());
  if (!point->has_filename()) return failure(folder_name_error(*point));
  auto folder = save.folders.open(folder_of(*point));
  if (!folder) return failure(folder.error());
  const std::string name = point->filename().native();
  if (auto made = create_anonymous(*folder, name, bytes, save)) return *made;
  return create_through_temporary(*folder, name, bytes);
}

// Whether a FIFO, found through the descriptor `node` opened for the
// target, may be written under the rule for shared folders, judged in the
// folder that holds the FIFO itself. A pipe made by a process is in no
// folder.
bool may_write_fifo(int node, const fs::path& target, const struct stat& fifo, const Save& save) {
  std::string where;
  if (save.proc) {
    char link[PATH_MAX];
    ssize_t n = ::readlink(self_path(node).c_str(), link, sizeof link);
    if (n < 0 || static_cast<size_t>(n) == sizeof link) return false;
    where.assign(link, static_cast<size_t>(n));
  } else {
    char* real = ::realpath(target.c_str(), nullptr);
    if (real == nullptr) return false;
    where = real;
    std::free(real);
  }
  if (!where.starts_with('/')) return true;
  struct stat folder;
  return ::stat(folder_of(where).c_str(), &folder) == 0 && may_use(folder, fifo);
}

// Whether the descriptor is open on `file`.
bool is_open_as(const struct stat& file, int fd) {
  struct stat stream;
  return ::fstat(fd, &stream) == 0 && stream.st_dev == file.st_dev && stream.st_ino == file.st_ino;
}

// A device, a FIFO or a socket is written as it is, links followed (and
// judged). It is found first without being opened for writing, judged,
// and then opened as the very node found, without creating or truncating
// anything: a regular file that took its place meanwhile is replaced,
// never written into.
RoundResult write_in_place(const fs::path& target, std::string_view bytes, const Save& save) {
  if (!may_follow_to(target)) return failure(EACCES);
  OwnedFd node(::open(target.c_str(), O_PATH | O_CLOEXEC));
  if (node.get() < 0) return errno == ENOENT ? RoundResult(Round{ENOENT}) : failure(errno);
  struct stat found;
  if (::fstat(node.get(), &found) != 0) return failure(errno);
  if (S_ISREG(found.st_mode) || S_ISDIR(found.st_mode)) return Round{EEXIST};
  if (S_ISFIFO(found.st_mode) && !may_write_fifo(node.get(), target, found, save)) return failure(EACCES);
  const std::string opened_as = save.proc ? self_path(node.get()) : target.native();
  OwnedFd file(::open(opened_as.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? RoundResult(Round{ENOENT}) : failure(errno);
  if (!is_open_as(found, file.get())) return Round{EEXIST};
  if (auto w = write_all(file.get(), bytes); !w) return std::unexpected(w.error());
  if (::close(file.release()) != 0) return failure(errno);
  return saved;
}

// One look at the target and the write it calls for.
RoundResult save_round(const fs::path& target, std::string_view bytes, Save& save) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return errno == ENOENT ? write_new(target, bytes, save) : failure(errno);
  // Renaming over a link to a directory would replace the link; renaming
  // over a directory fails only once the temporary file is written.
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  // Renaming over a device, a FIFO or a socket would replace the node
  // instead of feeding it.
  if (!S_ISREG(st.st_mode)) return write_in_place(target, bytes, save);
  return replace(target, bytes, save);
}

}  // namespace

std::expected<void, IoError> save_atomically(const fs::path& target, std::string_view bytes) {
  Save save;
  RemoveOnSignal remove_on_signal;
  // Another process may make or remove the target between a look and a
  // write; each time that shows, the save starts over from a new look.
  constexpr int most_rounds = 8;
  int changed = 0;
  for (int round = 0; round < most_rounds; ++round) {
    auto r = save_round(target, bytes, save);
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
