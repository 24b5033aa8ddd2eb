// Putting bytes at a path so that an existing file is never left half
// written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/files/io.h"

namespace korvel {

// A save walks from the path by descriptors: the folder of the path is
// opened, then the entry in it without following a link, and a link is
// read and followed from its own folder, 40 at most. What the walk finds
// is judged and then used through the descriptor it was judged by, never
// looked up again by path, and every step in a folder goes through that
// folder's descriptor: a folder renamed or moved meanwhile takes the save
// along. The folders on the way to the path, or named in a link, are
// looked up by the kernel, as for any open.
//
// A regular file (or a link to one) is replaced by a file made without a
// name in its folder, written whole, given the target's access ACL and
// then its permission mode (less the set-ID bits where the new file's
// owner or group differs from the target's), and flushed to disk; only
// then is it
// linked in under a temporary name and at once renamed over the target.
// Where the file system cannot make or link such a file, a named
// temporary file beside it takes its place. On failure the target keeps
// its content and no temporary file stays, also when a signal whose
// default action ends the process ends it during the save (the process
// then dies of that signal). A directory, or a link to one, is refused
// before anything is made.
//
// A path that names nothing yet gets a file made whole without a name and
// then linked in, only while the name is still free; where the file system
// cannot make such a file, a temporary file beside it moved there without
// replacing anything. Until then the name shows nothing. Where the file
// system has no links at all, the name may show an empty file for a
// moment: the one thing a save makes at the name before the document is
// there, and the one thing it removes there by name, only while the name
// still shows that empty file. A dangling link is written through, to the
// file it names. A device, FIFO or socket is written as it is; a regular
// file is never written into.
//
// In a sticky folder that everyone may write to, a link is followed, a
// FIFO written and a regular file replaced only when the saver or the
// folder's owner owns it (EACCES otherwise, before anything is made);
// where the machine sets fs.protected_fifos or fs.protected_regular to 2,
// also in a sticky folder only its group may write to. This holds whatever
// the machine sets at level 1. A link of /proc (/dev/fd/3, /dev/stdout)
// leads to what this process already holds open, which is used as it is.
//
// Another process may make or remove the target meanwhile: whenever the
// save finds the target changed since it looked (a name taken, or another
// node or none at the name just before the rename), it walks the path
// again and takes the target as it then is, a few times at most. A target
// gone by then makes the save one of a new file.
//
// Once the rename or the link is done, the save has succeeded: the folder
// is then flushed to disk as best it can be, and a failure there is not
// reported.
//
// A write past the file-size limit fails with EFBIG only where SIGXFSZ is
// ignored; at its default the signal ends the process like the others.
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
