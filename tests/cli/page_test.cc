// The page report, line for line, for markup and archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/test_archive.h"
#include "run.h"

namespace korvel::testing {
namespace {

// Reads the fixture whole and in binary; istreambuf_iterator copies every byte, including
// whitespace and line feeds that formatted reads would skip, so the archive below carries the same
// markup the plain runs read.
std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A file in the test's temporary folder, removed at the end of the test.
class TempFile {
 public:
  // The process id goes into the name so that test processes sharing one TempDir do not write over
  // each other's files; the name is TempDir, then the pid, then "_", then name.
  TempFile(const std::string& name, const std::string& bytes)
      : path_(::testing::TempDir() + std::to_string(::getpid()) + "_" + name) {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // std::remove's result is ignored, so a file that is already gone does not fail the test.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Page, BoxesTreeAndExtras) {
  RunResult r = run_korvel({"page", fixture("page.dclg")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The whole report is compared at once, so any change to column widths, three-decimal box
  // coordinates, quoting and escaping, or the two-space indent per tree level shows up as one
  // diff.
  EXPECT_EQ(r.out,
            "page 1 of 2\n"
            "boxes 2\n"
            "  heading        0.062 0.188 1.000 0.500\n"
            "  text           0.000 0.000 0.500 0.250\n"
            "tree\n"
            "  heading[2]       \"Title \\\"quoted\\\" \\\\ zero\\u{200b}width\"  (located)\n"
            "  text             \"tab and line\"  (label=note, layer=Furniture, located)\n"
            "  list[tr\u00e8s-long-class-name] \"one two inner bold\"\n"
            "    text             \"inner bold\"\n"
            "  picture[\u00e9]       \"deep deeper\"\n"
            "    text             \"deep deeper\"\n"
            "      group            \"deeper\"\n"
            "        text             \"deeper\"\n");
}

TEST(Page, ArchiveShowsThePageImage) {
  // pages/2.png also exists and comes after pages/2.webp, yet page 2's report names the webp.
  TempFile archive("page.dclx", ziptest::build_archive({
                                    {"pages/2.webp", "webp", false},
                                    {"document.xml", read_fixture("page.dclg"), true},
                                    {"pages/2.png", "png", false},
                                }));
  // Only the first line is checked: the rest matches the plain markup report above.
  RunResult first = run_korvel({"page", archive.path(), "1"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out.substr(0, first.out.find('\n')), "page 1 of 2");

  // "+2" is read as page 2, as the parse tests also accept.
  RunResult second = run_korvel({"page", archive.path(), "+2"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out,
            "page 2 of 2, image pages/2.webp\n"
            "boxes 0\n"
            "tree\n"
            "  text             \"second page\"\n");

  // The other session commands open archives the same way.
  RunResult render = run_korvel({"render", archive.path(), "2"});
  EXPECT_EQ(render.status, 0);
  EXPECT_EQ(render.out, "second page\n");
  // The path names a text element, not a table, and the command still succeeds with an empty grid.
  RunResult table = run_korvel({"table", archive.path(), "/doclang/text[2]"});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out, "0 rows, 0 cols, 0 cells\n");
}

TEST(Page, EmptyPage) {
  // A document with only a head still counts as one page, with no boxes and an empty tree.
  TempFile empty("empty.dclg", "<doclang><head/></doclang>");
  RunResult r = run_korvel({"page", empty.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "page 1 of 1\nboxes 0\ntree\n");
}

TEST(PageAndRender, ErrorsNameTheFile) {
  std::string page = fixture("page.dclg");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"page", page, "3"}, "korvel: " + page + ": no page 3; the document has 2\n"},
      {{"page", page, "0"}, "korvel: " + page + ": no page 0; the document has 2\n"},
      {{"render", page, "3"}, "korvel: " + page + ": no page 3; the document has 2\n"},
      {{"page", fixture("html.xml")}, "korvel: " + fixture("html.xml") + ": root element is <html>, not <doclang>\n"},
      {{"render", "/nonexistent/\xff.dclg"},
       "korvel: /nonexistent/\xef\xbf\xbd.dclg: No such file or directory (os error 2)\n"},
      {{"table", fixture("unclosed.dclg"), "/doclang"}, "korvel: " + fixture("unclosed.dclg") + ": "},
  };
  for (const Case& c : cases) {
    RunResult r = run_korvel(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    // Only the first c.err.size() bytes are compared, so the unclosed case checks just the prefix
    // that names the file.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

// Nesting far deeper than a call stack allows, in a run whose stack is
// small on purpose: an outline or printer that recursed would crash here.
TEST(PageAndRender, DeepNestingRunsInASmallStack) {
  constexpr size_t depth = 6000;
  std::string markup = "<doclang><text>";
  for (size_t i = 0; i < depth; ++i) markup += "<group>";
  markup += "w";
  for (size_t i = 0; i < depth; ++i) markup += "</group>";
  markup += "</text><text>";
  for (size_t i = 0; i < 1000000; ++i) markup += "<bold>";
  markup += "bottom";
  for (size_t i = 0; i < 1000000; ++i) markup += "</bold>";
  markup += "</text></doclang>";
  TempFile deep("deep.dclg", markup);

  for (const std::string command : {"page", "render"}) {
    // ulimit -s counts in KiB, so the child gets a 256 KiB stack; exec then replaces the shell,
    // with "$0" set to KORVEL_BINARY and "$@" set to the command and path.
    RunResult r = run_program({"/bin/sh", "-c", "ulimit -s 256 && exec \"$0\" \"$@\"", KORVEL_BINARY, command, deep.path()});
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
    // One line per level; the last is the deepest, then the inline chain.
    size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    // For page: the page, boxes and tree lines, the outer text, one line per group and the second
    // text give 3 + 1 + 6000 + 1 = depth + 5.
    EXPECT_EQ(lines, command == "page" ? depth + 5 : depth + 2) << command;
    // The last two lines: the deepest level, then the inline chain.
    size_t end = r.out.size() - 1;
    // end is the final line feed, so searching back from end - 1 finds the break before the last
    // line.
    size_t tail_start = r.out.rfind('\n', end - 1) + 1;
    // Starting at tail_start - 2 skips the line feed at tail_start - 1 and finds the start of the
    // line before it.
    size_t deep_start = r.out.rfind('\n', tail_start - 2) + 1;
    // Page indents two spaces per level, and the deepest group sits at level depth + 1 under its
    // text, giving 12002 spaces; render's deepest line is indented 2 * depth.
    std::string deepest = std::string(2 * (command == "page" ? depth + 1 : depth), ' ') +
                          (command == "page" ? "group            \"w\"\n" : "[group]\n");
    EXPECT_EQ(r.out.substr(deep_start, tail_start - deep_start), deepest) << command;
    EXPECT_EQ(r.out.substr(tail_start), command == "page" ? "  text             \"bottom\"\n" : "**bottom**\n");
  }
}

}  // namespace
}  // namespace korvel::testing
