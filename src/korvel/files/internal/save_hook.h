// A point inside a save where tests interrupt it.
#pragma once

namespace korvel::internal {

// Called once a save has written all its bytes and before it completes
// them (the rename of the temporary file, or keeping a file it created);
// tests raise a signal there. Never set by the program.
inline void (*save_written_hook)() = nullptr;

}  // namespace korvel::internal
