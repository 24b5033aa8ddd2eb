// A growable array of trivially copyable records for a document's large
// tables. Edits on a large document grow the tables to hundreds of
// megabytes; a vector would copy each one into a new array at every
// doubling, touching the old and the new at once. Grown with realloc, a
// large table is remapped in place: no copy, no second array, and no page
// faults but those of the new part. (Asking for transparent huge pages as
// well made the self-test slower: the kernel compacts memory for them.)
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace korvel::internal {

template <class T>
class Table {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  Table(Table&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Table& operator=(Table&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~Table() { std::free(data_); }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }
  T& emplace_back() {
    if (size_ == capacity_) grow(size_ + 1);
    return *new (data_ + size_++) T();
  }
  void push_back(const T& value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  // New records are value-initialised.
  void resize(size_t n) {
    if (n > capacity_) grow(n);
    for (size_t i = size_; i < n; ++i) new (data_ + i) T();
    size_ = n;
  }
  void append(const T* first, const T* last) {
    const auto count = static_cast<size_t>(last - first);
    if (size_ + count > capacity_) grow(size_ + count);
    std::copy(first, last, data_ + size_);
    size_ += count;
  }

 private:
  void grow(size_t n) { reallocate(std::max(n, 2 * capacity_)); }
  void reallocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* moved = std::realloc(data_, n * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    capacity_ = n;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace korvel::internal
