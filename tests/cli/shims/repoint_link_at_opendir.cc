// Put before the C library with LD_PRELOAD: just before the directory
// KORVEL_SHIM_OPENDIR names is opened, the link KORVEL_SHIM_REPOINT_WITH
// names is renamed over it, as if someone re-pointed the link between the
// stat that found a directory there and the open. The rename happens once
// (the prepared link is gone after it) and adds a line to the file
// KORVEL_SHIM_NOTES names, so a test can tell that the shim was there.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" DIR* opendir(const char* name) {
  const char* watched = ::getenv("KORVEL_SHIM_OPENDIR");
  const char* replacement = ::getenv("KORVEL_SHIM_REPOINT_WITH");
  if (watched != nullptr && replacement != nullptr && ::strcmp(name, watched) == 0 &&
      ::rename(replacement, name) == 0) {
    if (const char* notes = ::getenv("KORVEL_SHIM_NOTES")) {
      int out = ::open(notes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out >= 0) {
        (void)!::write(out, "link re-pointed\n", 16);
        ::close(out);
      }
    }
  }
  using Opendir = DIR* (*)(const char*);
  static const auto real = reinterpret_cast<Opendir>(::dlsym(RTLD_NEXT, "opendir"));
  return real(name);
}
