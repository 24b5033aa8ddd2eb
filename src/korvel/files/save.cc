#include "korvel/files/save.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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

// A folder a round of the save works in, opened for searching only
// (O_PATH), as that is all a save needs of a folder, and used by
// descriptor from then on: renamed or moved meanwhile, it takes the round
// along, as an open file would, and the names used in it stay short
// however long the path to it is. A new round opens it anew.
struct Folder {
  fs::path path;  // as the target or a link named it, for messages
  OwnedFd fd;
};

// `dir`, relative to the folder open as `base`; "/." follows a final link
// to a folder, as opening the folder itself would not.
std::expected<Folder, int> open_folder(int base, const fs::path& dir, fs::path shown) {
  OwnedFd fd(::openat(base, (dir / ".").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  return Folder{std::move(shown), std::move(fd)};
}

// What one save keeps across its rounds: whether files without a name can
// be linked in, and nodes held by descriptor named, through /proc/self/fd.
struct Save {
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
  int fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    int fd = ::openat(folder.fd.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      made.emplace(folder.fd.get(), std::move(name), fd);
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

// A node the walk opened, judged by that rule in the folder that holds it.
Stop judge(const Folder& folder, const struct stat& node) {
  struct stat dir;
  if (::fstat(folder.fd.get(), &dir) != 0) return failure(errno);
  if (!may_use(dir, node)) return failure(EACCES);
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

// The regular file a round replaces: the entry the rename replaces, as the
// walk first saw it, and the file its permissions come from (that entry,
// or the file a link there leads to), held open until the second look.
struct Replaced {
  const Folder& folder;
  const std::string& name;
  const struct stat& seen;
  int node;
  const fs::path& path;  // as given, to read the ACL by where /proc is missing
};

// The access ACL of the replaced file put on the new file, or the one the
// new file inherited from its folder taken away where the old file has
// none: the replacement grants exactly what the old file granted. Read
// through the node held, never by opening it for reading, which its owner
// may be unable to do, and whether or not its name is still there. A file
// system without ACLs (EOPNOTSUPP, also ENOTSUP on Linux) has nothing to
// carry. 0, or the error that fails the save.
int carry_acl(const Replaced& target, int fd, const Save& save) {
  const std::string from = save.proc ? self_path(target.node) : target.path.native();
  std::vector<char> acl;
  ssize_t n = -1;
  for (int tries = 0; tries < 4 && n < 0; ++tries) {  // ERANGE: it grew between the two reads
    n = ::getxattr(from.c_str(), access_acl, nullptr, 0);
    if (n > 0) {
      acl.resize(static_cast<size_t>(n));
      n = ::getxattr(from.c_str(), access_acl, acl.data(), acl.size());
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
// as that takes its time: gone by now, or another node at the name, the
// round starts over from the path. Otherwise the new file takes over the
// replaced file's permissions, through its descriptor, as a temporary name
// may have been replaced meanwhile: the ACL first, so that the mode never
// grants through a mask what the ACL is still to take away, then the mode,
// whose group bits are the ACL's mask where there is one and which alone
// carries the set-ID bits.
Stop take_over(const Replaced& target, int fd, const Save& save) {
  struct stat now;
  if (::fstatat(target.folder.fd.get(), target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? RoundResult(Round{ENOENT}) : failure(errno);
  }
  if (now.st_dev != target.seen.st_dev || now.st_ino != target.seen.st_ino) return Round{EEXIST};
  if (auto stop = judge(target.folder, now)) return stop;
  struct stat old, made;
  if (::fstat(target.node, &old) != 0 || ::fstat(fd, &made) != 0) return failure(errno);
  if (int code = carry_acl(target, fd, save); code != 0) {
    return code == ENOENT && !save.proc ? RoundResult(Round{ENOENT}) : failure(code);
  }
  if (::fchmod(fd, carried_mode(old, made)) != 0) return failure(errno);
  return std::nullopt;
}

// Gives a file made without a name the name `name` in the folder: 0, or
// the error, EEXIST for a name taken, anything else where the folder's
// file system or a security rule refuses such a link.
int link_anonymous(int fd, const Folder& folder, const char* name) {
  return ::linkat(AT_FDCWD, self_path(fd).c_str(), folder.fd.get(), name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A regular file replaced by a file made without a name: written, flushed
// and given the target's permissions while nothing can see it, then linked
// in under a temporary name and at once renamed over the target, with the
// signals held between the two. A killed save leaves a name behind only
// in those two system calls, never in the write. None where the file
// cannot be made so, or not linked in.
std::optional<RoundResult> replace_anonymous(const Replaced& target, std::string_view bytes, const Save& save) {
  if (!save.proc) return std::nullopt;
  const Folder& folder = target.folder;
  OwnedFd file(::openat(folder.fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // Whatever the reason, the named way tries again and names its path.
  if (file.get() < 0) return std::nullopt;
  if (auto w = write_and_flush(file.get(), bytes); !w) return std::unexpected(w.error());
  if (auto stop = take_over(target, file.get(), save)) return *stop;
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
    if (::renameat(folder.fd.get(), tmp.c_str(), folder.fd.get(), target.name.c_str()) != 0) {
      const int code = errno;
      ::unlinkat(folder.fd.get(), tmp.c_str(), 0);
      return failure(code);
    }
  }
  flush_folder(folder);
  return saved;
}

// A regular file replaced through a named temporary file beside it.
RoundResult replace_through_temporary(const Replaced& target, std::string_view bytes, const Save& save) {
  const Folder& folder = target.folder;
  std::optional<MadeFile> tmp;
  if (auto m = make_temporary(folder, 0600, tmp); !m) return std::unexpected(m.error());
  if (auto w = write_and_flush(tmp->fd(), bytes); !w) return std::unexpected(w.error());
  if (auto stop = take_over(target, tmp->fd(), save)) return *stop;
  if (::close(tmp->release()) != 0) return failure(errno);
  {
    HeldSignals held;
    if (::renameat(folder.fd.get(), tmp->name(), folder.fd.get(), target.name.c_str()) != 0) return failure(errno);
    tmp->keep();
  }
  flush_folder(folder);
  return saved;
}

// Whether a failed link says that the file system has no links at all.
bool no_links(int code) {
  return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EMLINK;  // EOPNOTSUPP is ENOTSUP
}

// Whether the name still shows the very empty file made as `made`. The
// inode number alone is not enough: a file system may hand a freed number
// out again at once, or, as FUSE file systems without numbers of their
// own do, go by the name. Asked of the file system itself, not of the
// attribute cache, which on FUSE may still hold what another client has
// since changed.
bool still_shows(const Folder& folder, const std::string& name, const struct stat& made) {
  struct statx now;
  constexpr unsigned wanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if (made.st_ino == 0 ||
      ::statx(folder.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, wanted, &now) != 0 ||
      (now.stx_mask & wanted) != wanted) {
    return false;
  }
  auto same_time = [](const struct statx_timestamp& t, const struct timespec& s) {
    return t.tv_sec == s.tv_sec && t.tv_nsec == static_cast<uint32_t>(s.tv_nsec);
  };
  return S_ISREG(now.stx_mode) && makedev(now.stx_dev_major, now.stx_dev_minor) == made.st_dev &&
         now.stx_ino == made.st_ino && now.stx_size == 0 && same_time(now.stx_mtime, made.st_mtim) &&
         same_time(now.stx_ctime, made.st_ctim);
}

// The last way in, where the file system has no links at all: an empty
// file is made at the name, only while it is free, and the temporary
// file renamed over it. The name shows nothing, an empty file or the
// whole document, never a part. Runs with the signals held, so that no
// handler sees the empty file. A failed rename takes the empty file away
// again, but only while the name still shows that very file.
RoundResult move_over_placeholder(const Folder& folder, const std::string& name, MadeFile& tmp) {
  OwnedFd placeholder(::openat(folder.fd.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (placeholder.get() < 0) return errno == EEXIST ? RoundResult(Round{EEXIST}) : failure(errno);
  struct stat made {};
  (void)::fstat(placeholder.get(), &made);
  placeholder.close();
  if (::renameat(folder.fd.get(), tmp.name(), folder.fd.get(), name.c_str()) != 0) {
    const int code = errno;
    if (still_shows(folder, name, made)) ::unlinkat(folder.fd.get(), name.c_str(), 0);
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
  const int dir = folder.fd.get();
  if (::renameat2(dir, tmp.name(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return not_moved(errno);
    if (::linkat(dir, tmp.name(), dir, name.c_str(), 0) != 0) {
      return no_links(errno) ? move_over_placeholder(folder, name, tmp) : not_moved(errno);
    }
    ::unlinkat(dir, tmp.name(), 0);  // before the folder is flushed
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
  OwnedFd file(::openat(folder.fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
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

// Whether the descriptor is open on `file`.
bool is_open_as(const struct stat& file, int fd) {
  struct stat stream;
  return ::fstat(fd, &stream) == 0 && stream.st_dev == file.st_dev && stream.st_ino == file.st_ino;
}

// A device, a FIFO or a socket is written as it is: the node the walk
// holds, as `found`, is opened for writing as that very node, without
// creating or truncating anything. Without /proc it is opened by its name
// in its folder, and a node found there in its place, a regular file
// included, is never written into: the round starts over.
RoundResult write_in_place(const Folder& folder, const std::string& name, int node, const struct stat& found,
                           std::string_view bytes, const Save& save) {
  constexpr int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
  OwnedFd file(save.proc ? ::open(self_path(node).c_str(), flags)
                         : ::openat(folder.fd.get(), name.c_str(), flags | O_NOFOLLOW));
  if (file.get() < 0) return errno == ENOENT || errno == ELOOP ? RoundResult(Round{errno}) : failure(errno);
  if (!is_open_as(found, file.get())) return Round{EEXIST};
  if (auto w = write_all(file.get(), bytes); !w) return std::unexpected(w.error());
  if (::close(file.release()) != 0) return failure(errno);
  return saved;
}

constexpr int most_links = 40;  // as many as the kernel follows in one lookup

// A name that ends in "/" (or none at all) can only be a folder's, and
// making one is no save: refused as the system refuses it, as a folder
// where the folders before it are there. `path` is taken from the folder
// open as `base`.
int folder_name_error(int base, const fs::path& path) {
  if (path.empty()) return ENOENT;
  struct stat st;
  if (::fstatat(base, path.c_str(), &st, 0) == 0) return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
  if (errno != ENOENT) return errno;
  return ::fstatat(base, folder_of(path.parent_path()).c_str(), &st, 0) == 0 ? EISDIR : errno;
}

// Whether the folder is one of /proc, whose links name pipes, sockets and
// deleted files rather than paths: only the kernel can follow those.
bool is_proc(const Folder& folder) {
  struct statfs about;
  return ::fstatfs(folder.fd.get(), &about) == 0 && about.f_type == PROC_SUPER_MAGIC;
}

// One round: a walk from the path by descriptors, each node judged as it
// is opened and then used through the descriptor judged, never looked up
// again by name. The folder of the path is opened, then the entry in it
// without following a link; a link is read and the walk goes on from its
// folder. The walk ends on a free name, where a new file is made; on a
// regular file, whose permissions the file that replaces the entry of the
// path as given takes over; or on a device, FIFO or socket, written as it
// is. The folders on the way are left to the kernel, as with any open.
//
// Judged: every node the walk opens, in the folder that holds it: the
// entry of the path as given, which a replace replaces, every link, and
// the node at the end, which is written into or gives the new file its
// permissions. A node that a link of /proc leads to is a descriptor this
// process already holds, opened by whoever started it, and is used as it
// is.
//
// What a round holds does not grow with the links on the way: the entry
// of the path as given, until the second look, so that the node it names
// stays the one seen; the node the walk stands on; the folders it works
// in. A link is closed once read.
RoundResult save_round(const fs::path& target, std::string_view bytes, const Save& save) {
  if (!target.has_filename()) return failure(folder_name_error(AT_FDCWD, target));
  auto opened = open_folder(AT_FDCWD, folder_of(target), folder_of(target));
  if (!opened) return failure(opened.error());
  const Folder first = std::move(*opened);
  const std::string first_name = target.filename().native();
  struct stat first_seen {};
  OwnedFd first_link(-1);  // the entry of the path as given, where the walk has moved on from it
  OwnedFd node(-1);
  std::optional<Folder> later;  // the folder a link led to
  const Folder* folder = &first;
  std::string name = first_name;
  for (int links = 0;;) {
    node = OwnedFd(::openat(folder->fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (node.get() < 0) {
      if (errno != ENOENT) return failure(errno);
      // A free name: the file is made whole, with the mode a plain create
      // gives, and takes the name only while it is still free.
      if (auto made = create_anonymous(*folder, name, bytes, save)) return *made;
      return create_through_temporary(*folder, name, bytes);
    }
    struct stat found;
    if (::fstat(node.get(), &found) != 0) return failure(errno);
    if (links == 0) first_seen = found;
    if (auto stop = judge(*folder, found)) return *stop;
    if (S_ISLNK(found.st_mode)) {
      if (++links > most_links) return failure(ELOOP);
      OwnedFd link = std::move(node);
      auto done_with_link = [&] {
        if (links == 1) first_link = std::move(link);
        link.close();
      };
      if (!is_proc(*folder)) {
        char text[PATH_MAX];
        const ssize_t n = ::readlinkat(link.get(), "", text, sizeof text);
        if (n <= 0) return failure(n < 0 ? errno : ENOENT);
        if (static_cast<size_t>(n) == sizeof text) return failure(ENAMETOOLONG);
        done_with_link();
        const fs::path next(std::string(text, static_cast<size_t>(n)));
        if (!next.has_filename()) return failure(folder_name_error(folder->fd.get(), next));
        if (next.has_parent_path()) {
          const fs::path dir = next.parent_path();
          auto in = open_folder(folder->fd.get(), dir, next.is_absolute() ? dir : folder->path / dir);
          if (!in) return failure(in.error());
          folder = &later.emplace(std::move(*in));
        }
        name = next.filename().native();
        continue;
      }
      node = OwnedFd(::openat(folder->fd.get(), name.c_str(), O_PATH | O_CLOEXEC));
      if (node.get() < 0) return errno == ENOENT ? RoundResult(Round{ENOENT}) : failure(errno);
      done_with_link();
      if (::fstat(node.get(), &found) != 0) return failure(errno);
    }
    if (S_ISDIR(found.st_mode)) return failure(EISDIR);
    if (!S_ISREG(found.st_mode)) return write_in_place(*folder, name, node.get(), found, bytes, save);
    const Replaced replaced{first, first_name, first_seen, node.get(), target};
    if (auto made = replace_anonymous(replaced, bytes, save)) return *made;
    return replace_through_temporary(replaced, bytes, save);
  }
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
