// Str: the byte string the document tree is made of.
//
// A parsed document holds millions of short texts (names, tags, text runs)
// that are all pieces of one source buffer. Str shares that buffer by a
// count instead of copying each piece, so a tree costs little more than its
// nodes, copies of subtrees are cheap, and a slice can never outlive the
// bytes it points into. One thread only: the count is not atomic.
#pragma once

#include <compare>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {

class Str {
 public:
  // The largest text a Str can hold or slice from.
  static constexpr size_t max_size = UINT32_MAX;

  Str() noexcept = default;
  // Copies the bytes into a buffer of their own.
  Str(std::string_view s);  // NOLINT: implicit on purpose, texts are texts
  Str(const char* s) : Str(std::string_view(s)) {}
  // Takes over the string's bytes without copying them.
  Str(std::string&& s);
  Str(const std::string& s) : Str(std::string_view(s)) {}

  Str(const Str& o) noexcept : buf_(o.buf_), off_(o.off_), len_(o.len_) { retain(); }
  Str(Str&& o) noexcept : buf_(std::exchange(o.buf_, nullptr)), off_(o.off_), len_(o.len_) {
    o.off_ = o.len_ = 0;
  }
  Str& operator=(const Str& o) noexcept {
    Str copy(o);
    swap(copy);
    return *this;
  }
  Str& operator=(Str&& o) noexcept {
    Str moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~Str() {
    if (buf_ != nullptr) release();  // moved-from and empty texts: no call
  }

  void swap(Str& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(off_, o.off_);
    std::swap(len_, o.len_);
  }

  // A piece of this text that shares its buffer; pos and n must lie within.
  Str slice(size_t pos, size_t n) const;
  Str slice(size_t pos) const { return slice(pos, len_ - pos); }

  std::string_view view() const noexcept {
    return buf_ == nullptr ? std::string_view() : std::string_view(buf_->bytes.data() + off_, len_);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  char operator[](size_t i) const noexcept { return view()[i]; }
  auto begin() const noexcept { return view().begin(); }
  auto end() const noexcept { return view().end(); }

  friend bool operator==(const Str& a, const Str& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Str& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Str& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Str& a, const Str& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Str& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  friend class OptStr;
  struct Buf {
    uint32_t refs;
    std::string bytes;
  };
  void retain() const noexcept {
    if (buf_ != nullptr) ++buf_->refs;
  }
  void release() noexcept {
    if (buf_ != nullptr && --buf_->refs == 0) delete buf_;
    buf_ = nullptr;
  }

  Buf* buf_ = nullptr;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
};

// A Str that may be absent. Same size as Str: absence is a state no Str
// can be in (no buffer but a non-zero offset).
class OptStr {
 public:
  OptStr() noexcept { s_.off_ = absent_mark; }
  OptStr(std::nullopt_t) noexcept : OptStr() {}
  OptStr(Str s) noexcept : s_(std::move(s)) {}  // NOLINT
  OptStr(std::string_view s) : s_(s) {}          // NOLINT
  OptStr(const char* s) : s_(s) {}               // NOLINT
  OptStr(std::string&& s) : s_(std::move(s)) {}  // NOLINT

  bool has_value() const noexcept { return !is_absent(); }
  explicit operator bool() const noexcept { return has_value(); }
  // Only when has_value().
  const Str& operator*() const noexcept { return s_; }
  const Str* operator->() const noexcept { return &s_; }
  const Str& value() const noexcept { return s_; }
  void reset() noexcept { *this = OptStr(); }

  friend bool operator==(const OptStr& a, const OptStr& b) noexcept {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.s_ == b.s_;
  }
  friend bool operator==(const OptStr& a, std::string_view b) noexcept {
    return a.has_value() && a.s_ == b;
  }

 private:
  static constexpr uint32_t absent_mark = 1;
  bool is_absent() const noexcept { return s_.buf_ == nullptr && s_.off_ == absent_mark; }
  Str s_;
};

}  // namespace korvel
