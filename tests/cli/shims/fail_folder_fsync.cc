// Put before the C library with LD_PRELOAD: every fsync of a folder fails
// with EIO, as on a disk that stops answering just after a rename. Each
// failure it makes adds a line to the file KORVEL_SHIM_NOTES names, so a
// test can tell that the shim was there at all.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (const char* notes = ::getenv("KORVEL_SHIM_NOTES")) {
      int out = ::open(notes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out >= 0) {
        (void)!::write(out, "folder fsync failed\n", 20);
        ::close(out);
      }
    }
    errno = EIO;
    return -1;
  }
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
