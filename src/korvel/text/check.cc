#include "korvel/text/check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel {

void check_failed(const char* what, const char* file, int line) {
  // The file's own name is enough to find the check; the build's
  // directories are not part of the message.
  const char* slash = std::strrchr(file, '/');
  std::fprintf(stderr, "korvel: internal error: %s (%s:%d)\n", what, slash ? slash + 1 : file, line);
  std::fflush(stderr);
  std::abort();
}

void broken_invariant(std::string_view change, std::string_view why) {
  std::fprintf(stderr, "korvel: internal error: %.*s failed: %.*s\n", static_cast<int>(change.size()), change.data(),
               static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvel
