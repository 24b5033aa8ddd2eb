// Whole-file reads and writes, and the error a failed system call leaves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel {

// A failed system call: its error number and the text shown for it, which
// reads "{description} (os error {number})" and may name a path after it.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int code);
  const std::string& message() const { return text; }
};

// Reads everything the path gives, up to its end; with a limit, stops once
// more than `limit` bytes have come (so an endless device cannot exhaust
// memory) and returns what it has, which is then longer than the limit.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              size_t limit = SIZE_MAX);

// Writes every byte to the descriptor, resuming after short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// Creates or truncates the file (a new one gets 0o666 less the umask) and
// writes all the bytes through whatever the path names, links included.
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvel
