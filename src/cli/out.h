// The one way korvel writes to its standard streams.
//
// Standard output is line-buffered here: whatever ends in a line feed is
// written at once, so a report appears line by line and never interleaves
// badly with standard error. A write that fails (a closed pipe, a full disk)
// is never dropped in silence: the program prints
// "korvel: failed printing to stdout: <error>" (or stderr) on standard error
// as best it can and exits at once with status 101. SIGPIPE must be ignored
// for a closed pipe to show up as a failed write.
#pragma once

#include <string_view>

namespace korvel {

inline constexpr int write_failure_status = 101;

// Standard output.
void out(std::string_view text);
void out_line(std::string_view line);  // the line and a line feed

// Standard error; standard output is flushed first so the two keep their order.
void err(std::string_view text);

// Writes whatever standard output still buffers.
void flush_out();

}  // namespace korvel
