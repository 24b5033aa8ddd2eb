// The output layer inside one process: standard output keeps its order
// with standard error and nothing buffered is left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/out.h"
#include "korvel/text/check.h"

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

// An internal error stops the program, but not before the lines of the
// report already made: they come out ahead of the message, as any other
// message on standard error. Standard output goes to standard error here,
// where the death test reads it, so the order of the two is seen.
TEST(OutputDeathTest, AnInternalErrorComesAfterWhatWasPrinted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::string_view name;
    void (*fail)();
    const char* message;
  } cases[] = {
      {"a failed check", [] { KORVEL_CHECK(false, "a check that fails"); },
       "korvel: internal error: a check that fails"},
      {"a broken invariant", [] { broken_invariant("a change", "a reason"); },
       "korvel: internal error: a change failed: a reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);
          out("a report ");
          out_line("line");
          out("unfinished ");
          c.fail();
        },
        std::string("a report line\nunfinished ") + c.message);
  }
}

}  // namespace
}  // namespace korvel
