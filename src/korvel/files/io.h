// Whole-file reads and writes, and the error a failed system call leaves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {

// A failed system call: its error number and the text shown for it, which
// reads "{description} (os error {number})" and may name a path after it.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int code);
  const std::string& message() const { return text; }
};

// An open file descriptor, closed on every way out, and at once by close().
// That close's error is not reported: nothing read through one needs it.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  ~OwnedFd() { close(); }

  int get() const { return fd_; }
  void close();
  // Hands the descriptor over, to be closed by the caller, who may want
  // that close's error.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A file opened for reading, closed when the object goes.
class InputFile {
 public:
  static std::expected<InputFile, IoError> open(const std::filesystem::path& path);
  // Opens only what is a regular file once links are followed, without
  // waiting on anything: a FIFO with no writer, a socket or a device is
  // none, and is never read.
  static std::expected<std::optional<InputFile>, IoError> open_regular(const std::filesystem::path& path);
  InputFile(InputFile&&) noexcept = default;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;

  int fd() const { return fd_.get(); }
  // The size of a regular file when it was opened; none for pipes,
  // devices and the like, whose size is known only at their end.
  std::optional<uint64_t> regular_size() const { return regular_size_; }
  // Up to `n` bytes from the start of a regular file, without moving the
  // reading position.
  std::expected<std::string, IoError> peek(size_t n) const;
  // Appends everything up to the end of the file to `out`, straight into
  // its buffer, until the end or until `out` holds more than `limit` bytes.
  // Never makes room for more than limit + 1 bytes: a regular file gets
  // its size at once, anything else a buffer that doubles.
  std::expected<void, IoError> read_to_end(std::string& out, size_t limit = SIZE_MAX);

 private:
  InputFile(OwnedFd fd, std::optional<uint64_t> regular_size) : fd_(std::move(fd)), regular_size_(regular_size) {}
  OwnedFd fd_;
  std::optional<uint64_t> regular_size_;
};

// Writes every byte to the descriptor, resuming after short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace korvel
