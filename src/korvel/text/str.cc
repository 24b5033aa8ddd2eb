/*
 * Builds Str values: a non-empty text gets a buffer of its own with a count of one, an empty text
 * gets no buffer at all, and slice points a new Str into the same buffer and adds one to that
 * buffer's count.
 */
#include "korvel/text/str.h"

#include <cassert>
#include <new>
#include <stdexcept>

namespace korvel {

Str::Str(std::string_view s) {
  if (s.empty()) return;
  if (s.size() > max_size) throw std::length_error("text larger than 4 GiB");
  buf_ = new Buf{1, std::string(s)};
  len_ = static_cast<uint32_t>(s.size());
}

Str::Str(std::string&& s) {
  if (s.empty()) return;
  if (s.size() > max_size) throw std::length_error("text larger than 4 GiB");
  len_ = static_cast<uint32_t>(s.size());
  buf_ = new Buf{1, std::move(s)};
}

Str Str::slice(size_t pos, size_t n) const {
  assert(pos <= len_ && n <= len_ - pos);
  Str out;
  if (n == 0) return out;
  out.buf_ = buf_;
  out.off_ = off_ + static_cast<uint32_t>(pos);
  out.len_ = static_cast<uint32_t>(n);
  retain();
  return out;
}

}  // namespace korvel
