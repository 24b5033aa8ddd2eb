// Put before the C library with LD_PRELOAD: stands in the way of a save,
// each way switched on by an environment variable.
//
//   KORVEL_SHIM_STOP_AT_WRITE  the process stops (SIGSTOP) before its first
//                              write to a regular file
//   KORVEL_SHIM_FAIL_FSYNC     every fsync of a regular file fails (ENOSPC)
//   KORVEL_SHIM_NO_TMPFILE     files without a name cannot be made (EOPNOTSUPP)
//   KORVEL_SHIM_NO_NOREPLACE   a rename that must not replace is refused (EINVAL)
//   KORVEL_SHIM_RACE           another process seems to act on the path
//   KORVEL_SHIM_RACE_PATH      KORVEL_SHIM_RACE_PATH, once:
//     look     a file turns up there just before the second look at it
//     file     a file turns up there just before a file is made or linked there
//     link     a link that points nowhere turns up there just then
//     flicker  a file turns up there just then, and is gone right after
//     folder   what is there becomes a link to its folder just before a
//              file is flushed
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

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool on(const char* name) { return ::getenv(name) != nullptr; }

void note(const char* line) {
  const char* notes = ::getenv("KORVEL_SHIM_NOTES");
  if (notes == nullptr) return;
  int out = real<int (*)(const char*, int, ...)>("open")(notes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return;
  (void)!real<ssize_t (*)(int, const void*, size_t)>("write")(out, line, strlen(line));
  (void)!real<ssize_t (*)(int, const void*, size_t)>("write")(out, "\n", 1);
  ::close(out);
}

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The race asked for, when `path` is its path; unset once it has happened.
const char* race_at(const char* path) {
  const char* race = ::getenv("KORVEL_SHIM_RACE");
  const char* at = ::getenv("KORVEL_SHIM_RACE_PATH");
  if (race == nullptr || at == nullptr || path == nullptr || strcmp(path, at) != 0) return nullptr;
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
int around_make(const char* path, Make make) {
  const char* race = race_at(path);
  if (race == nullptr || strcmp(race, "look") == 0) return make();
  turn_up(path, strcmp(race, "link") == 0);
  int r = make();
  int saved = errno;
  if (strcmp(race, "flicker") == 0) ::unlink(path);
  note(race);
  errno = saved;
  // Once is enough: a second round must find the way clear.
  ::unsetenv("KORVEL_SHIM_RACE");
  return r;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  if ((flags & O_TMPFILE) == O_TMPFILE && on("KORVEL_SHIM_NO_TMPFILE")) {
    note("no tmpfile");
    errno = EOPNOTSUPP;
    return -1;
  }
  auto call = [&] { return real<int (*)(const char*, int, ...)>("open")(path, flags, mode); };
  if ((flags & O_CREAT) != 0) return around_make(path, call);
  return call();
}

// The same function under its other name, which large-file builds call.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

ssize_t write(int fd, const void* buf, size_t n) {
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
  return real<int (*)(int)>("fsync")(fd);
}

// The look just before a file is made: the save has already found
// nothing there once.
int lstat(const char* path, struct stat* st) {
  const char* race = race_at(path);
  if (race != nullptr && strcmp(race, "look") == 0) {
    turn_up(path, false);
    note("look");
    ::unsetenv("KORVEL_SHIM_RACE");
  }
  return real<int (*)(const char*, struct stat*)>("lstat")(path, st);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return around_make(to, [&] { return real<int (*)(int, const char*, int, const char*, int)>("linkat")(
                                   from_dir, from, to_dir, to, flags); });
}

int link(const char* from, const char* to) {
  return around_make(to, [&] { return real<int (*)(const char*, const char*)>("link")(from, to); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (flags != 0 && on("KORVEL_SHIM_NO_NOREPLACE")) {
    note("no noreplace");
    errno = EINVAL;
    return -1;
  }
  return around_make(to, [&] { return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
                                   from_dir, from, to_dir, to, flags); });
}

}  // extern "C"
