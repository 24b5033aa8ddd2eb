// Growing the buffer a file or an archive entry is read into.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "korvel/files/memory.h"

namespace korvel {

// Gives `out` room for exactly `capacity` bytes (growing a string in place
// may round its capacity up to twice the old one; a fresh string takes
// exactly what it is asked for). Memory that is not there is refused here,
// as the allocation would be, rather than promised by the system and then
// taken back by its out-of-memory killer once the bytes arrive.
inline void grow_buffer(std::string& out, size_t capacity) {
  if (capacity <= out.capacity()) return;
  constexpr size_t unchecked = 16 << 20;  // too small to be worth asking
  if (capacity >= unchecked && !check_memory(capacity)) throw std::bad_alloc();
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(out);
  out.swap(bigger);
}

// The next size of a buffer that is full: twice its capacity, at least
// 64 KiB, at most `cap`.
inline size_t next_buffer_size(size_t capacity, size_t cap) {
  return std::min(cap, std::max<size_t>(capacity < cap / 2 ? capacity * 2 : cap, 64 * 1024));
}

// Reads straight into the buffer of `out` until `read` finds the end, or
// until `out` holds `cap` bytes; a full buffer grows by next_buffer_size.
// `read(p, n)` puts at most n bytes at p and returns their count, 0 at the
// end, or a negative number on failure (keeping its own account of why),
// which ends the reading and makes this false.
template <class Read>
bool read_into_buffer(std::string& out, size_t cap, Read read) {
  for (;;) {
    if (out.size() >= cap) return true;
    if (out.size() == out.capacity()) grow_buffer(out, next_buffer_size(out.capacity(), cap));
    int64_t got = 0;
    const size_t have = out.size();
    out.resize_and_overwrite(std::min(out.capacity(), cap), [&](char* p, size_t n) {
      got = read(p + have, n - have);
      return have + (got > 0 ? static_cast<size_t>(got) : 0);
    });
    if (got < 0) return false;
    if (got == 0) return true;
  }
}

}  // namespace korvel
