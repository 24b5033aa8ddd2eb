#include "cli/out.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "korvel/text/text.h"

namespace korvel {
namespace {

std::string& out_buffer() {
  static std::string buffer;
  return buffer;
}

// Writes all of text to fd; returns 0 or the error number.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

[[noreturn]] void fail(std::string_view stream, int errnum) {
  std::string message = "korvel: failed printing to " + std::string(stream) + ": " + os_error_text(errnum) + "\n";
  (void)write_all(STDERR_FILENO, message);
  std::_Exit(write_failure_status);
}

void write_out(std::string_view text) {
  if (int e = write_all(STDOUT_FILENO, text)) {
    out_buffer().clear();
    fail("stdout", e);
  }
}

}  // namespace

void out(std::string_view text) {
  std::string& buffer = out_buffer();
  size_t last_line_feed = text.rfind('\n');
  if (last_line_feed == std::string_view::npos) {
    buffer.append(text);
    return;
  }
  // Complete lines go out now; a large text is written straight through
  // instead of being copied into the buffer first.
  if (buffer.empty()) {
    write_out(text.substr(0, last_line_feed + 1));
  } else {
    buffer.append(text.substr(0, last_line_feed + 1));
    write_out(buffer);
    buffer.clear();
  }
  buffer.append(text.substr(last_line_feed + 1));
}

void out_line(std::string_view line) {
  std::string& buffer = out_buffer();
  buffer.append(line);
  buffer += '\n';
  write_out(buffer);
  buffer.clear();
}

void flush_out() {
  std::string& buffer = out_buffer();
  if (buffer.empty()) return;
  std::string pending = std::move(buffer);
  buffer.clear();
  write_out(pending);
}

void err(std::string_view text) {
  flush_out();
  if (int e = write_all(STDERR_FILENO, text)) fail("stderr", e);
}

}  // namespace korvel
