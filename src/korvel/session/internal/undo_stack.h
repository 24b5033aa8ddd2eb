// The session's undo stack. A self-test pushes an entry for every edit of
// every element, millions for a large document: in fixed chunks the
// entries are never moved as the stack grows, and no growth needs the old
// and the new array at once.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace korvel::internal {

template <class T>
class ChunkedStack {
 public:
  bool empty() const { return used_ == 0; }
  size_t size() const { return used_ == 0 ? 0 : (used_ - 1) * chunk + chunks_[used_ - 1].size(); }
  T& back() { return chunks_[used_ - 1].back(); }

  void push_back(T value) {
    if (used_ == 0 || chunks_[used_ - 1].size() == chunk) {
      // A chunk emptied by pops is kept, so that pushes and pops at a
      // chunk's edge do not allocate each time.
      if (used_ == chunks_.size()) chunks_.emplace_back().reserve(chunk);
      ++used_;
    }
    chunks_[used_ - 1].push_back(std::move(value));
  }
  void pop_back() {
    chunks_[used_ - 1].pop_back();
    if (chunks_[used_ - 1].empty()) --used_;
  }

 private:
  static constexpr size_t chunk = 1024;
  std::vector<std::vector<T>> chunks_;
  size_t used_ = 0;  // chunks holding entries; those after them are empty
};

}  // namespace korvel::internal
