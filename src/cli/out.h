// The one way korvel writes to its standard streams.
//
// Standard output is block-buffered (64 KB) when it is a file or a pipe, so
// a report of a million lines costs a few dozen writes, and line-buffered
// on a terminal, so a user watching sees each line as it comes. Whatever
// standard output holds is written before anything goes to standard error,
// so the two keep their order, and the entry point flushes it at exit.
// A write that fails (a closed pipe, a full disk) is never dropped in
// silence: the program prints "korvel: failed printing to stdout: <error>"
// (or stderr) on standard error as best it can and exits at once with
// status 101. SIGPIPE and SIGXFSZ must be ignored for a closed pipe and a
// file grown to the size limit to show up as failed writes.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvel {

inline constexpr int write_failure_status = 101;
inline constexpr size_t out_buffer_size = 64 * 1024;

// Standard output.
void out(std::string_view text);
void out_line(std::string_view line);  // the line and a line feed

// Standard error; standard output is flushed first so the two keep their order.
void err(std::string_view text);

// Writes whatever standard output still buffers.
void flush_out();

// Drops a line that standard output holds unfinished (no line feed yet), so
// that a run cut short leaves only whole lines behind.
void drop_unfinished_line();

}  // namespace korvel
