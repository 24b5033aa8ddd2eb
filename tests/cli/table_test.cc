// The table report: the grid's size, then each cell with kind, span and text.
#include <gtest/gtest.h>

#include <string>

#include "run.h"

namespace korvel::testing {
namespace {

// Runs the table command on the fixture's first table and checks the whole report; each cell's
// text is printed quoted and escaped, so a quote comes out as \" and a backslash as \\, while the
// non-ASCII é passes through as it is.
TEST(Table, CellsWithKindsSpansAndText) {
  RunResult r = run_korvel({"table", fixture("table.dclg"), "/doclang/table[1]"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "3 rows, 4 cols, 7 cells\n"
            "  (0,0) ColumnHeader  span 1x1  \"Name\"\n"
            "  (0,1) ColumnHeader  span 1x1  \"Qty\"\n"
            "  (1,0) RowHeader     span 1x2  \"a b c\"\n"
            "  (2,0) Corner        span 1x1  \"\"\n"
            "  (2,1) SectionRow    span 1x1  \"\\\"q\\\" \\\\ tab\"\n"
            "  (2,2) Empty         span 1x1  \"\"\n"
            "  (2,3) Full          span 1x1  \"\u00e9\"\n");
}

// An element with no cells, whether or not it is a table, reports an empty grid and status 0; a
// path that finds nothing, the relative one included, exits 1 and names the path in its message.
TEST(Table, ElementsWithoutCellsAndMissingPaths) {
  struct Case {
    std::string path;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"/doclang/text[1]", 0, "0 rows, 0 cols, 0 cells\n", ""},
      {"/doclang/table[2]", 0, "0 rows, 0 cols, 0 cells\n", ""},
      {"/doclang/table[3]", 1, "", "korvel: no element at /doclang/table[3]\n"},
      {"table[1]", 1, "", "korvel: no element at table[1]\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_korvel({"table", fixture("table.dclg"), c.path});
    // Every case runs through one loop, so each check carries the path to show which case failed.
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.out, c.out) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
  }
}

}  // namespace
}  // namespace korvel::testing
