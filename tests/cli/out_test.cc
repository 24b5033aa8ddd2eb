// The output layer inside one process: standard output keeps its order
// with standard error and nothing buffered is left behind.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace korvel
