// Put before the C library with LD_PRELOAD: stands in the way of a save,
// each way switched on by an environment variable.
//
//   KORVEL_SHIM_STOP_AT_WRITE  the process stops (SIGSTOP) before its first
//                              write to a regular file
//   KORVEL_SHIM_FAIL_FSYNC     every fsync of a regular file fails (ENOSPC)
//   KORVEL_SHIM_NO_TMPFILE     files without a name cannot be made (EOPNOTSUPP)
//   KORVEL_SHIM_NO_NOREPLACE   a rename that must not replace is refused (EINVAL)
//   KORVEL_SHIM_NO_LINK        no file gets a second name: link and linkat
//                              fail (EPERM), as on a file system without
//                              links ("no link")
//   KORVEL_SHIM_FAIL_RENAME    the first plain rename fails (EIO, "rename
//                              failed"); with the value "theirs", another
//                              process has just put a file of its own,
//                              holding "theirs", at the name the rename
//                              would replace ("theirs"); with "remade", it
//                              has removed what was there and made an
//                              empty file of its own in its place
//                              ("remade: inode came back" or "remade: new
//                              inode", and "remade: same times" where the
//                              new file's mtime and ctime are the old one's)
//   KORVEL_SHIM_MOVE_FOLDER    the folder KORVEL_SHIM_MOVE_FOLDER names is
//   KORVEL_SHIM_MOVE_FOLDER_TO renamed to KORVEL_SHIM_MOVE_FOLDER_TO before
//                              the first write to a regular file ("moved")
//   KORVEL_SHIM_MOVE_FOLDER_REMAKE  then the name it gives is removed from
//                              the moved folder and a new, empty folder is
//                              made at the old path ("remade folder")
//   KORVEL_SHIM_SLOW_PERMISSIONS  fchmod, fsetxattr and fremovexattr each
//                              wait this many milliseconds before they act
//                              ("slow fchmod", and so on)
//   KORVEL_SHIM_NO_MEMORY_ONCE_PLACED  once a link or rename has succeeded,
//                              every malloc, calloc and realloc fails
//                              ("placed"); not in a sanitized build, whose
//                              allocator is not reached through malloc
//   KORVEL_SHIM_NOTE_FOLDER_FSYNC  every fsync of a folder is done and its
//                              outcome noted: "folder fsync 0", or
//                              "folder fsync E" with the errno E
//   KORVEL_SHIM_SYSCTL_DIR     protected_fifos and protected_regular are
//                              read from this folder instead of
//                              /proc/sys/fs, to play a machine set to
//                              another level ("read protected_fifos", or
//                              protected_regular)
//   KORVEL_SHIM_RACE           another process seems to act on the path
//   KORVEL_SHIM_RACE_PATH      KORVEL_SHIM_RACE_PATH, once:
//     look     a file turns up there just before it is opened to be looked
//              at without following a link (O_PATH | O_NOFOLLOW)
//     file     a file turns up there just before a file is made or linked there
//     link     a link that points nowhere turns up there just then
//     flicker  a file turns up there just then, and is gone right after
//     folder   what is there becomes a link to its folder just before a
//              file is flushed
//     moved    what is there is renamed to KORVEL_SHIM_RACE_WITH just after
//              it is opened with O_PATH
//     swapped  KORVEL_SHIM_RACE_WITH is renamed over it just before it is
//              opened with O_PATH
//     gone     it is removed just before an access ACL is first read
//
// KORVEL_SHIM_RACE_PATH is a full path; a call that names a file by a
// folder it holds open and a name in it is matched by the folder's path
// and that name.
//
// Each thing it does adds a line to the file KORVEL_SHIM_NOTES names, so a
// test can tell that the shim was there at all.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool on(const char* name) { return ::getenv(name) != nullptr; }

void note(const char* line) {
  const char* notes = ::getenv("KORVEL_SHIM_NOTES");
  if (notes == nullptr) return;
  int saved = errno;
  int out = real<int (*)(const char*, int, ...)>("open")(notes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    (void)!real<ssize_t (*)(int, const void*, size_t)>("write")(out, line, strlen(line));
    (void)!real<ssize_t (*)(int, const void*, size_t)>("write")(out, "\n", 1);
    ::close(out);
  }
  errno = saved;
}

bool has_type(int fd, mode_t type) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool is_regular(int fd) { return has_type(fd, S_IFREG); }

// The full path of `name` as a call relative to the folder open as `dir`
// names it; a name the folder plays no part in, as given.
std::string full_path(int dir, const char* name) {
  if (name == nullptr) return "";
  if (name[0] == '/' || dir == AT_FDCWD) return name;
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", dir);
  char folder[8192];
  ssize_t n = ::readlink(self, folder, sizeof folder);
  if (n <= 0 || static_cast<size_t>(n) == sizeof folder) return name;
  return std::string(folder, static_cast<size_t>(n)) + "/" + name;
}

// The race asked for, when `path` is its path; unset once it has happened.
const char* race_at(const std::string& path) {
  const char* race = ::getenv("KORVEL_SHIM_RACE");
  const char* at = ::getenv("KORVEL_SHIM_RACE_PATH");
  if (race == nullptr || at == nullptr || path != at) return nullptr;
  return race;
}

void turn_up(const char* path, bool as_link) {
  int saved = errno;
  if (as_link) {
    (void)::symlink("elsewhere", path);
  } else {
    int fd = real<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!real<ssize_t (*)(int, const void*, size_t)>("write")(fd, "theirs", 6);
      ::close(fd);
    }
  }
  errno = saved;
}

// Runs `make`, which makes or links a file at `path`, with the race around it.
template <class Make>
int around_make(const std::string& path, Make make) {
  const char* race = race_at(path);
  if (race == nullptr || strcmp(race, "look") == 0) return make();
  turn_up(path.c_str(), strcmp(race, "link") == 0);
  int r = make();
  int saved = errno;
  if (strcmp(race, "flicker") == 0) ::unlink(path.c_str());
  note(race);
  errno = saved;
  // Once is enough: a second round must find the way clear.
  ::unsetenv("KORVEL_SHIM_RACE");
  return r;
}

// Runs `open`, which opens `path` with O_PATH to look at what is there,
// with the race around it.
template <class Open>
int around_look(const std::string& path, int flags, Open open) {
  const char* race = race_at(path);
  const char* with = ::getenv("KORVEL_SHIM_RACE_WITH");
  if (race == nullptr) return open();
  auto done = [&](const char* what) {
    note(what);
    ::unsetenv("KORVEL_SHIM_RACE");
  };
  if (strcmp(race, "look") == 0 && (flags & O_NOFOLLOW) != 0) {
    turn_up(path.c_str(), false);
    done("look");
  } else if (strcmp(race, "swapped") == 0 && with != nullptr) {
    int saved = errno;
    if (real<int (*)(const char*, const char*)>("rename")(with, path.c_str()) == 0) done("swapped");
    errno = saved;
  }
  int fd = open();
  race = race_at(path);
  if (fd >= 0 && race != nullptr && strcmp(race, "moved") == 0 && with != nullptr) {
    int saved = errno;
    if (real<int (*)(const char*, const char*)>("rename")(path.c_str(), with) == 0) done("moved");
    errno = saved;
  }
  return fd;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

bool refuse_tmpfile(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || !on("KORVEL_SHIM_NO_TMPFILE")) return false;
  note("no tmpfile");
  errno = EOPNOTSUPP;
  return true;
}

bool refuse_link() {
  if (!on("KORVEL_SHIM_NO_LINK")) return false;
  note("no link");
  errno = EPERM;
  return true;
}

// The file read in place of one of the kernel's settings for sticky
// folders; `path` itself for any other.
const char* setting_path(const char* path, std::string& replaced) {
  const char* dir = ::getenv("KORVEL_SHIM_SYSCTL_DIR");
  if (dir == nullptr || path == nullptr) return path;
  for (const char* setting : {"protected_fifos", "protected_regular"}) {
    if (std::string("/proc/sys/fs/") + setting != path) continue;
    replaced = std::string(dir) + "/" + setting;
    note((std::string("read ") + setting).c_str());
    return replaced.c_str();
  }
  return path;
}

// Another process removes what is at `to` and makes an empty file of its
// own there, as a file system that hands a freed inode number out again
// at once may give it the old number.
void remake_empty(int to_dir, const char* to) {
  struct stat before {}, after {};
  const bool was = ::fstatat(to_dir, to, &before, AT_SYMLINK_NOFOLLOW) == 0;
  (void)::unlinkat(to_dir, to, 0);
  int fd = real<int (*)(int, const char*, int, ...)>("openat")(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                                               0644);
  if (fd < 0) return;
  const bool made = ::fstat(fd, &after) == 0;
  ::close(fd);
  if (!was || !made) return;
  const bool same_inode = before.st_ino == after.st_ino && before.st_dev == after.st_dev;
  note(same_inode ? "remade: inode came back" : "remade: new inode");
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  if (same(before.st_mtim, after.st_mtim) && same(before.st_ctim, after.st_ctim)) note("remade: same times");
}

// The failure of the first plain rename, which `to` in `to_dir` names the
// destination of; false when it is not asked for, or has happened.
bool fail_rename(int to_dir, const char* to) {
  static bool failed = false;
  const char* how = ::getenv("KORVEL_SHIM_FAIL_RENAME");
  if (how == nullptr || failed) return false;
  failed = true;
  if (strcmp(how, "theirs") == 0) {
    (void)::unlinkat(to_dir, to, 0);
    int fd = real<int (*)(int, const char*, int, ...)>("openat")(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                                                 0644);
    if (fd >= 0) {
      (void)!real<ssize_t (*)(int, const void*, size_t)>("write")(fd, "theirs", 6);
      ::close(fd);
    }
    note("theirs");
  }
  if (strcmp(how, "remade") == 0) remake_empty(to_dir, to);
  note("rename failed");
  errno = EIO;
  return true;
}

// What open and openat do around the real call, which `open_path` makes
// for the path it is given.
template <class Open>
int opening(int dir, const char* path, int flags, Open open_path) {
  if (refuse_tmpfile(flags)) return -1;
  std::string replaced;
  path = setting_path(path, replaced);
  auto call = [&] { return open_path(path); };
  if ((flags & O_CREAT) != 0) return around_make(full_path(dir, path), call);
  if ((flags & O_PATH) != 0) return around_look(full_path(dir, path), flags, call);
  return call();
}

// Whether allocation fails from now on.
bool no_memory = false;

// A link or rename's result, noted where memory is to run out once the
// document has a name.
int placing(int result) {
  if (result == 0 && !no_memory && on("KORVEL_SHIM_NO_MEMORY_ONCE_PLACED")) {
    note("placed");
    no_memory = true;
  }
  return result;
}

// Waits before a call that sets a file's permissions, where asked to.
void slow_permissions(const char* call) {
  const char* ms = ::getenv("KORVEL_SHIM_SLOW_PERMISSIONS");
  if (ms == nullptr) return;
  int saved = errno;
  note((std::string("slow ") + call).c_str());
  ::usleep(static_cast<useconds_t>(atoi(ms)) * 1000);
  errno = saved;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return opening(AT_FDCWD, path, flags, [&](const char* opened) {
    return real<int (*)(const char*, int, ...)>("open")(opened, flags, mode);
  });
}

// The same function under its other name, which large-file builds call.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return opening(dir, path, flags, [&](const char* opened) {
    return real<int (*)(int, const char*, int, ...)>("openat")(dir, opened, flags, mode);
  });
}

int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

ssize_t write(int fd, const void* buf, size_t n) {
  static bool moved = false;
  if (!moved && on("KORVEL_SHIM_MOVE_FOLDER") && is_regular(fd)) {
    moved = true;
    int saved = errno;
    const char* from = ::getenv("KORVEL_SHIM_MOVE_FOLDER");
    const char* to = ::getenv("KORVEL_SHIM_MOVE_FOLDER_TO");
    if (to != nullptr && real<int (*)(const char*, const char*)>("rename")(from, to) == 0) {
      note("moved");
      if (const char* name = ::getenv("KORVEL_SHIM_MOVE_FOLDER_REMAKE")) {
        (void)::unlink((std::string(to) + "/" + name).c_str());
        if (::mkdir(from, 0755) == 0) note("remade folder");
      }
    }
    errno = saved;
  }
  static bool stopped = false;
  if (!stopped && on("KORVEL_SHIM_STOP_AT_WRITE") && is_regular(fd)) {
    stopped = true;
    note("stopped");
    ::raise(SIGSTOP);
  }
  return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, n);
}

int fsync(int fd) {
  const char* at = ::getenv("KORVEL_SHIM_RACE_PATH");
  const char* race = at != nullptr ? race_at(at) : nullptr;
  if (race != nullptr && strcmp(race, "folder") == 0 && is_regular(fd)) {
    ::unlink(at);
    (void)::symlink(".", at);
    note(race);
    ::unsetenv("KORVEL_SHIM_RACE");
  }
  if (on("KORVEL_SHIM_FAIL_FSYNC") && is_regular(fd)) {
    note("fsync failed");
    errno = ENOSPC;
    return -1;
  }
  if (on("KORVEL_SHIM_NOTE_FOLDER_FSYNC") && has_type(fd, S_IFDIR)) {
    int r = real<int (*)(int)>("fsync")(fd);
    int saved = errno;
    note(("folder fsync " + std::to_string(r == 0 ? 0 : saved)).c_str());
    errno = saved;
    return r;
  }
  return real<int (*)(int)>("fsync")(fd);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (refuse_link()) return -1;
  return placing(around_make(full_path(to_dir, to), [&] {
    return real<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
  }));
}

int link(const char* from, const char* to) {
  if (refuse_link()) return -1;
  return placing(around_make(full_path(AT_FDCWD, to),
                             [&] { return real<int (*)(const char*, const char*)>("link")(from, to); }));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (flags != 0 && on("KORVEL_SHIM_NO_NOREPLACE")) {
    note("no noreplace");
    errno = EINVAL;
    return -1;
  }
  return placing(around_make(full_path(to_dir, to), [&] {
    return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_dir, from, to_dir, to,
                                                                                    flags);
  }));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (fail_rename(to_dir, to)) return -1;
  return placing(real<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to));
}

int rename(const char* from, const char* to) {
  if (fail_rename(AT_FDCWD, to)) return -1;
  return placing(real<int (*)(const char*, const char*)>("rename")(from, to));
}

int fchmod(int fd, mode_t mode) {
  slow_permissions("fchmod");
  return real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  slow_permissions("fsetxattr");
  return real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
  slow_permissions("fremovexattr");
  return real<int (*)(int, const char*)>("fremovexattr")(fd, name);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  const char* at = ::getenv("KORVEL_SHIM_RACE_PATH");
  const char* race = at != nullptr ? race_at(at) : nullptr;
  if (race != nullptr && strcmp(race, "gone") == 0 && strcmp(name, "system.posix_acl_access") == 0) {
    int saved = errno;
    if (::unlink(at) == 0) note("gone");
    ::unsetenv("KORVEL_SHIM_RACE");
    errno = saved;
  }
  return real<ssize_t (*)(const char*, const char*, void*, size_t)>("getxattr")(path, name, value, size);
}

#if !defined(__SANITIZE_ADDRESS__)
// glibc's own allocator, under the names it keeps for those who wrap it.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t size) {
  if (no_memory) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (no_memory) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  if (no_memory && size != 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(old, size);
}
#endif

}  // extern "C"
