// Putting bytes at a path so that an existing file is never left half
// written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/files/io.h"

namespace korvel {

// A regular file (or a link to one) is replaced by a temporary file beside
// it, written whole, given the target's permission mode, flushed to disk
// and renamed over it. On failure the target keeps its content and no
// temporary file stays, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends
// the process during the save (the process then dies of that signal). A
// directory, or a link to one, is refused before anything is made. A path
// that names nothing yet is created exclusively and written directly; a
// file made that way that cannot be written whole is removed again, and a
// file that turns up there meanwhile is replaced as an existing one. A
// device, FIFO or socket is written as it is.
//
// Once the rename is done, or the new file is kept, the save has
// succeeded: the folder is then flushed to disk as best it can be, and a
// failure there is not reported.
//
// A write past the file-size limit fails with EFBIG only where SIGXFSZ is
// ignored; at its default the signal ends the process, leaving the file in
// the making behind.
//
// One save at a time per process: the file that a signal removes is kept
// in a single process-wide slot.
std::expected<void, IoError> save_atomically(const std::filesystem::path& target,
                                             std::string_view bytes);

// STDOUT_FILENO or STDERR_FILENO when the path, links followed, is the very
// file this process's standard output or standard error writes to, such as
// /dev/stdout, /proc/self/fd/2 or the file output was redirected to. Saving
// over it would replace that file or link instead of writing to the
// stream, so callers send those bytes through the stream instead.
std::optional<int> own_output_stream(const std::filesystem::path& path);

// Whether the path, links followed, is the very file this process's
// standard input reads from, such as /dev/stdin or the file input was
// redirected from. Saving over it would replace that file or link, or
// feed a pipe whose reading end this process holds, so callers refuse it.
// A character device (a terminal, /dev/null) is written as it is and
// replaces nothing, so it does not count.
bool is_own_input(const std::filesystem::path& path);

}  // namespace korvel
