/*
 * Tests for the block views: markup is parsed with parse_ok, turned into blocks by page_blocks or
 * the lower-level helpers, and each result is printed as one compact line to compare with an
 * expected string. The show overloads print spans as quoted text with flag letters, and each Block
 * alternative in a fixed form, going down into nested blocks through show_nested. Table-driven
 * cases go through run_cases, which wraps each markup in a doclang root. The DeepMarkup tests
 * build up to a million nested levels, so that building, copying, comparing and freeing blocks
 * must not use stack in proportion to depth.
 */
#include "korvel/views/blocks.h"

#include <gtest/gtest.h>

#include <string>

#include "korvel/views/list_items.h"
#include "support/parse.h"

namespace korvel {
namespace {

// Spans as "text{flags}|text", flags b i u s p d h r c in style order.
std::string show(const std::vector<Span>& spans) {
  // Spans are joined by "|" and the whole is quoted, so an empty vector prints as "" (two quote
  // marks). A bold italic span "b" prints as b{bi}.
  std::string out = "\"";
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out += "|";
    out += spans[i].text;
    const SpanStyle& s = spans[i].style;
    std::string flags;
    // The order of on[] must match the letters "biuspdhrc" index for index, both following the
    // field order of SpanStyle.
    const bool on[] = {s.bold, s.italic, s.underline, s.strikethrough, s.superscript,
                       s.subscript, s.handwriting, s.rtl, s.content};
    // Nine is the length of both on[] and the letter string; a flag added to SpanStyle needs both
    // extended.
    for (int f = 0; f < 9; ++f) {
      if (on[f]) flags += "biuspdhrc"[f];
    }
    if (!flags.empty()) out += "{" + flags + "}";
  }
  return out + "\"";
}

// Declared ahead because show of one Block and show of a vector of blocks call each other.
std::string show(const std::vector<Block>& blocks);

std::string show_nested(const std::vector<Block>& blocks) {
  // An empty nested list prints nothing, so leaf blocks carry no trailing braces in the expected
  // strings.
  return blocks.empty() ? "" : " {" + show(blocks) + "}";
}

// Tries the alternatives one by one; Other is reached by elimination after the other nine.
std::string show(const Block& b) {
  if (auto* h = b.get_if<Block::Heading>()) return "heading/" + std::to_string(h->level) + " " + show(h->spans);
  if (auto* p = b.get_if<Block::Paragraph>()) {
    return std::string(p->kind.name()) + " " + show(p->spans) + show_nested(p->blocks);
  }
  if (auto* l = b.get_if<Block::List>()) {
    // Items are separated by "; ", and a marker, when present, is printed in parentheses before
    // the item's spans.
    std::string out = l->ordered ? "list ordered [" : "list [";
    for (size_t i = 0; i < l->items.size(); ++i) {
      const ListItem& item = l->items[i];
      if (i > 0) out += "; ";
      if (item.marker) out += "(" + *item.marker + ") ";
      out += show(item.spans) + show_nested(item.blocks);
    }
    return out + "]";
  }
  if (auto* t = b.get_if<Block::Table>()) {
    // Prints kind name, rows x cols, the caption if any, then each cell as "row,col rowspan x
    // colspan kind spans".
    std::string out = std::string(t->kind.name()) + " " + std::to_string(t->rows) + "x" + std::to_string(t->cols);
    if (t->caption) out += " caption " + show(*t->caption);
    out += " [";
    for (size_t i = 0; i < t->cells.size(); ++i) {
      const TableCell& c = t->cells[i];
      if (i > 0) out += "; ";
      out += std::to_string(c.row) + "," + std::to_string(c.col) + " " + std::to_string(c.rowspan) + "x" +
             std::to_string(c.colspan) + " " + std::string(c.kind.name()) + " " + show(c.spans) +
             show_nested(c.blocks);
    }
    return out + "]";
  }
  if (auto* p = b.get_if<Block::Picture>()) {
    std::string out = "picture";
    if (p->src) out += " src=" + *p->src;
    if (p->class_) out += " class=" + *p->class_;
    if (p->caption) out += " caption " + show(*p->caption);
    return out + show_nested(p->blocks);
  }
  if (auto* c = b.get_if<Block::Code>()) {
    // The label part appears only when the optional label holds a value.
    return "code" + (c->label ? " label=" + *c->label : std::string()) + " \"" + c->text + "\"";
  }
  if (auto* f = b.get_if<Block::Formula>()) return "formula \"" + f->text + "\"";
  if (auto* c = b.get_if<Block::Container>()) return std::string(c->kind.name()) + show_nested(c->blocks);
  if (b.get_if<Block::PageBreak>()) return "----";
  const auto& o = *b.get_if<Block::Other>();
  return "<" + o.name + "> " + show(o.spans);
}

std::string show(const std::vector<Block>& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) out += (i > 0 ? "; " : "") + show(blocks[i]);
  return out;
}

std::string page(const std::string& body) {
  // Wrapping in doclang makes the body's top-level nodes the run handed to page_blocks.
  Document doc = parse_ok("<doclang>" + body + "</doclang>");
  return show(page_blocks(doc.root().children()));
}

struct Case {
  const char* markup;
  const char* expected;
};

void run_cases(const Case* begin, const Case* end) {
  // Streaming the markup names the failing case, since all cases share one test.
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(page(c->markup), c->expected) << c->markup;
}

TEST(InlineSpans, WhiteSpaceIsCollapsedAndTheEndsTrimmed) {
  const Case cases[] = {
      {"<text>  Hello \n  world  </text>", "text \"Hello world\""},
      // Each text node is collapsed on its own before the texts merge.
      {"<text>a<!--c--> <?pi?> b</text>", "text \"a  b\""},
      {"<text><![CDATA[ a \t b ]]></text>", "text \"a b\""},
      {"<text>   </text>", "text \"\""},
      // Decoded characters decide, not bytes: U+00A0 (C2 A0) and U+0085
      // (C2 85) are white space, a-grave (C3 A0) and A-ring (C3 85) are not.
      {"<text>&#xA0;a&#x85;&#xA0;b&#x3000;</text>", "text \"a b\""},
      {"<text>\xC3\xA0\xC3\x85</text>", "text \"\xC3\xA0\xC3\x85\""},
      {"<text>\xE2\x80\x83x\xE2\x80\x8B</text>", "text \"x\xE2\x80\x8B\""},  // U+200B is no white space
      // Only the first and the last span are trimmed, each at its outer end.
      {"<text> a <bold> b </bold> c </text>", "text \"a |b{b}| c\""},
      {"<text>a<bold> b </bold>c</text>", "text \"a|b{b}|c\""},
      {"<text>Hello <bold>world</bold>!</text>", "text \"Hello |world{b}|!\""},
      // A nested span trimmed to nothing leaves nothing behind.
      {"<text><bold> </bold> x</text>", "text \"x\""},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// The expected strings keep two sibling bold elements as two spans, yet bold inside bold gives one
// span, and marker and hint add no flag, so their text joins the plain text around them.
TEST(InlineSpans, MergingNeedsAllNineFlagsEqual) {
  const Case cases[] = {
      {"<text><bold>a</bold><bold>b</bold></text>", "text \"a{b}|b{b}\""},
      {"<text>a<marker>b</marker>c</text>", "text \"a|bc\""},
      {"<text>a<hint>b<footnote>f</footnote></hint>c</text>", "text \"a|bc\""},
      {"<text><bold>a<italic>b</italic>c</bold></text>", "text \"a{b}|b{bi}|c{b}\""},
      {"<text><italic><bold>x</bold></italic>y</text>", "text \"x{bi}|y\""},
      {"<text><bold><bold>x</bold>y</bold></text>", "text \"xy{b}\""},
      {"<text><underline>u</underline><strikethrough>s</strikethrough><superscript>p</superscript>"
       "<subscript>d</subscript><handwriting>h</handwriting><rtl>r</rtl></text>",
       "text \"u{u}|s{s}|p{p}|d{d}|h{h}|r{r}\""},
      // A block between two texts does not part them.
      {"<text>a<footnote>f</footnote>b</text>", "text \"ab\" {footnote \"f\"}"},
      {"<text>a<label>L</label><location value=\"1\"/>b</text>", "text \"ab\""},
  };
  run_cases(std::begin(cases), std::end(cases));
}

TEST(InlineSpans, ContentIsVerbatimAndNeverMerged) {
  const Case cases[] = {
      {"<text><content>  x  </content></text>", "text \"  x  {c}\""},
      {"<text>a <content> x </content> b</text>", "text \"a | x {c}| b\""},
      {"<text><bold><content> x </content></bold></text>", "text \" x {bc}\""},
      {"<text><content>a<bold>b</bold></content>c</text>", "text \"ab{c}|c\""},
      // An empty content element leaves no span, yet it still parts the
      // text around it and shields its neighbours from trimming.
      {"<text><content/></text>", "text \"\""},
      {"<text>a<content></content>b</text>", "text \"a|b\""},
      {"<text><content/> x </text>", "text \" x\""},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// Class is matched exactly: "Selected" stays unchecked, and with a repeated class the expected
// output is unchecked too.
TEST(InlineSpans, Checkboxes) {
  const Case cases[] = {
      {"<text><checkbox class=\"selected\"/>done</text>", "text \"\u2611 done\""},
      {"<text><checkbox class=\"Selected\"/></text>", "text \"\u2610\""},
      {"<text><checkbox/></text>", "text \"\u2610\""},
      // Each node is collapsed on its own: the glyph's space meets the next.
      {"<text>a <checkbox/> b</text>", "text \"a \u2610  b\""},
      {"<text><checkbox class=\"no\" class=\"selected\"/>x</text>", "text \"\u2610 x\""},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// Elements inside text come out as nested blocks of the paragraph: unknown and prefixed names as
// Other, page_break as a page break, and src as an Other with no spans.
TEST(InlineSpans, ElementsBecomeNestedBlocks) {
  const Case cases[] = {
      {"<text>a<caption>c</caption></text>", "text \"a\" {caption \"c\"}"},
      {"<text><x:b>y</x:b><unknown>z</unknown></text>", "text \"\" {<x:b> \"y\"; <unknown> \"z\"}"},
      {"<text><page_break/><src uri=\"u\"/></text>", "text \"\" {----; <src> \"\"}"},
      // Inside formatting the blocks still reach the paragraph.
      {"<text><bold>a<footnote>f</footnote></bold></text>", "text \"a{b}\" {footnote \"f\"}"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

TEST(InlineSpans, DirectCallKeepsTheInheritedStyle) {
  // The root here is the text element itself, so its children are the run handed to inline_spans.
  Document doc = parse_ok("<text> a <x:y/> </text>");
  SpanStyle italic;
  italic.italic = true;
  // The italic style passed in reaches every span, and the x:y element is returned as a block
  // instead of text.
  InlineContent got = inline_spans(doc.root().children(), italic);
  EXPECT_EQ(show(got.spans), "\"a{i}\"");
  EXPECT_EQ(show(got.blocks), "<x:y> \"\"");
  // With the content flag inherited, text merges into an empty content
  // span before it, and the text must not go with the empty span.
  Document empty = parse_ok("<text><content/> b </text>");
  SpanStyle content;
  content.content = true;
  EXPECT_EQ(show(inline_spans(empty.root().children(), content).spans), "\" b {c}\"");
}

TEST(CollapseWhitespace, RunsBecomeOneSpaceAndNothingIsTrimmed) {
  // U+0085, U+00A0 and U+3000 each fold into the surrounding run like ASCII white space; the
  // leading and trailing spaces stay.
  EXPECT_EQ(collapse_whitespace(" \t\r\n a \xC2\x85\xC2\xA0 b\xE3\x80\x80"), " a b ");
  EXPECT_EQ(collapse_whitespace(""), "");
  // Bytes that are not UTF-8 are kept as they are.
  EXPECT_EQ(collapse_whitespace("\xC2  \xFF"), "\xC2 \xFF");
}

TEST(RawText, OnlyLineBreaksAtTheEndsGo) {
  // The comment is dropped and the bold element's text kept; the line breaks at both ends go while
  // the inner spaces stay.
  Document doc = parse_ok("<code>\r\n\n  x <b>=</b><!--c--> 1\n\r\n</code>");
  EXPECT_EQ(raw_text(doc.root().children()), "  x = 1");
  Document blank = parse_ok("<code>\n\r\n</code>");
  EXPECT_EQ(raw_text(blank.root().children()), "");
}

// Text and comments at page level are dropped; only elements become blocks.
TEST(PageBlocks, BlockKinds) {
  const Case cases[] = {
      {"x<!--c--><text>t</text>y", "text \"t\""},
      {"<heading level=\"3\">Title</heading>", "heading/3 \"Title\""},
      {"<heading level=\"+2\">a</heading><heading level=\"0\">b</heading>", "heading/2 \"a\"; heading/0 \"b\""},
      {"<heading level=\" 1\">a</heading><heading level=\"-1\">b</heading><heading level=\"three\">c</heading>"
       "<heading>d</heading><heading level=\"4294967296\">e</heading>",
       "heading/1 \"a\"; heading/1 \"b\"; heading/1 \"c\"; heading/1 \"d\"; heading/1 \"e\""},
      {"<heading>T<list><ldiv/>i</list></heading>", "heading/1 \"T\""},
      {"<footnote>f</footnote><description>d</description><summary>s</summary><value>v</value>",
       "footnote \"f\"; description \"d\"; summary \"s\"; value \"v\""},
      {"<text><label value=\"l\"/><location value=\"1\"/> x</text>", "text \"x\""},
      {"<page_break/>", "----"},
      {"<code>\n  x = 1\n</code>", "code \"  x = 1\""},
      {"<code><label value=\"py\"/>\nprint</code><code><label/>x</code>",
       "code label=py \"print\"; code label=undefined \"x\""},
      {"<formula> E=mc2 </formula>", "formula \" E=mc2 \""},
      {"<group>t<text>a</text><field_item><key>k</key></field_item></group>",
       "group {text \"a\"; field_item {key \"k\"}}"},
      {"<x:para><label value=\"l\"/>hi <bold>b</bold><text>n</text></x:para>", "<x:para> \"hi |b{b}\""},
      {"<location value=\"1\">x</location><checkbox/><doclang>d</doclang>",
       "<location> \"x\"; <checkbox> \"\"; <doclang> \"d\""},
      {"<fcel/><ldiv/>", "<fcel> \"\"; <ldiv> \"\""},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// The first unprefixed src is the one read, even without a uri, as the second case shows; the
// caption's label is dropped and a prefixed x:src stays as an Other block.
TEST(PageBlocks, Pictures) {
  const Case cases[] = {
      {"<picture class=\"chart\"><src uri=\"a.png\"/><src uri=\"b.png\"/><text>t</text></picture>",
       "picture src=a.png class=chart {text \"t\"}"},
      {"<picture><src/><src uri=\"b.png\"/></picture>", "picture"},
      {"<picture><caption><label value=\"l\"/>The <bold>cap</bold></caption><x:src uri=\"x\"/>"
       "<src uri=\"s\"/></picture>",
       "picture src=s caption \"The |cap{b}\" {<x:src> \"\"}"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// ched opens a header cell that lcel widens to 1x2, nl ends a row, the caption's nested text
// element is dropped, ucel gives an Empty cell and an index with no cells is a 0x0 table.
TEST(PageBlocks, Tables) {
  const Case cases[] = {
      {"<table><caption>C <text>dropped</text></caption><ched/>h<lcel/>x<nl/><fcel/> a <bold>b</bold><fcel/>"
       "<footnote>f</footnote><nl/></table>",
       "table 2x2 caption \"C\" [0,0 1x2 ColumnHeader \"h\"; 1,0 1x1 Full \"a |b{b}\"; "
       "1,1 1x1 Full \"\" {footnote \"f\"}]"},
      {"<tabular><fcel/><label value=\"l\"/>  x<ucel/></tabular><index/>",
       "tabular 1x2 [0,0 1x1 Full \"x\"; 0,1 1x1 Empty \"\"]; index 0x0 []"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// Only the exact class "ordered" makes a list ordered; ldiv starts an item, its marker child gives
// the marker, and text before the first ldiv belongs to no item.
TEST(PageBlocks, ListsUseTheirItemRanges) {
  const Case cases[] = {
      {"<list class=\"ordered\">\n<ldiv/>one<ldiv><marker>a)</marker></ldiv>two <text>n</text></list>",
       "list ordered [\"one\"; (a)) \"two\" {text \"n\"}]"},
      {"<list class=\"Ordered\"/><list class=\"ordered \"/><list class=\"numbered\"/>"
       "<list class=\"x\" class=\"ordered\"/><list>text only</list>",
       "list []; list []; list []; list []; list []"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

TEST(PageBlocks, BlocksNameTheirElements) {
  // Node ids are checked against the elements they came from, and from_element on one element must
  // equal that element's block in page_blocks.
  Document doc = parse_ok("<doclang><text>a<footnote>f</footnote></text><page_break/><x:y/></doclang>");
  std::vector<Block> blocks = page_blocks(doc.root().children());
  ASSERT_EQ(blocks.size(), 3u);
  Element text = doc.root().child(0).element();
  const auto& p = *blocks[0].get_if<Block::Paragraph>();
  EXPECT_EQ(p.node, text.id());
  EXPECT_EQ(p.blocks[0].get_if<Block::Paragraph>()->node, text.child(1).element().id());
  EXPECT_EQ(blocks[2].get_if<Block::Other>()->node, doc.root().child(2).element().id());
  EXPECT_TRUE(Block::from_element(text) == blocks[0]);
}

// Nested blocks in cells and items after empty ones: a copy keeps each in
// its own cell or item, and a comparison looks into every one.
TEST(PageBlocks, CopiesAndComparisonsReachEveryCellAndItem) {
  // The cells and items with nested blocks follow empty ones, so a copy or comparison that
  // misaligned them would show up here.
  Document doc = parse_ok(
      "<doclang><table><fcel/>a<fcel/><text>b</text><nl/><fcel/><fcel/><text>c<text>d</text></text><nl/></table>"
      "<list><ldiv/>x<ldiv/>y<text>e</text><ldiv/></list></doclang>");
  const std::vector<Block> blocks = page_blocks(doc.root().children());
  const std::string shown = show(blocks);
  EXPECT_EQ(shown,
            "table 2x2 [0,0 1x1 Full \"a\"; 0,1 1x1 Full \"\" {text \"b\"}; 1,0 1x1 Full \"\"; "
            "1,1 1x1 Full \"\" {text \"c\" {text \"d\"}}]; list [\"x\"; \"y\" {text \"e\"}; \"\"]");
  std::vector<Block> copy = blocks;
  EXPECT_EQ(show(copy), shown);
  EXPECT_TRUE(copy == blocks);
  // cells[3] is the cell at row 1, column 1, whose text holds a nested text; changing the
  // innermost span must make the copies differ.
  auto& cell = copy[0].get_if<Block::Table>()->cells[3];
  cell.blocks[0].get_if<Block::Paragraph>()->blocks[0].get_if<Block::Paragraph>()->spans[0].text = "changed";
  EXPECT_FALSE(copy == blocks);
  copy = blocks;
  // items[1] is the "y" item; clearing only its nested blocks must still be seen, from either side
  // of the comparison.
  copy[1].get_if<Block::List>()->items[1].blocks.clear();
  EXPECT_FALSE(copy == blocks);
  EXPECT_FALSE(blocks == copy);
}

TEST(PictureBodyBlocks, LeaveOutUnprefixedSrcOnly) {
  Document doc = parse_ok("<picture>t<src uri=\"u\"/><x:src/><text>a</text></picture>");
  EXPECT_EQ(show(picture_body_blocks(doc.root().children())), "<x:src> \"\"; text \"a\"");
}

TEST(TableCells, FromGridCellReadsTheCellBody) {
  Document doc = parse_ok("<table><fcel/><label value=\"l\"/> a <bold>b</bold><lcel/>c<nl/></table>");
  Grid grid = Grid::build(doc.root());
  // grid.cells[0] is the fcel that the lcel widens, so the body before lcel becomes its spans and
  // colspan is 2.
  TableCell cell = TableCell::from_grid_cell(doc.root(), grid.cells[0]);
  EXPECT_EQ(show(cell.spans), "\"a |b{b}\"");
  EXPECT_EQ(cell.colspan, 2u);
  EXPECT_EQ(cell.kind, CellKind::Full);
}

TEST(TableCells, LieInRowMajorOrderOfTheirFirstPositions) {
  // (0,0) spans two columns and two rows; rows differ in length.
  Document doc = parse_ok("<table><fcel/>a<lcel/><fcel/>b<nl/><fcel/>c<ucel/><nl/><fcel/>d</table>");
  Block block = Block::from_element(doc.root());
  const auto& table = *block.get_if<Block::Table>();
  const struct {
    uint64_t row, col;
    const char* text;
  } want[] = {{0, 0, "a"}, {0, 2, "b"}, {1, 0, "c"}, {2, 0, "d"}};
  ASSERT_EQ(table.cells.size(), std::size(want));
  for (size_t i = 0; i < table.cells.size(); ++i) {
    EXPECT_EQ(table.cells[i].row, want[i].row) << i;
    EXPECT_EQ(table.cells[i].col, want[i].col) << i;
    EXPECT_EQ(show(table.cells[i].spans), std::string("\"") + want[i].text + "\"") << i;
  }
}

// ---- Deep markup: nothing may recurse over the nesting depth.

constexpr size_t deep = 1000000;

std::string nest(const std::string& open, const std::string& inner, const std::string& close, size_t n) {
  std::string out;
  // Reserving the full length up front keeps a million appends from reallocating.
  out.reserve((open.size() + close.size()) * n + inner.size() + 32);
  for (size_t i = 0; i < n; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < n; ++i) out += close;
  return out;
}

TEST(DeepMarkup, NestedFormattingPassesEverySpanUp) {
  // Each level adds a span; every level hands all spans below it up.
  Document doc = parse_ok("<doclang><text>" + nest("<bold>x", "", "</bold>", deep) + "</text></doclang>");
  std::vector<Block> blocks = page_blocks(doc.root().children());
  ASSERT_EQ(blocks.size(), 1u);
  const auto& p = *blocks[0].get_if<Block::Paragraph>();
  ASSERT_EQ(p.spans.size(), deep);
  EXPECT_EQ(p.spans.back().text, "x");
  EXPECT_TRUE(p.spans.back().style.bold);
}

TEST(DeepMarkup, NestedBlocksAreBuiltCopiedComparedAndFreed) {
  Document doc = parse_ok("<doclang>" + nest("<group>", "<text>end</text>", "</group>", deep) +
                       "</doclang>");
  std::vector<Block> blocks = page_blocks(doc.root().children());
  ASSERT_EQ(blocks.size(), 1u);
  // The depth is counted with a loop rather than recursion, and show is applied only to the
  // innermost block.
  size_t depth = 0;
  const Block* b = &blocks[0];
  while (const auto* c = b->get_if<Block::Container>()) {
    ++depth;
    ASSERT_FALSE(c->blocks.empty());
    b = &c->blocks.back();
  }
  EXPECT_EQ(depth, deep);
  EXPECT_EQ(show(*b), "text \"end\"");

  std::vector<Block> copy = blocks;
  EXPECT_TRUE(copy == blocks);
  // Change the innermost block of the copy: the comparison must reach it.
  Block* inner = &copy[0];
  while (auto* c = inner->get_if<Block::Container>()) inner = &c->blocks.back();
  inner->get_if<Block::Paragraph>()->spans[0].text = "changed";
  EXPECT_FALSE(copy == blocks);
  // Moving into copy[0] destroys its old million-level value, which must not overflow the stack.
  copy[0] = std::move(blocks[0]);  // the old deep value is freed on assignment
}

// Each kind of block that nests others in turn, every level holding the
// next beside blocks that nest nothing, in lists and tables whose items
// and cells are full and empty in every order. Built, copied, compared and
// taken apart with nothing left over, however deep.
TEST(DeepMarkup, NestedBlocksOfEveryKindAreFreed) {
  const size_t levels = 100000;
  // A Formula nests nothing, so it serves as the leaf beside each level.
  auto leaf = [] { return Block(Block::Formula{"x", NodeId{}}); };
  Block inner = leaf();
  for (size_t i = 0; i < levels; ++i) {
    std::vector<Block> with_leaves;
    with_leaves.push_back(leaf());
    with_leaves.push_back(std::move(inner));
    with_leaves.push_back(leaf());
    // The five cases rotate through container, paragraph, picture, list and table, so each nesting
    // kind holds every other kind in turn.
    switch (i % 5) {
      case 0:
        inner = Block::Container{std::move(with_leaves), NodeId{i}, kind::group};
        break;
      case 1:
        inner = Block::Paragraph{{Span{"p", {}}}, std::move(with_leaves), NodeId{i}, kind::text};
        break;
      case 2:
        inner = Block::Picture{std::move(with_leaves), std::nullopt, std::nullopt, std::nullopt, NodeId{i}};
        break;
      case 3: {
        // Items: empty, the next level, empty, one leaf, empty.
        Block::List list{{}, NodeId{i}, false};
        // Five default items; only the second holds the next level, so empty items lie before and
        // after it.
        list.items.resize(5);
        list.items[1].blocks = std::move(with_leaves);
        list.items[3].blocks.push_back(leaf());
        inner = std::move(list);
        break;
      }
      default: {
        // Cells: the next level first, then one empty and one with a leaf.
        Block::Table table{{}, std::nullopt, NodeId{i}, 1, 3, kind::table};
        table.cells.resize(3);
        table.cells[0].blocks = std::move(with_leaves);
        table.cells[2].blocks.push_back(leaf());
        inner = std::move(table);
        break;
      }
    }
  }
  std::vector<Block> blocks;
  blocks.push_back(std::move(inner));
  blocks.push_back(leaf());
  // The copy and the comparison both walk all 100000 mixed levels.
  std::vector<Block> copy = blocks;
  EXPECT_TRUE(copy == blocks);
  // Assigning a leaf frees the deep copy, and the two vectors must then compare unequal.
  copy[0] = leaf();  // the old deep value is freed on assignment
  EXPECT_FALSE(copy == blocks);
}

}  // namespace
}  // namespace korvel
