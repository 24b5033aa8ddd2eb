// A point inside a save where tests interrupt it.
#pragma once

namespace korvel::internal {

// Called once a save has written all its bytes into the file it made and
// before it puts that file in place (the rename of a temporary file, or
// the link of a file made without a name); tests raise a signal there.
// Never set by the program.
inline void (*save_written_hook)() = nullptr;

}  // namespace korvel::internal
