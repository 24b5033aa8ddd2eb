// The program as a whole: which stream each answer goes to, the exit
// statuses, and what happens when the output cannot be written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

namespace korvel::testing {
namespace {

// A path that cannot be opened, so any command that gets past argument parsing fails in its
// driver.
const std::string missing = "/nonexistent/korvel-test/missing.dclg";

// Brackets around each argument make empty strings and odd bytes visible in trace output, for
// example korvel [page] [].
std::string describe(const std::vector<std::string>& args) {
  std::string s = "korvel";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

TEST(Program, HelpAndVersionGoToStdout) {
  // Every help form prints usage to stdout with status 0, including help for a subcommand and -h
  // after one.
  const std::vector<std::vector<std::string>> asks = {{"--help"}, {"-h"}, {"help"}, {"help", "edit"}, {"table", "-h"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(describe(args));
    RunResult r = run_korvel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: korvel"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  RunResult version = run_korvel({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "korvel 0.1.6\n");
  EXPECT_EQ(version.err, "");
}

TEST(Program, NoArgumentShowsHelpOnStderr) {
  RunResult bare = run_korvel({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  // With no arguments, help goes to stderr with status 2 and matches the stdout of --help byte for
  // byte.
  EXPECT_EQ(bare.err, run_korvel({"--help"}).out);
}

TEST(Program, UsageErrorsExitTwoOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Each case pairs arguments with a fragment expected in stderr. An empty reason only checks that
  // usage is shown, since find of an empty string always matches. Bad numbers report integer
  // parsing messages, and invalid UTF-8 in a path or an edit argument is refused as a usage error.
  const std::vector<Case> cases = {
      {{"frob"}, ""},
      {{"frob", "a", "b"}, "not expected: frob a b\n"},
      {{"page", missing, "1", "2", "3"}, "not expected: 2 3\n"},
      {{"-x", "inspect", missing}, "not expected: -x\n"},
      {{"page", missing, "x"}, "invalid digit found in string"},
      {{"page", missing, "-1"}, "invalid digit found in string"},
      {{"page", missing, ""}, "cannot parse integer from empty string"},
      {{"render", missing, "99999999999999999999"}, "number too large to fit in target type"},
      {{"edit", missing}, "--edit"},
      {{"table", missing}, "PATH"},
      {{"table", missing, "/doclang/\xff"}, "UTF-8"},
      {{"edit", missing, "-e", "text /doclang/text[1] \xe9t\xe9"}, "UTF-8"},
      {{"edit", missing, "-e", "remove /doclang/text[1]", "--undo=false"}, "undo"},
      {{"corpus", missing, "--toolkit=0"}, "toolkit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    RunResult r = run_korvel(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: korvel"), std::string::npos) << r.err;
  }
}

// Accepted command lines reach their driver; a driver's error is one
// "korvel: " line on stderr and status 1.
TEST(Program, AcceptedCommandsReachTheirDriver) {
  // These all parse, so the failure comes from a driver on an unreadable path. This includes a
  // path that is not valid UTF-8 and a repeated -e.
  const std::vector<std::vector<std::string>> accepted = {
      {"page", missing},
      {"page", missing, "+2"},
      {"render", missing, "0"},
      {"inspect", "/nonexistent/\xff\xfe.dclg"},
      {"edit", missing, "-e", "A", "-e", "B"},
  };
  for (const auto& args : accepted) {
    SCOPED_TRACE(describe(args));
    RunResult r = run_korvel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvel: ", 0), 0u) << r.err;
    // The first newline is the last character, so the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The raw 0xff byte of the path must not appear in stderr.
    EXPECT_EQ(r.err.find("\xff"), std::string::npos);
  }
}

TEST(Program, FailedWriteEndsWithStatus101) {
  RunOptions full;
  // Writes to /dev/full fail with ENOSPC, which must become status 101 and a message on stderr.
  full.stdout_path = "/dev/full";
  RunResult r = run_korvel({"--help"}, full);
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("failed printing to stdout: No space left on device (os error 28)"), std::string::npos)
      << r.err;

  RunOptions closed;
  closed.close_stdout = true;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--version"}}) {
    SCOPED_TRACE(describe(args));
    RunResult pipe = run_korvel(args, closed);
    // A closed stdout gives EPIPE on write; the process must report it and exit 101 rather than
    // die from SIGPIPE.
    EXPECT_EQ(pipe.status, 101) << "a closed pipe must not kill the process by signal";
    EXPECT_NE(pipe.err.find("failed printing to stdout: Broken pipe (os error 32)"), std::string::npos)
        << pipe.err;
  }

  // Usage errors, the bare help and driver errors all go to stderr.
  RunOptions full_stderr;
  full_stderr.stderr_path = "/dev/full";
  // With stderr on /dev/full, the usage, bare help and driver error paths must also end in status
  // 101.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"frob"}, {"inspect", missing}}) {
    SCOPED_TRACE(describe(args));
    EXPECT_EQ(run_korvel(args, full_stderr).status, 101);
  }
}

}  // namespace
}  // namespace korvel::testing
