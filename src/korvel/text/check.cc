#include "korvel/text/check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel {
namespace {

FlushBeforeAbort flush_before_abort = nullptr;

// Taken before it is called, so that a check failing inside the flush
// stops at once rather than going round again.
void flush_output() {
  FlushBeforeAbort flush = flush_before_abort;
  flush_before_abort = nullptr;
  if (flush) flush();
}

}  // namespace

void set_flush_before_abort(FlushBeforeAbort flush) { flush_before_abort = flush; }

void check_failed(const char* what, const char* file, int line) {
  flush_output();
  // The file's own name is enough to find the check; the build's
  // directories are not part of the message.
  const char* slash = std::strrchr(file, '/');
  std::fprintf(stderr, "korvel: internal error: %s (%s:%d)\n", what, slash ? slash + 1 : file, line);
  std::fflush(stderr);
  std::abort();
}

void broken_invariant(std::string_view change, std::string_view why) {
  flush_output();
  std::fprintf(stderr, "korvel: internal error: %.*s failed: %.*s\n", static_cast<int>(change.size()), change.data(),
               static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvel
