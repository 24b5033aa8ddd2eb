/*
 * Tests for the rules layer. Each test parses markup, runs validate_rules, validate_document,
 * collect_threads or kinds_before on it, and checks the result. Most tests go through rule_lines,
 * which turns each finding into one line of the form "path [rule] message", and run_cases, which
 * compares the whole list of lines in order against what a case expects. Because the comparison is
 * ordered, these tests pin down which findings appear and also the order in which the walk and the
 * rules emit them. Each message text is spelled out only once, as a constant or a small builder,
 * and doc() wraps a body in an unprefixed doclang root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tree/paths.h"
#include "korvel/validate/internal/rules.h"
#include "korvel/validate/validate.h"
#include "support/parse.h"

namespace korvel {
namespace {

// The fixed message texts, each spelled out once.
const std::string list_first = "list must have ldiv as first element after the optional element head; found ";
// The same text is expected for table and for index elements. Callers append the name of the
// element found there, with any prefix it has, such as "nl" or "x:fcel".
const std::string table_first =
    "table and index must have a cell-starting token as first element after the optional element head; found ";
// Only the count of the first row closed by an nl goes into the text. For
// "<nl/><fcel/><fcel/><nl/>" the first row holds 0 cells, so the finding reads grid(0), as in the
// fixed-order test.
std::string grid(int first_row) {
  return "table and index must follow the rectangular rule: all rows must have the same number of cells; first row "
         "has " +
         std::to_string(first_row) + " cells, but at least one other row has a different count";
}
// Callers append the offending text already quoted. The quoting wraps the text in double quotes
// and escapes inner quotes and backslashes, as the "argument is quoted" case shows.
const std::string head_text =
    "property elements in the element head must appear before any non-whitespace text content; found text before "
    "element head: ";
// This is the same wording as head_text, with the holder named in front. The list rule uses "list
// items" and the table rule uses "table and index cells".
const std::string item_text =
    "in list items (virtual text), property elements in the element head must appear before any non-whitespace text "
    "content; found text before element head: ";
const std::string cell_text =
    "in table and index cells (virtual text), property elements in the element head must appear before any "
    "non-whitespace text content; found text before element head: ";
const std::string both_refs =
    "element head must not contain both xref and href elements; they are mutually exclusive";
// The id is passed in already quoted, so an xref with no thread_id expects "\"\"".
std::string undefined_thread(std::string_view quoted_id) {
  return "xref references thread_id=" + std::string(quoted_id) + " but no thread element defines that id";
}
// The value is the attribute text exactly as stored, untrimmed and empty when the attribute is
// absent. The limit is the rule's own formatting ("NaN", "inf", "-0", or every digit of a large
// number). The axis alternates x and y, and the index counts from 1.
std::string range(std::string_view value, std::string_view limit, std::string_view axis, int index) {
  return "location value must satisfy 0 <= value < axis_limit; found value=" + std::string(value) +
         ", axis_limit=" + std::string(limit) + ", axis=" + std::string(axis) +
         ", location-index=" + std::to_string(index);
}
// The block rule reports this fixed text. It never names the coordinate that failed.
const std::string block =
    "location block must satisfy x0_norm <= x1_norm and y0_norm <= y1_norm, where *_norm is each coordinate "
    "normalized by its effective resolution";
// The ids arrive already sorted by bytes and joined with ", ". An empty id still takes a place in
// the list, as in mixed_hosts("").
std::string mixed_hosts(std::string_view ids) {
  return "all thread elements with the same thread_id must use the same host element type; thread_id " +
         std::string(ids) + " mixes types";
}
const std::string tabular_class = "element tabular is only allowed in picture with class=\"chart\"";
const std::string src_first = "element src must be the first element of the picture body when present";
const std::string tabular_place =
    "element tabular must immediately follow src when src is present, otherwise it may be the first body element";
const std::string field_region = "field_heading and field_item must be descendants of field_region";
// n is the number of unprefixed keys the item owns. Every case that reports it has n = 2.
std::string own_keys(int n) {
  return "a field_item may contain at most one own descendant key; found own-key-count=" + std::to_string(n);
}
const std::string key_value = "key and value must be descendants of field_item";

// A finding as one line: "path [rule] message".
std::string line(std::string_view path, std::string_view rule, std::string_view message) {
  // This rendering is shared by the expected lines and by rule_lines, so a mismatch shows both
  // sides as readable text.
  return std::string(path) + " [" + std::string(rule) + "] " + std::string(message);
}

// Runs only the rules layer, starting from an empty list, so every line that comes back is a rules
// finding. Paths come from PathWriter on the same document.
std::vector<std::string> rule_lines(std::string_view xml) {
  Document doc = parse_ok(xml);
  std::vector<Finding> findings;
  validate_rules(doc, findings);
  PathWriter paths(doc);
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    // Any finding from another layer would mean validate_rules leaked schema work into this list.
    EXPECT_EQ(f.layer, Layer::Rules);
    // A finding carries both an element reference and a node id. This checks that the two name the
    // same element, and streams the message to show which finding disagreed.
    EXPECT_EQ(doc.element(f.element).id(), f.node) << f.message;
    out.push_back(line(paths.path(doc.element(f.element)), f.rule, f.message));
  }
  return out;
}

// One table row. The name and the markup are printed when the lines differ, and an empty want
// means the document must pass every rule.
struct Case {
  const char* name;
  std::string xml;
  std::vector<std::string> want;
};

// EXPECT_EQ on vectors compares length, content and order together, so an extra, missing or
// reordered finding all fail the case.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(rule_lines(c.xml), c.want) << c.name << "\n" << c.xml;
  }
}

// The body is pasted in as raw markup, so a case can put text, comments and prefixed elements
// directly under the root.
std::string doc(std::string_view body) { return "<doclang>" + std::string(body) + "</doclang>"; }

// Only an unprefixed doclang root starts the rules. Under "x:doclang" or "doc", the list whose
// first body element is text would otherwise give a list-structure finding, and here it gives
// none.
TEST(RulesEntry, RootThatIsNotDoclangGetsNothing) {
  run_cases({
      {"prefixed root", "<x:doclang><list><text/></list></x:doclang>", {}},
      {"other root", "<doc><list><text/></list></doc>", {}},
      {"valid document", doc("<head><default_resolution width=\"100\"/></head><text>Hi</text>"), {}},
  });
}

// validate_rules appends to the list it is given and leaves what is already there unchanged.
TEST(RulesEntry, AppendsAfterWhatTheListHolds) {
  Document d = parse_ok(doc("<list><text/></list>"));
  // The aggregate fields are, in order: element reference, message, rule, node id and layer. This
  // one stands in for an earlier schema-layer finding.
  std::vector<Finding> findings{{d.root().ref(), Message("earlier"), "xsd", d.root().id(), Layer::Schema}};
  validate_rules(d, findings);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].message, "earlier");
  EXPECT_EQ(findings[1].rule, "list-structure");
}

// The markup breaks both layers: the list has no leading ldiv, which is a rules finding, and bogus
// inside text draws a schema finding.
TEST(RulesEntry, ValidateDocumentPutsSchemaFindingsFirst) {
  Document d = parse_ok(doc("<list><text/></list><text><bogus/></text>"));
  std::vector<Finding> findings = validate_document(d);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings.front().layer, Layer::Schema);
  EXPECT_EQ(findings.back().rule, "list-structure");
  // The findings are sorted by layer, with schema before rules. The front and back checks alone
  // would not show that no rules finding comes before a schema finding.
  EXPECT_TRUE(std::ranges::is_sorted(findings, {}, &Finding::layer));
}

// One table breaks six rules at once, and all six findings come back in one fixed order. The first
// body element is nl, which breaks table-structure. The row before the first nl is 0 cells and the
// next row is 2, which breaks the grid. "oops" stands before label. xref and href are both
// present. A single location cannot form a block. "a" stands between fcel and caption in a cell.
// The thread at the root defines "t", so the xref draws nothing.
TEST(RulesEntry, SeveralRulesOnOneElementKeepTheFixedOrder) {
  Document d = parse_ok(doc(
      "<thread thread_id=\"t\"/>"
      "<table>oops<label/><xref thread_id=\"t\"/><href/><location value=\"1\"/>"
      "<nl/><fcel/>a<caption/><fcel/><nl/></table>"));
  std::vector<Finding> findings;
  validate_rules(d, findings);
  const std::string table = "/doclang/table[1]";
  std::vector<std::string> want = {
      line(table, "table-structure", table_first + "nl"),
      line(table, "table-rectangular-grid", grid(0)),
      line(table, "element-head-placement", head_text + "\"oops\""),
      line(table, "xref-href-mutual-exclusivity", both_refs),
      line(table, "location-block-order", block),
      line(table, "table-virtual-text-element-head", cell_text + "\"a\""),
  };
  std::vector<std::string> got;
  PathWriter paths(d);
  // child(1), because the thread is child 0 of the root.
  Element table_element = d.root().child(1).element();
  for (const Finding& f : findings) {
    got.push_back(line(paths.path(d.element(f.element)), f.rule, f.message));
    // All six findings belong to the table itself, not to any of its children.
    EXPECT_EQ(f.element, table_element.ref());
    EXPECT_EQ(f.node, table_element.id());
    EXPECT_EQ(f.layer, Layer::Rules);
  }
  EXPECT_EQ(got, want);
}

// Findings come out in pre-order, so an outer list is reported before the list inside it. Path
// indices count only siblings with the same name, so x:list does not advance list[n]. Elements
// under a prefixed wrapper are still walked, and an inner list whose first element is x:ldiv fails
// because the prefixed ldiv is not one.
TEST(RulesEntry, FindingsFollowPreOrderAndWalkPaths) {
  run_cases({
      {"parent before child, same-name counting, prefixed names apart",
       doc("<list><text/><list><text/></list></list><x:list/><list><text/></list>"
           "<x:w><list><ldiv/><list><x:ldiv/></list></list></x:w>"),
       {
           line("/doclang/list[1]", "list-structure", list_first + "text"),
           line("/doclang/list[1]/list[1]", "list-structure", list_first + "text"),
           line("/doclang/list[2]", "list-structure", list_first + "text"),
           line("/doclang/x:w[1]/list[1]/list[1]", "list-structure", list_first + "x:ldiv"),
       }},
  });
}

// The limit is 512 on both axes unless the root's first element is head and that head's first
// unprefixed default_resolution child gives a width (for x) or a height (for y). The value is
// trimmed before it is read. A value that is not a number gives NaN, and since every comparison
// with NaN fails, even value 1 is reported against it.
TEST(RulesEntry, DefaultResolution) {
  // The location sits in a prefixed wrapper, which no rule checks, so only
  // its own range finding shows what limit it was held to.
  auto at = [](std::string_view head, std::string_view locations) {
    // The locations sit in a prefixed wrapper, so their axis and index count only among
    // themselves.
    return doc(std::string(head) + "<x:w>" + std::string(locations) + "</x:w>");
  };
  const std::string loc1 = "/doclang/x:w[1]/location[1]";
  const std::string loc2 = "/doclang/x:w[1]/location[2]";
  run_cases({
      {"no head", at("", "<location value=\"600\"/>"), {line(loc1, "location-value-range", range("600", "512", "x", 1))}},
      {"trimmed width",
       at("<head><default_resolution width=\" 300\n\"/></head>", "<location value=\"400\"/>"),
       {line(loc1, "location-value-range", range("400", "300", "x", 1))}},
      {"width not a number",
       at("<head><default_resolution width=\"300px\"/></head>", "<location value=\"1\"/>"),
       {line(loc1, "location-value-range", range("1", "NaN", "x", 1))}},
      {"empty width", at("<head><default_resolution width=\"\"/></head>", "<location value=\"1\"/>"),
       {line(loc1, "location-value-range", range("1", "NaN", "x", 1))}},
      {"only width: y stays 512",
       at("<head><default_resolution width=\"1000\"/></head>", "<location value=\"800\"/><location value=\"800\"/>"),
       {line(loc2, "location-value-range", range("800", "512", "y", 2))}},
      {"height read",
       at("<head><default_resolution height=\"1e3\"/></head>", "<location value=\"800\"/><location value=\"800\"/>"),
       {line(loc1, "location-value-range", range("800", "512", "x", 1))}},
      {"comment and space before head do not matter",
       at("<!-- c --> <head><default_resolution width=\"1000\"/></head>", "<location value=\"800\"/>"), {}},
      {"head not first element",
       at("<text/><head><default_resolution width=\"1000\"/></head>", "<location value=\"800\"/>"),
       {line(loc1, "location-value-range", range("800", "512", "x", 1))}},
      {"only the first default_resolution counts",
       at("<head><x:default_resolution width=\"1\"/><default_resolution/><default_resolution width=\"1000\"/></head>",
          "<location value=\"800\"/>"),
       {line(loc1, "location-value-range", range("800", "512", "x", 1))}},
      {"nested deeper is not read",
       at("<head><group><default_resolution width=\"1000\"/></group></head>", "<location value=\"800\"/>"),
       {line(loc1, "location-value-range", range("800", "512", "x", 1))}},
  });
}

// The host is "list-item" after an ldiv in a list, and "table-cell" after a cell-start token in a
// table or index. Otherwise it is the local name of the parent: nl opens no cell, and ldiv opens
// no item in an index. thread_id is kept untrimmed, x:thread is never collected, and the records
// follow document pre-order.
TEST(CollectThreads, HostRule) {
  struct ThreadCase {
    const char* name;
    std::string xml;
    std::vector<std::string> want;  // "id@host" in document order
  };
  const ThreadCase cases[] = {
      {"under the root", doc("<thread thread_id=\"1\"/>"), {"1@doclang"}},
      {"prefixed parent", doc("<x:list><ldiv/><thread thread_id=\"1\"/></x:list><x:table><fcel/><thread/></x:table>"),
       {"1@list", "@table"}},
      {"list head, then item", doc("<list><thread thread_id=\"h\"/><ldiv/><thread thread_id=\"i\"/></list>"),
       {"h@list", "i@list-item"}},
      {"x:ldiv opens no item", doc("<list><x:ldiv/><thread/></list>"), {"@list"}},
      {"table before and after a cell",
       doc("<table><nl/><thread thread_id=\"a\"/><fcel/><thread thread_id=\"b\"/></table>"
           "<index><ldiv/><thread thread_id=\"c\"/><xcel/><thread thread_id=\"d\"/></index>"),
       {"a@table", "b@table-cell", "c@index", "d@table-cell"}},
      {"other parents by name", doc("<text><thread thread_id=\" 7 \"/></text><foo><thread/></foo>"),
       {" 7 @text", "@foo"}},
      {"pre-order, under prefixed elements too",
       doc("<x:w><group><thread thread_id=\"1\"/></group></x:w><thread thread_id=\"2\"/>"),
       {"1@group", "2@doclang"}},
      {"x:thread is not a thread", doc("<x:thread thread_id=\"1\"/>"), {}},
  };
  // Each case parses afresh and compares the whole list, so the count of records is checked as
  // well as their order.
  for (const ThreadCase& c : cases) {
    Document d = parse_ok(c.xml);
    std::vector<std::string> got;
    // Each record is rendered as "id@host", so an absent id shows as a leading "@".
    for (const ThreadRecord& t : collect_threads(d)) got.push_back(std::string(t.thread_id) + "@" + std::string(t.host));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The parent's local name is whatever follows the colon. For a name ending in ":" that is empty,
// so the host is "". The tree is built directly with create_element and insert_child instead of
// being parsed.
TEST(CollectThreads, ParentNameEndingInColonGivesEmptyHost) {
  Document d = parse_ok("<doclang/>");
  NodeRef parent = d.create_element("x:", NodeId::next());
  // The thread goes under the parent first. The parent is then placed as the root's first child.
  ASSERT_TRUE(d.insert_child(parent, 0, d.create_element("thread", NodeId::next())));
  ASSERT_TRUE(d.insert_child(d.root().ref(), 0, parent));
  std::vector<ThreadRecord> threads = collect_threads(d);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].host, "");
}

// Child indices count every node. "t" is 0, so thread is child 5. Before it stand caption, x:fcel,
// foo and fcel. The prefixed x:fcel and the unknown foo carry no kind, so only caption and fcel
// are kept.
TEST(CollectThreads, KindsBefore) {
  Document d = parse_ok(doc("<table>t<caption/><x:fcel/><foo/><fcel/><thread/><nl/></table>"));
  Element table = d.root().child(0).element();
  Element thread = table.child(5).element();
  std::vector<ElementKind> want = {kind::caption, kind::fcel};
  EXPECT_EQ(kinds_before(table, thread), want);
}

// The rule reads only the first element after the head properties. A list with no such element,
// even one holding only text, passes. Otherwise that element must be an unprefixed ldiv, and the
// message names whatever stands there instead.
TEST(StructureRules, ListStructure) {
  const std::string list = "/doclang/list[1]";
  run_cases({
      {"only head and text", doc("<list><caption/>words</list>"), {}},
      {"no children", doc("<list/>"), {}},
      {"ldiv first after head", doc("<list><label/><ldiv/><text/></list>"), {}},
      {"text element first", doc("<list><caption/><text/></list>"), {line(list, "list-structure", list_first + "text")}},
      {"prefixed ldiv", doc("<list><x:ldiv/></list>"), {line(list, "list-structure", list_first + "x:ldiv")}},
      {"unknown name", doc("<list><foo/><ldiv/></list>"), {line(list, "list-structure", list_first + "foo")}},
  });
}

// Every cell-start token from fcel to xcel, including ecel, rhed, corn, srow, lcel and ucel, is
// accepted as the first body element. nl is an OTSL token but starts no cell, so it is refused, as
// are ldiv and prefixed tokens.
TEST(StructureRules, TableStructure) {
  run_cases({
      {"empty table", doc("<table/>"), {}},
      {"cell first after head", doc("<index><caption/><ched/><nl/></index>"), {}},
      {"every cell-start token", doc("<table><ecel/></table><table><rhed/></table><table><corn/></table>"
                                     "<table><srow/></table><table><lcel/></table><table><ucel/></table>"),
       {}},
      {"nl first", doc("<table><nl/></table>"), {line("/doclang/table[1]", "table-structure", table_first + "nl")}},
      {"prefixed token", doc("<index><x:fcel/></index>"),
       {line("/doclang/index[1]", "table-structure", table_first + "x:fcel")}},
      {"ldiv first", doc("<table><ldiv/><fcel/></table>"),
       {line("/doclang/table[1]", "table-structure", table_first + "ldiv")}},
  });
}

// Cells are counted between nl tokens, and span tokens such as lcel, ucel and xcel count as cells.
// Cells after the last nl close no row. Once a later row differs from the first, one finding is
// reported, naming the first row's count. "<fcel/><nl/><nl/>" compares 1 with 0.
TEST(StructureRules, RectangularGrid) {
  auto table = [](std::string_view tokens) { return doc("<table>" + std::string(tokens) + "</table>"); };
  const std::string t = "/doclang/table[1]";
  run_cases({
      {"no nl", table("<fcel/><fcel/><fcel/>"), {}},
      {"even rows, spans count as cells", table("<fcel/><lcel/><nl/><ucel/><xcel/><nl/>"), {}},
      {"trailing cells are no row", table("<fcel/><nl/><fcel/><nl/><fcel/><fcel/>"), {}},
      {"2 then 1", table("<fcel/><fcel/><nl/><fcel/><nl/>"), {line(t, "table-rectangular-grid", grid(2))}},
      {"1, 2 and a tail of 3", table("<fcel/><nl/><fcel/><fcel/><nl/><fcel/><fcel/><fcel/>"),
       {line(t, "table-rectangular-grid", grid(1))}},
      {"a row of zero", table("<fcel/><nl/><nl/>"), {line(t, "table-rectangular-grid", grid(1))}},
      {"reported once", table("<fcel/><nl/><nl/><fcel/><fcel/><nl/>"), {line(t, "table-rectangular-grid", grid(1))}},
      {"prefixed tokens and others passed over", table("<fcel/><ecel/><nl/><fcel/><x:fcel/><caption/><nl/>"),
       {line(t, "table-rectangular-grid", grid(2))}},
  });
}

// The content start is the first ldiv of a list, or the first OTSL token of a table or index.
// Before it, the rule finds the last head property. It joins the trimmed text nodes before that
// property, ignoring text inside child elements and CDATA, and reports the result when it is not
// empty. For " a <bold>inner</bold> b " this gives "ab". White space, including a no-break space,
// counts as nothing.
TEST(StructureRules, ElementHeadPlacement) {
  const std::string text = "/doclang/text[1]";
  run_cases({
      {"text before label", doc("<text>Hello<label/></text>"),
       {line(text, "element-head-placement", head_text + "\"Hello\"")}},
      {"white space only", doc("<text> \n\t\u00a0<label/></text>"), {}},
      {"CDATA is not text here", doc("<text><![CDATA[Hello]]><label/></text>"), {}},
      {"the last head property decides", doc("<text><caption/>abc<label/></text>"),
       {line(text, "element-head-placement", head_text + "\"abc\"")}},
      {"pieces trimmed and joined; inner text ignored", doc("<text> a <bold>inner</bold> b <label/>after</text>"),
       {line(text, "element-head-placement", head_text + "\"ab\"")}},
      {"argument is quoted", doc("<text>say \"hi\"\\<label/></text>"),
       {line(text, "element-head-placement", head_text + "\"say \\\"hi\\\"\\\\\"")}},
      {"text after every head property", doc("<text><label/>body</text>"), {}},
      {"prefixed property is not one", doc("<text>Hello<x:label/></text>"), {}},
      {"hint is not checked", doc("<hint>Hello<label/></hint>"), {}},
      {"list: label after the content start", doc("<list>x<ldiv/><label/></list>"), {}},
      {"table: head before the first token", doc("<table>t<caption/><fcel/></table>"),
       {line("/doclang/table[1]", "element-head-placement", head_text + "\"t\"")}},
      {"table: nl starts the content as well", doc("<table><nl/>t<caption/></table>"),
       {line("/doclang/table[1]", "table-structure", table_first + "nl")}},
      {"list: x:ldiv does not start the content", doc("<list>t<x:ldiv/><label/></list>"),
       {line("/doclang/list[1]", "list-structure", list_first + "x:ldiv"),
        line("/doclang/list[1]", "element-head-placement", head_text + "\"t\"")}},
      {"caption checks its own children", doc("<text><caption>c<label/></caption></text>"),
       {line("/doclang/text[1]/caption[1]", "element-head-placement", head_text + "\"c\"")}},
  });
}

// An item runs from one ldiv to the next. Only text before the item's first head property is
// checked, and it is gathered from just after the ldiv, so body elements may stand between. Each
// item is checked separately, and an item with no property passes.
TEST(StructureRules, ListVirtualText) {
  const std::string list = "/doclang/list[1]";
  run_cases({
      {"text before the item's first property", doc("<list><ldiv/>one<label/>two<caption/></list>"),
       {line(list, "list-virtual-text-element-head", item_text + "\"one\"")}},
      {"one per item, in item order", doc("<list><ldiv/>a<label/><ldiv/><ldiv/>b<caption/></list>"),
       {line(list, "list-virtual-text-element-head", item_text + "\"a\""),
        line(list, "list-virtual-text-element-head", item_text + "\"b\"")}},
      {"text between two properties", doc("<list><ldiv/><label/>t<caption/></list>"), {}},
      {"text after body elements, before a property", doc("<list><ldiv/><text/>z<label/></list>"),
       {line(list, "list-virtual-text-element-head", item_text + "\"z\"")}},
      {"no property in the item", doc("<list><ldiv/>a<x:label/></list>"), {}},
      {"x:ldiv does not cut items", doc("<list><ldiv/><label/><x:ldiv/>a<caption/></list>"), {}},
  });
}

// A cell opens at a cell-start token and closes at the next OTSL token of any kind. After nl no
// cell is open. Prefixed tokens and ldiv close nothing, so the text on both sides of them joins,
// as in "ab".
TEST(StructureRules, TableVirtualText) {
  const std::string t = "/doclang/table[1]";
  run_cases({
      {"cell ends at nl", doc("<table><fcel/>a<caption/><nl/></table>"),
       {line(t, "table-virtual-text-element-head", cell_text + "\"a\"")}},
      {"after nl is no cell", doc("<table><fcel/><nl/>a<caption/></table>"), {}},
      {"cell ends at the next token", doc("<table><fcel/>a<ecel/><caption/><nl/></table>"), {}},
      {"two cells in order", doc("<index><ched/>a<label/><rhed/>b<label/></index>"),
       {line("/doclang/index[1]", "table-virtual-text-element-head", cell_text + "\"a\""),
        line("/doclang/index[1]", "table-virtual-text-element-head", cell_text + "\"b\"")}},
      {"prefixed token neither starts nor ends a cell", doc("<table><fcel/>a<x:nl/>b<caption/></table>"),
       {line(t, "table-virtual-text-element-head", cell_text + "\"ab\"")}},
      {"ldiv does not end a cell", doc("<table><fcel/>a<ldiv/>b<label/></table>"),
       {line(t, "table-virtual-text-element-head", cell_text + "\"ab\"")}},
  });
}

// Any element, not only text, is checked for having both kinds among its direct children, whether
// in the head or in the body. A repeated xref or a prefixed href is not a breach.
TEST(ReferenceRules, XrefHrefExclusivity) {
  const std::string threads = "<thread thread_id=\"t\"/>";
  run_cases({
      {"xref in head, href in body", doc(threads + "<text><xref thread_id=\"t\"/><bold/><href/></text>"),
       {line("/doclang/text[1]", "xref-href-mutual-exclusivity", both_refs)}},
      {"any kind: a group", doc(threads + "<foo/><group><href/><xref thread_id=\"t\"/></group>"),
       {line("/doclang/group[1]", "xref-href-mutual-exclusivity", both_refs)}},
      {"two xref", doc(threads + "<text><xref thread_id=\"t\"/><xref thread_id=\"t\"/></text>"), {}},
      {"prefixed href", doc(threads + "<text><xref thread_id=\"t\"/><x:href/></text>"), {}},
  });
}

// Ids are compared as exact stored texts: "07" differs from "7", and " 7" is not trimmed. A thread
// later in the document still defines its id. An absent id on both sides matches, but with no
// thread at all the empty id is reported.
TEST(ReferenceRules, XrefThreadDefined) {
  const std::string xref = "/doclang/xref[1]";
  run_cases({
      {"thread later in the document", doc("<xref thread_id=\"7\"/><text><thread thread_id=\"7\"/></text>"), {}},
      {"ids are texts", doc("<xref thread_id=\"07\"/><thread thread_id=\"7\"/>"),
       {line(xref, "xref-thread-defined", undefined_thread("\"07\""))}},
      {"no trimming", doc("<xref thread_id=\"7\"/><thread thread_id=\" 7\"/>"),
       {line(xref, "xref-thread-defined", undefined_thread("\"7\""))}},
      {"both without id", doc("<xref/><thread/>"), {}},
      {"no threads at all", doc("<xref/>"), {line(xref, "xref-thread-defined", undefined_thread("\"\""))}},
      {"x:thread defines nothing", doc("<xref thread_id=\"1\"/><x:thread thread_id=\"1\"/>"),
       {line(xref, "xref-thread-defined", undefined_thread("\"1\""))}},
  });
}

// A value passes when 0 <= value < limit. The limit is the location's own resolution when it has
// one, and otherwise the default for its axis. The value 512 fails because the bound is exclusive,
// and -0 passes because it equals 0. Non-numbers, an absent value and a zero resolution all fail.
// Only unprefixed location siblings count toward the axis and index, so the fifth one is x again.
TEST(ReferenceRules, LocationValueRange) {
  auto w = [](std::string_view locations) { return doc("<x:w>" + std::string(locations) + "</x:w>"); };
  auto at = [](int n) { return "/doclang/x:w[1]/location[" + std::to_string(n) + "]"; };
  const std::string r = "location-value-range";
  run_cases({
      {"limit itself", w("<location value=\"512\"/>"), {line(at(1), r, range("512", "512", "x", 1))}},
      {"just below", w("<location value=\"511.5\"/>"), {}},
      {"negative zero", w("<location value=\"-0\"/>"), {}},
      {"negative", w("<location value=\"-1\"/>"), {line(at(1), r, range("-1", "512", "x", 1))}},
      {"value absent", w("<location/>"), {line(at(1), r, range("", "512", "x", 1))}},
      {"value as stored", w("<location value=\" 1e9 \"/>"), {line(at(1), r, range(" 1e9 ", "512", "x", 1))}},
      {"value not a number", w("<location value=\"nan\"/>"), {line(at(1), r, range("nan", "512", "x", 1))}},
      {"resolution not a number", w("<location value=\"1\" resolution=\"abc\"/>"),
       {line(at(1), r, range("1", "NaN", "x", 1))}},
      {"own resolution", w("<location value=\"999\" resolution=\"1e3\"/>"), {}},
      {"zero resolution", w("<location value=\"0\" resolution=\"0\"/>"), {line(at(1), r, range("0", "0", "x", 1))}},
      {"infinite both", w("<location value=\"inf\" resolution=\"inf\"/>"), {line(at(1), r, range("inf", "inf", "x", 1))}},
      {"fraction limit", w("<location value=\"1\" resolution=\"0.5\"/>"), {line(at(1), r, range("1", "0.5", "x", 1))}},
      {"huge limit written out in full", w("<location value=\"1e22\" resolution=\"1e21\"/>"),
       {line(at(1), r, range("1e22", "1000000000000000000000", "x", 1))}},
      {"negative limits", w("<location value=\"0\" resolution=\"-0\"/><location value=\"0\" resolution=\"-inf\"/>"),
       {line(at(1), r, range("0", "-0", "x", 1)), line(at(2), r, range("0", "-inf", "y", 2))}},
      {"axes alternate; fifth is x again",
       w("<location value=\"0\"/><location value=\"512\"/><x:location/><text/><location value=\"0\"/>"
         "<location value=\"0\"/><location value=\"512\"/>"),
       {line(at(2), r, range("512", "512", "y", 2)), line(at(5), r, range("512", "512", "x", 5))}},
      {"x default 1000",
       doc("<head><default_resolution width=\"1000\"/></head><x:w><location value=\"800\"/>"
           "<location value=\"800\"/></x:w>"),
       {line(at(2), r, range("800", "512", "y", 2))}},
  });
}

TEST(ReferenceRules, LocationBlockOrder) {
  // Turns space-separated tokens like "10/100 0" into locations. The part before a slash is the
  // value and any part after it is the resolution.
  auto text = [](std::string_view values) {
    std::string body;
    size_t start = 0;
    // The bound is <=, so the last token, which has no space after it, is still written.
    while (start <= values.size()) {
      size_t end = values.find(' ', start);
      if (end == std::string_view::npos) end = values.size();
      std::string_view v = values.substr(start, end - start);
      size_t slash = v.find('/');
      body += "<location value=\"" + std::string(v.substr(0, slash)) + "\"";
      if (slash != std::string_view::npos) body += " resolution=\"" + std::string(v.substr(slash + 1)) + "\"";
      body += "/>";
      start = end + 1;
    }
    return doc("<text>" + body + "</text>");
  };
  const std::string t = "/doclang/text[1]";
  const std::string b = "location-block-order";
  // Fewer than four unprefixed locations is reported at once. With four, x0/r0 <= x1/r1 and y0/r0
  // <= y1/r1 must hold, each coordinate divided by its own resolution. For "10/100 0 6/50 0", x0 =
  // 0.1 and x1 = 0.12, so it passes. A NaN anywhere fails the block, and the location's own range
  // finding follows in pre-order.
  run_cases({
      {"one", text("1"), {line(t, b, block)}},
      {"two", text("1 1"), {line(t, b, block)}},
      {"three", text("1 1 1"), {line(t, b, block)}},
      {"four in order, equal allowed", text("1 2 1 3"), {}},
      {"x reversed", text("10 10 5 20"), {line(t, b, block)}},
      {"y reversed", text("1 20 5 10"), {line(t, b, block)}},
      {"normalised by each own resolution", text("10/100 0 6/50 0"), {}},
      {"normalised the other way", text("6/50 0 10/100 0"), {line(t, b, block)}},
      {"fifth plays no part", text("1 1 2 2 0"), {}},
      {"not a number", text("1 x 2 2"),
       {line(t, b, block), line(t + "/location[2]", "location-value-range", range("x", "512", "y", 2))}},
      {"zero over zero", text("0/0 0 1 1"),
       {line(t, b, block), line(t + "/location[1]", "location-value-range", range("0", "0", "x", 1))}},
      {"prefixed locations do not count", doc("<text><x:location/></text>"), {}},
  });
}

// Each id that is hosted by more than one host type is named once. The ids are sorted by unsigned
// bytes, so "B" comes before "a" and "z" comes before "é". Every doclang in the document, nested
// ones included, reports the same message. A prefixed parent counts by its local name, so x:text
// and text agree.
TEST(ReferenceRules, ThreadHostConsistency) {
  run_cases({
      {"mixed ids sorted by bytes, nested doclang reports again",
       doc("<list><ldiv/><thread thread_id=\"a\"/></list><text><thread thread_id=\"a\"/></text>"
           "<table><fcel/><thread thread_id=\"B\"/></table><list><ldiv/><thread thread_id=\"B\"/></list>"
           "<group><doclang/></group>"),
       {line("/doclang", "thread-host-type-consistency", mixed_hosts("B, a")),
        line("/doclang/group[1]/doclang[1]", "thread-host-type-consistency", mixed_hosts("B, a"))}},
      {"same host repeatedly", doc("<text><thread thread_id=\"a\"/></text><text><thread thread_id=\"a\"/></text>"), {}},
      {"one id, three hosts, named once",
       doc("<text><thread/></text><code><thread/></code><formula><thread/></formula>"),
       {line("/doclang", "thread-host-type-consistency", mixed_hosts(""))}},
      {"ids sorted by bytes, not by signed chars",
       doc("<text><thread thread_id=\"\u00e9\"/><thread thread_id=\"z\"/></text>"
           "<code><thread thread_id=\"z\"/><thread thread_id=\"\u00e9\"/></code>"),
       {line("/doclang", "thread-host-type-consistency", mixed_hosts("z, \u00e9"))}},
      {"prefixed parent counts by its local name",
       doc("<x:text><thread thread_id=\"1\"/></x:text><text><thread thread_id=\"1\"/></text>"), {}},
  });
}

// There are 6000 plain ids and 6000 long ones. Every 500th plain id also appears under text, so 12
// of them mix hosts. The xrefs run to 6050 in steps of 50, so only 6000 and 6050 have no thread.
TEST(ReferenceRules, ManyThreadIds) {
  // Enough ids that the table splits them into many groups, ids too long to
  // copy whole, and ids whose hosts mix in any group.
  const std::string long_id = "a-thread-id-longer-than-any-copied-whole-";
  std::string body;
  std::vector<std::string> mixed;
  for (int i = 0; i < 6000; ++i) {
    body += "<thread thread_id=\"" + std::to_string(i) + "\"/>";
    body += "<thread thread_id=\"" + long_id + std::to_string(i) + "\"/>";
    if (i % 500 == 0) {
      body += "<text><thread thread_id=\"" + std::to_string(i) + "\"/></text>";
      mixed.push_back(std::to_string(i));
    }
  }
  std::vector<std::string> want;
  for (int i = 0; i < 6100; i += 50) {
    body += "<xref thread_id=\"" + std::to_string(i) + "\"/><xref thread_id=\"" + long_id + std::to_string(i) + "\"/>";
  }
  // Sorting std::string values orders them by bytes, the same order the rule uses, so "5000" comes
  // before "6" would if both mixed.
  std::ranges::sort(mixed);
  std::string joined;
  for (const std::string& id : mixed) joined += (joined.empty() ? "" : ", ") + id;
  want.push_back(line("/doclang", "thread-host-type-consistency", mixed_hosts(joined)));
  // n counts the xref siblings already written, two for each step. The pair for i = 6000 therefore
  // sits at xref[241] and xref[242].
  for (int i = 0, n = 0; i < 6100; i += 50, n += 2) {
    if (i < 6000) continue;
    want.push_back(line("/doclang/xref[" + std::to_string(n + 1) + "]", "xref-thread-defined",
                        undefined_thread("\"" + std::to_string(i) + "\"")));
    want.push_back(line("/doclang/xref[" + std::to_string(n + 2) + "]", "xref-thread-defined",
                        undefined_thread("\"" + long_id + std::to_string(i) + "\"")));
  }
  EXPECT_EQ(rule_lines(doc(body)), want);
}

// Every nested doclang reports the whole list of mixed ids; the findings
// hold one text between them, or they would grow with the square of the
// nesting.
TEST(ReferenceRules, NestedRootsShareOneHostMessage) {
  // Each level puts the same id at its doclang and inside a text, so every id mixes hosts. Each of
  // the 300 doclang elements then reports all 300 ids.
  const size_t depth = 300;
  std::string markup;
  std::vector<std::string> ids;
  for (size_t i = 0; i < depth; ++i) {
    const std::string thread = "<thread thread_id=\"" + std::to_string(i) + "\"/>";
    markup += "<doclang>" + thread + "<text>" + thread + "</text>";
    ids.push_back(std::to_string(i));
  }
  for (size_t i = 0; i < depth; ++i) markup += "</doclang>";
  std::ranges::sort(ids);
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;

  Document d = parse_ok(markup);
  std::vector<Finding> findings;
  validate_rules(d, findings);
  ASSERT_EQ(findings.size(), depth);
  for (const Finding& f : findings) {
    EXPECT_EQ(f.rule, "thread-host-type-consistency");
    EXPECT_EQ(f.message, mixed_hosts(joined));
    // Equal data pointers show that every finding's message views one shared buffer and holds no
    // copy of its own.
    EXPECT_EQ(f.message.view().data(), findings[0].message.view().data());
  }
}

// tabular needs class exactly "chart", with no trimming and no case folding. src, when present,
// must be the first body element after any head properties. tabular must come directly after src,
// or be the first body element when there is no src. Text nodes do not count toward adjacency, and
// only the first tabular is placed.
TEST(ReferenceRules, PictureBody) {
  const std::string p = "/doclang/picture[1]";
  const std::string r = "picture-body";
  run_cases({
      {"tabular without class", doc("<picture><tabular/></picture>"), {line(p, r, tabular_class)}},
      {"class is case-sensitive", doc("<picture class=\"Chart\"><tabular/></picture>"), {line(p, r, tabular_class)}},
      {"class is not trimmed", doc("<picture class=\" chart\"><tabular/></picture>"), {line(p, r, tabular_class)}},
      {"only the first tabular is placed", doc("<picture class=\"chart\"><src/><tabular/><text/><tabular/></picture>"),
       {}},
      {"src then tabular", doc("<picture class=\"chart\"><src/> <tabular/></picture>"), {}},
      {"caption before src", doc("<picture class=\"chart\"><caption/><src/><tabular/></picture>"), {}},
      {"src alone", doc("<picture><src/><text/></picture>"), {}},
      {"tabular then src", doc("<picture class=\"chart\"><tabular/><src/></picture>"),
       {line(p, r, src_first), line(p, r, tabular_place)}},
      {"element between src and tabular", doc("<picture class=\"chart\"><src/><text/><tabular/></picture>"),
       {line(p, r, tabular_place)}},
      {"prefixed element first", doc("<picture class=\"chart\"><x:src/><src/><tabular/></picture>"),
       {line(p, r, src_first)}},
      {"tabular not first without src", doc("<picture class=\"chart\"><text/><tabular/></picture>"),
       {line(p, r, tabular_place)}},
      {"all three", doc("<picture><text/><src/><x:y/><tabular/></picture>"),
       {line(p, r, tabular_class), line(p, r, src_first), line(p, r, tabular_place)}},
  });
}

// field_heading and field_item need an unprefixed field_region above them, and key and value need
// an unprefixed field_item above them. An item owns the keys below it with no unprefixed
// field_item in between, nested keys included. Two own keys are reported even when the item is
// itself misplaced.
TEST(ReferenceRules, FieldStructure) {
  const std::string r = "field-structure-placement";
  run_cases({
      {"field_item under the root, own keys still counted", doc("<field_item><key/><key/></field_item>"),
       {line("/doclang/field_item[1]", r, field_region), line("/doclang/field_item[1]", r, own_keys(2))}},
      {"placed and one key", doc("<field_region><field_heading/><field_item><key/><value/></field_item></field_region>"),
       {}},
      {"field_heading outside", doc("<field_heading/>"), {line("/doclang/field_heading[1]", r, field_region)}},
      {"nested field_item keeps its own key",
       doc("<field_region><field_item><key/><field_item><key/></field_item></field_item></field_region>"), {}},
      {"nested field_item with two keys",
       doc("<field_region><field_item><key/><field_item><key/><group><key/></group></field_item>"
           "</field_item></field_region>"),
       {line("/doclang/field_region[1]/field_item[1]/field_item[1]", r, own_keys(2))}},
      {"prefixed keys are not keys", doc("<field_region><field_item><key/><x:key/></field_item></field_region>"), {}},
      {"a key inside a key counts", doc("<field_region><field_item><key><key/></key></field_item></field_region>"),
       {line("/doclang/field_region[1]/field_item[1]", r, own_keys(2))}},
      {"prefixed field_item does not shield", doc("<field_region><field_item><key/><x:field_item><key/>"
                                                  "</x:field_item></field_item></field_region>"),
       {line("/doclang/field_region[1]/field_item[1]", r, own_keys(2))}},
      {"prefixed region does not count",
       doc("<x:field_region><field_item><key/></field_item></x:field_region>"),
       {line("/doclang/x:field_region[1]/field_item[1]", r, field_region)}},
      {"key and value outside a field_item", doc("<field_region><key/><value/></field_region>"),
       {line("/doclang/field_region[1]/key[1]", r, key_value),
        line("/doclang/field_region[1]/value[1]", r, key_value)}},
  });
}

// A million nested field_items each own one key, and the innermost owns two. The walk must reach
// that depth without running out of stack, and its one finding's path must hold a step for every
// level.
TEST(RulesDepth, MillionLevelsWalkWithoutRecursion) {
  // Every field_item holds one key of its own and the next field_item; the
  // innermost holds two keys, so exactly one finding comes back, from the
  // bottom of the walk, its path written in full.
  const size_t depth = 1'000'000;
  std::string markup = "<doclang><field_region>";
  for (size_t i = 0; i < depth; ++i) markup += "<field_item><key/>";
  markup += "<key/>";
  for (size_t i = 0; i < depth; ++i) markup += "</field_item>";
  markup += "</field_region></doclang>";
  Document d = parse_ok(markup);
  std::vector<Finding> findings;
  validate_rules(d, findings);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].message, own_keys(2));
  std::string path = PathWriter(d).path(d.element(findings[0].element));
  const std::string_view step = "/field_item[1]";
  // The expected length is the root-and-region prefix plus one "/field_item[1]" for each level,
  // which shows that no step of the path was dropped.
  EXPECT_EQ(path.size(), std::string_view("/doclang/field_region[1]").size() + depth * step.size());
  EXPECT_TRUE(path.ends_with("/field_item[1]/field_item[1]"));
}

}  // namespace
}  // namespace korvel
