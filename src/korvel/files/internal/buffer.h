// Growing the buffer a file or an archive entry is read into.
#pragma once

#include <algorithm>
#include <cstddef>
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

}  // namespace korvel
