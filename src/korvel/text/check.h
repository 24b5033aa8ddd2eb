// Conditions that hold unless korvel's own code is wrong: a handle read
// while it names nothing, a position past the end of a list, an undo that
// no longer fits the document. Going on would read outside a table or
// leave a document that nothing describes, so a failed check stops the
// program in every build, with a message saying what was broken and
// where. Input, however malformed, never fails a check: what bad input
// can cause is an error value.
#pragma once

#include <string_view>

namespace korvel {

// A program that buffers its standard output sets this once, when its
// buffer comes into being, and the failures below call it before their
// message: the lines already made are not lost and keep their order. It
// must return whatever becomes of the write; the program is stopping anyway.
using FlushBeforeAbort = void (*)() noexcept;
void set_flush_before_abort(FlushBeforeAbort flush);

// Prints "korvel: internal error: WHAT (FILE:LINE)" to stderr and aborts.
[[noreturn, gnu::cold]] void check_failed(const char* what, const char* file, int line);

// The same for a change to a document that cannot fail while the document
// is what korvel's own records say it is (an undo in the order of the
// stack, a run put back where it was just taken from): prints "korvel:
// internal error: CHANGE failed: WHY", with the reason the document gave.
[[noreturn, gnu::cold]] void broken_invariant(std::string_view change, std::string_view why);

}  // namespace korvel

// Stops the program with `what` (a fixed text) unless the condition holds.
// The condition is evaluated exactly once, in every build.
#define KORVEL_CHECK(condition, what)                                   \
  do {                                                                  \
    if (!(condition)) [[unlikely]]                                      \
      ::korvel::check_failed((what), __FILE__, __LINE__);               \
  } while (false)
