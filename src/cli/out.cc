#include "cli/out.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel/files/io.h"
#include "korvel/text/check.h"

namespace korvel {
namespace {

void write_out_before_abort() noexcept;

// A fixed buffer with no destructor: it is never freed, so it can be
// flushed at any point of the way out, and writing a report allocates
// nothing, which matters when the program is out of memory. Once it
// exists, an internal error writes out what it holds before the message.
struct OutBuffer {
  OutBuffer() { set_flush_before_abort(write_out_before_abort); }
  char bytes[out_buffer_size];
  size_t size = 0;
  int line_buffered = -1;  // -1: not asked yet whether stdout is a terminal
};

OutBuffer& buffer() {
  static OutBuffer b;
  return b;
}

bool line_buffered() {
  OutBuffer& b = buffer();
  if (b.line_buffered < 0) b.line_buffered = ::isatty(STDOUT_FILENO) == 1 ? 1 : 0;
  return b.line_buffered == 1;
}

// What the buffer holds, as far as it will go, before an internal error's
// message. Unlike write_out it neither reports a failed write nor exits:
// the program is stopping anyway, and the message must still follow.
void write_out_before_abort() noexcept {
  OutBuffer& b = buffer();
  const char* at = b.bytes;
  size_t left = b.size;
  b.size = 0;
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void fail(std::string_view stream, const IoError& error) {
  std::string message = "korvel: failed printing to ";
  message += stream;
  message += ": ";
  message += error.text;
  message += '\n';
  (void)write_all(STDERR_FILENO, message);
  std::_Exit(write_failure_status);
}

void write_out(std::string_view text) {
  if (auto written = write_all(STDOUT_FILENO, text); !written) {
    buffer().size = 0;
    fail("stdout", written.error());
  }
}

// On a terminal, every finished line goes out at once.
void flush_finished_lines() {
  OutBuffer& b = buffer();
  const void* last = ::memrchr(b.bytes, '\n', b.size);
  if (last == nullptr) return;
  size_t end = static_cast<size_t>(static_cast<const char*>(last) - b.bytes) + 1;
  write_out(std::string_view(b.bytes, end));
  std::memmove(b.bytes, b.bytes + end, b.size - end);
  b.size -= end;
}

}  // namespace

void out(std::string_view text) {
  OutBuffer& b = buffer();
  if (text.size() > out_buffer_size - b.size) {
    flush_out();
    // A text as large as the buffer goes straight out, uncopied; on a
    // terminal only when it ends a line, else its tail would wait unseen.
    if (text.size() >= out_buffer_size) {
      size_t direct = text.size();
      if (line_buffered()) {
        size_t last = text.rfind('\n');
        direct = last == std::string_view::npos ? 0 : last + 1;
      }
      write_out(text.substr(0, direct));
      text.remove_prefix(direct);
      while (text.size() > out_buffer_size) {  // an unfinished line longer than the buffer
        write_out(text.substr(0, out_buffer_size));
        text.remove_prefix(out_buffer_size);
      }
    }
  }
  std::memcpy(b.bytes + b.size, text.data(), text.size());
  b.size += text.size();
  if (line_buffered() && text.find('\n') != std::string_view::npos) flush_finished_lines();
}

void out_line(std::string_view line) {
  OutBuffer& b = buffer();
  if (line.size() < out_buffer_size - b.size) {
    std::memcpy(b.bytes + b.size, line.data(), line.size());
    b.bytes[b.size + line.size()] = '\n';
    b.size += line.size() + 1;
    if (line_buffered()) flush_out();
    return;
  }
  out(line);
  out("\n");
}

void flush_out() {
  OutBuffer& b = buffer();
  if (b.size == 0) return;
  size_t n = b.size;
  b.size = 0;
  write_out(std::string_view(b.bytes, n));
}

void drop_unfinished_line() {
  OutBuffer& b = buffer();
  const void* last = ::memrchr(b.bytes, '\n', b.size);
  b.size = last == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(last) - b.bytes) + 1;
}

void err(std::string_view text) {
  flush_out();
  if (auto written = write_all(STDERR_FILENO, text); !written) fail("stderr", written.error());
}

}  // namespace korvel
