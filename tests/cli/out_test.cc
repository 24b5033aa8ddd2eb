// The output layer inside one process: standard output keeps its order
// with standard error and nothing buffered is left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/out.h"

namespace korvel {
namespace {

TEST(Output, StdoutIsWrittenBeforeStderrAndNothingIsLeftBehind) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved_out = ::dup(STDOUT_FILENO);
  int saved_err = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::dup2(fds[1], STDERR_FILENO);

  out("report ");
  out("line\npartial");
  err("korvel: oops\n");
  out_line("next");
  out("a\nb\nta");
  out("il");
  flush_out();

  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "report line\npartialkorvel: oops\nnext\na\nb\ntail");
}

// Into a pipe, output waits in the buffer until it is full or flushed: a
// long report costs a write per 64 KB, not one per line.
TEST(Output, APipeGetsWholeBuffers) {
  std::fflush(stdout);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  int saved_out = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  auto pending = [&] {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  };

  const std::string line(99, 'x');  // 100 bytes with its line feed
  for (int i = 0; i < 655; ++i) out_line(line);
  std::string early = pending();
  out_line(line);  // the 65,600th byte does not fit: the first 65,500 go
  std::string first = pending();
  flush_out();
  std::string rest = pending();

  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_out);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(early, "");
  EXPECT_EQ(first.size(), 65'500u);
  EXPECT_EQ(rest, line + "\n");
}

}  // namespace
}  // namespace korvel
