#include "korvel/views/otsl.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/parse.h"

namespace korvel {
namespace {

// A table of empty token elements from "fcel lcel nl ...".
std::string table_of(const std::string& tokens) {
  std::string out = "<table>";
  std::istringstream words(tokens);
  for (std::string w; words >> w;) out += "<" + w + "/>";
  return out + "</table>";
}

// "r,c RxC Kind" per cell, then "|" and the owner of each position, rows
// separated by "/".
std::string describe(const Grid& g) {
  std::string out;
  for (const GridCell& c : g.cells) {
    out += std::to_string(c.row) + "," + std::to_string(c.col) + " " + std::to_string(c.rowspan) + "x" +
           std::to_string(c.colspan) + " " + std::string(c.kind.name()) + "; ";
  }
  out += "|";
  for (uint64_t r = 0; r < g.rows; ++r) {
    if (r > 0) out += "/";
    for (uint64_t c = 0; c < g.positions.row_length(r); ++c) {
      out += ' ';
      out += std::to_string(*g.positions.find(r, c));
    }
  }
  return out;
}

struct GridCase {
  const char* tokens;
  uint64_t rows, cols;
  const char* cells;
};

TEST(GridBuild, TokenSequences) {
  const GridCase cases[] = {
      {"", 0, 0, "|"},
      {"fcel fcel nl fcel nl", 2, 2, "0,0 1x1 Full; 0,1 1x1 Full; 1,0 1x1 Full; | 0 1/ 2"},
      {"fcel fcel", 1, 2, "0,0 1x1 Full; 0,1 1x1 Full; | 0 1"},
      {"fcel nl fcel", 2, 1, "0,0 1x1 Full; 1,0 1x1 Full; | 0/ 1"},
      {"nl", 1, 0, "|"},
      {"nl nl", 2, 0, "|/"},
      {"nl fcel", 2, 1, "1,0 1x1 Full; |/ 0"},
      {"fcel lcel nl ucel xcel nl", 2, 2, "0,0 2x2 Full; | 0 0/ 0 0"},
      {"lcel fcel", 1, 2, "0,0 1x1 Empty; 0,1 1x1 Full; | 0 1"},
      {"ucel xcel", 1, 2, "0,0 1x1 Empty; 0,1 1x1 Empty; | 0 1"},
      {"fcel nl fcel ucel nl", 2, 1 + 1, "0,0 1x1 Full; 1,0 1x1 Full; 1,1 1x1 Empty; | 0/ 1 2"},
      {"fcel lcel nl fcel ucel nl", 2, 2, "0,0 2x2 Full; 1,0 1x1 Full; | 0 0/ 1 0"},
      // Spans only grow: the second lcel row reaches no further left.
      {"fcel lcel lcel nl ucel nl", 2, 3, "0,0 2x3 Full; | 0 0 0/ 0"},
      {"ecel ched rhed corn srow fcel", 1, 6,
       "0,0 1x1 Empty; 0,1 1x1 ColumnHeader; 0,2 1x1 RowHeader; 0,3 1x1 Corner; 0,4 1x1 SectionRow; "
       "0,5 1x1 Full; | 0 1 2 3 4 5"},
      // Prefixed names and ldiv are content, never tokens.
      {"fcel x:fcel x:nl ldiv fcel", 1, 2, "0,0 1x1 Full; 0,1 1x1 Full; | 0 1"},
      {"fcel nl fcel fcel fcel nl fcel", 3, 3, "0,0 1x1 Full; 1,0 1x1 Full; 1,1 1x1 Full; 1,2 1x1 Full; "
                                               "2,0 1x1 Full; | 0/ 1 2 3/ 4"},
  };
  for (const GridCase& c : cases) {
    Document doc = parse_ok(table_of(c.tokens));
    Grid g = Grid::build(doc.root());
    EXPECT_EQ(g.rows, c.rows) << c.tokens;
    EXPECT_EQ(g.cols, c.cols) << c.tokens;
    EXPECT_EQ(describe(g), c.cells) << c.tokens;
    // Every cell owns its own first position.
    for (size_t i = 0; i < g.cells.size(); ++i) {
      EXPECT_EQ(g.cell_at(g.cells[i].row, g.cells[i].col), &g.cells[i]) << c.tokens;
    }
  }
}

TEST(GridBuild, CellAtMissesOutsideTheMappedPositions) {
  Document doc = parse_ok(table_of("fcel fcel nl fcel nl"));
  Grid g = Grid::build(doc.root());
  EXPECT_EQ(g.cell_at(1, 1), nullptr);
  EXPECT_EQ(g.cell_at(2, 0), nullptr);
  EXPECT_EQ(g.cell_at(0, 2), nullptr);
  EXPECT_EQ(g.cell_at(UINT64_MAX, UINT64_MAX), nullptr);
  EXPECT_EQ(Grid::build(parse_ok("<table/>").root()).cell_at(0, 0), nullptr);
}

TEST(GridBuild, ContentRangesRunToTheNextToken) {
  // children: 0 label, 1 fcel, 2 "A", 3 ldiv, 4 x:fcel, 5 comment, 6 lcel,
  // 7 "B", 8 nl, 9 ecel, 10 "C"
  Document doc = parse_ok(
      "<table><label value=\"t\"/><fcel/>A<ldiv/><x:fcel/><!--c--><lcel/>B<nl/><ecel/>C</table>");
  Grid g = Grid::build(doc.root());
  ASSERT_EQ(g.cells.size(), 2u);
  EXPECT_EQ(g.cells[0], (GridCell{0, 0, 1, 2, 1, 2, 6, CellKind::Full}));
  // B, after a merge token that found its owner, lies in no cell.
  EXPECT_EQ(g.cells[1], (GridCell{1, 0, 1, 1, 9, 10, 11, CellKind::Empty}));
  // An orphan merge token's cell holds what follows it.
  Document orphan = parse_ok("<table><lcel/>x<fcel/></table>");
  EXPECT_EQ(Grid::build(orphan.root()).cells[0], (GridCell{0, 0, 1, 1, 0, 1, 2, CellKind::Empty}));
}

TEST(GridBuild, OtslTokensListsIndexAndKind) {
  Document doc = parse_ok("<table><caption>c</caption>x<fcel/><x:nl/><ldiv/><nl/><xcel/></table>");
  std::vector<OtslToken> expected{{2, kind::fcel}, {5, kind::nl}, {6, kind::xcel}};
  EXPECT_EQ(otsl_tokens(doc.root().children()), expected);
}

TEST(GridBuild, LongSpansAndManyRowsStayLinear) {
  // One cell stretched over n rows, beside n one-cell rows: both would be
  // quadratic with a scan per lookup.
  const uint64_t n = 200000;
  std::string tall = "<table><fcel/><fcel/><nl/>";
  for (uint64_t i = 1; i < n; ++i) tall += "<ucel/><fcel/><nl/>";
  tall += "</table>";
  Grid g = Grid::build(parse_ok(tall).root());
  EXPECT_EQ(g.rows, n);
  EXPECT_EQ(g.cols, 2u);
  ASSERT_EQ(g.cells.size(), n + 1);
  EXPECT_EQ(g.cells[0].rowspan, n);
  EXPECT_EQ(g.cell_at(n - 1, 0), &g.cells[0]);
  EXPECT_EQ(g.cell_at(n - 1, 1)->row, n - 1);
}

TEST(CellBodyStart, SkipsHeadPropertiesAndBlankText) {
  struct Case {
    const char* cell;  // what follows <fcel/>, child index 1 on
    uint64_t expected;
  } cases[] = {
      {"  <label value=\"l\"/><location value=\"1\"/>42", 4},
      {"<!--c--><label value=\"l\"/>42", 1},
      {"\n<caption>c</caption>", 2},
      {"&#xA0;<x:label/>", 2},
      {"<?pi x?>", 1},
      {"<![CDATA[ ]]>", 1},
      {"<unknown/>", 1},
      {" <layer value=\"x\"/> ", 4},  // nothing but head and blanks: the content end
      {"", 1},
  };
  for (const Case& c : cases) {
    Document doc = parse_ok(std::string("<table><fcel/>") + c.cell + "</table>");
    Grid g = Grid::build(doc.root());
    ASSERT_EQ(g.cells.size(), 1u) << c.cell;
    EXPECT_EQ(cell_body_start(doc.root(), g.cells[0]), c.expected) << c.cell;
  }
  // Stops at the next token.
  Document doc = parse_ok("<table><fcel/> <fcel/>x</table>");
  Grid g = Grid::build(doc.root());
  EXPECT_EQ(cell_body_start(doc.root(), g.cells[0]), 2u);
}

TEST(CellKindNames, DisplayAndTokens) {
  const char* names[] = {"Full", "Empty", "ColumnHeader", "RowHeader", "Corner", "SectionRow"};
  const char* tokens[] = {"fcel", "ecel", "ched", "rhed", "corn", "srow"};
  for (uint8_t k = 0; k < 6; ++k) {
    CellKind kind(static_cast<CellKind::Value>(k));
    std::ostringstream shown;
    shown << kind;
    EXPECT_EQ(shown.str(), names[k]);
    EXPECT_EQ(kind.token().name(), tokens[k]);
    EXPECT_EQ(CellKind::from_token(kind.token()), kind);
  }
  EXPECT_EQ(CellKind::from_token(kind::lcel), std::nullopt);
  EXPECT_EQ(CellKind::from_token(kind::none), std::nullopt);
}

}  // namespace
}  // namespace korvel
