// The render printer: every block variant as its indented text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "run.h"

namespace korvel::testing {
namespace {

// The whole render of the fixture is compared byte for byte, so any change to a block's prefix,
// its indentation or its trailing space shows up here; stderr must stay empty and the status 0.
TEST(Render, EveryBlockVariant) {
  RunResult r = run_korvel({"render", fixture("render.dclg")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "### Title\n"
            " Zero\n"
            "plain **bold** _it_ _**both**_ under\n"
            "\n"
            "[footnote] \n"
            "1. first\n"
            "(b) second\n"
            "3. third\n"
            "  nested\n"
            "- dash\n"
            "[table: Sales]\n"
            "| ** |  |\n"
            "| wide | ^ |\n"
            "|  | (\u2026) |\n"
            "| short | ^ |\n"
            "[picture img.png] Fig\n"
            "  under picture\n"
            "[picture no src]\n"
            "```py\n"
            "x = 1\n"
            "\n"
            "  y\n"
            "```\n"
            "```\n"
            "```\n"
            "$  E=mc2  $\n"
            "[group]\n"
            "  in group\n"
            "  ----\n"
            "<x:note> aside **b**\n");

  // With a trailing "2", the same file prints only the text "second" plus its newline; nothing
  // else of the document appears.
  RunResult second = run_korvel({"render", fixture("render.dclg"), "2"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "second\n");
}

// For level 3000000 the output is 3000000 '#' characters, a space, "H" and a newline, which is
// level + 3 bytes.
TEST(Render, HugeHeadingLevelPrintsItsWholeRun) {
  constexpr size_t level = 3000000;
  // The process id in the file name keeps test processes that run at once from writing the same
  // file.
  std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_heading.dclg";
  std::ofstream(path) << "<doclang><heading level=\"" << level << "\">H</heading></doclang>";
  RunResult r = run_korvel({"render", path});
  // The file is removed before any check, because a failing ASSERT below would return early and
  // leave it behind.
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0);
  // This is an ASSERT, so the substr(level) below never runs on output shorter than level, where
  // it would throw.
  ASSERT_EQ(r.out.size(), level + 3);
  EXPECT_EQ(r.out.find_first_not_of('#'), level);
  EXPECT_EQ(r.out.substr(level), " H\n");
}

// With close_stdout, run_program closes the pipe's read end before the child starts, so korvel's
// first write to stdout fails with a broken pipe.
TEST(Render, ClosedPipeEndsWithStatus101) {
  RunOptions closed;
  closed.close_stdout = true;
  RunResult r = run_korvel({"render", fixture("render.dclg")}, closed);
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("failed printing to stdout: Broken pipe (os error 32)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvel::testing
