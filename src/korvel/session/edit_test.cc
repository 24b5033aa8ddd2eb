/*
 * Tests apply_edit and revert against small, hand-written markup. Each case parses its markup,
 * builds the edit from that parse by resolving paths to NodeIds, applies it, compares the written
 * markup, then reverts and compares again. The expected undo result is either the opened bytes or,
 * where the edit touched a tag, its canonical form. The refusal cases check the exact message,
 * check that the markup is unchanged, and check that no NodeId was taken. The remaining tests
 * follow targets, NodeIds and reverse-order undo across several edits.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "korvel/session/edit.h"
#include "korvel/tree/paths.h"

namespace korvel {
namespace {

// A NodeId that names nothing in any test document.
constexpr NodeId missing{999999999};

// An unresolvable path falls back to `missing`, so the edit is still built and the lookup inside
// apply_edit refuses it; the "/nothing" refusal case depends on this to get "no element
// #999999999".
NodeId at(const Document& d, std::string_view path) { return resolve_path(d, path).value_or(missing); }

using MakeEdit = std::function<EditOp(const Document&)>;

// `after` is the markup right after the edit. `undone` is the markup after revert, when that
// differs from the opened bytes, for example "<text />" coming back as "<text/>" once the edit
// gave the element children.
struct Case {
  std::string name;
  std::string markup;
  MakeEdit edit;
  std::string after;
  std::string undone;  // empty: the opened markup, byte for byte
};

// Each ASSERT here returns from run_cases, so a case whose markup fails to parse, or whose edit is
// refused, also skips every later case in the same list.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.markup);
    ASSERT_TRUE(doc) << c.markup;
    // The edit is made only now, from this parse, because the helpers resolve their paths against
    // the document they are handed, and NodeIds belong to one parse.
    auto applied = apply_edit(*doc, c.edit(*doc));
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(doc->markup(), c.after);
    // revert takes the record by value; the record is moved in because it is not used again.
    revert(*doc, std::move(applied->second));
    EXPECT_EQ(doc->markup(), c.undone.empty() ? c.markup : c.undone);
  }
}

// Each helper captures its path and value by copy and resolves the path only when run_cases calls
// it, so a case table can be written before any document exists.
MakeEdit text(std::string path, std::string value) {
  return [=](const Document& d) { return EditOp{EditOp::Text{at(d, path), value}}; };
}
MakeEdit attr(std::string path, std::string name, std::optional<std::string> value) {
  return [=](const Document& d) { return EditOp{EditOp::Attr{at(d, path), name, value}}; };
}
MakeEdit label(std::string path, std::optional<std::string> value) {
  return [=](const Document& d) { return EditOp{EditOp::Label{at(d, path), value}}; };
}
MakeEdit layer(std::string path, std::optional<std::string> value) {
  return [=](const Document& d) { return EditOp{EditOp::Layer{at(d, path), value}}; };
}
MakeEdit bounds(std::string path, std::optional<std::array<uint32_t, 4>> value) {
  return [=](const Document& d) { return EditOp{EditOp::Bounds{at(d, path), value}}; };
}
MakeEdit rename(std::string path, ElementKind k) {
  return [=](const Document& d) { return EditOp{EditOp::Rename{at(d, path), k}}; };
}
MakeEdit move(std::string path, std::string parent, uint64_t index) {
  return [=](const Document& d) { return EditOp{EditOp::Move{at(d, path), at(d, parent), index}}; };
}
MakeEdit insert(std::string parent, uint64_t index, ElementKind k) {
  return [=](const Document& d) { return EditOp{EditOp::Insert{at(d, parent), index, k}}; };
}
MakeEdit remove(std::string path) {
  return [=](const Document& d) { return EditOp{EditOp::Remove{at(d, path)}}; };
}
MakeEdit cell(std::string path, uint64_t row, uint64_t col, std::string value) {
  return [=](const Document& d) { return EditOp{EditOp::Cell{at(d, path), row, col, value}}; };
}
MakeEdit item(std::string path, uint64_t n, std::string value) {
  return [=](const Document& d) { return EditOp{EditOp::Item{at(d, path), n, value}}; };
}
MakeEdit cellkind(std::string path, uint64_t row, uint64_t col, CellKind k) {
  return [=](const Document& d) { return EditOp{EditOp::CellKind{at(d, path), row, col, k}}; };
}

// Tags an attribute edit or rename touched come back canonical even after undo: "<text  a='1'
// b=\"2\">x</text >" reverts to single spaces, double quotes and "</text>". An attribute taken out
// and put back ends up after the others.
TEST(ApplyEdit, TextAttrAndRename) {
  run_cases({
      {"text replaces the body, the head stays", "<doclang><text><label value='a'/>Hello <bold>w</bold></text></doclang>",
       text("/doclang/text[1]", "Bye <italic>w</italic>"),
       "<doclang><text><label value='a'/>Bye <italic>w</italic></text></doclang>", ""},
      {"text given to an empty-element tag", "<doclang><text /></doclang>", text("/doclang/text[1]", "a<b"),
       "<doclang><text>a&lt;b</text></doclang>", "<doclang><text/></doclang>"},
      {"text on caption", "<doclang><picture><caption>x</caption></picture></doclang>",
       text("/doclang/picture[1]/caption[1]", "y"), "<doclang><picture><caption>y</caption></picture></doclang>",
       ""},
      {"attr changes the first, both tags canonical", "<doclang><text  a='1' b=\"2\">x</text ></doclang>",
       attr("/doclang/text[1]", "a", "3"), "<doclang><text a=\"3\" b=\"2\">x</text></doclang>",
       "<doclang><text a=\"1\" b=\"2\">x</text></doclang>"},
      {"a removed attribute comes back last", "<doclang><text a=\"1\" b=\"2\">x</text></doclang>",
       attr("/doclang/text[1]", "a", std::nullopt), "<doclang><text b=\"2\">x</text></doclang>",
       "<doclang><text b=\"2\" a=\"1\">x</text></doclang>"},
      {"removing the first of two same-named attributes loses neither", "<doclang><text a=\"1\" a=\"2\"/></doclang>",
       attr("/doclang/text[1]", "a", std::nullopt), "<doclang><text a=\"2\"/></doclang>", ""},
      {"setting the first of two same-named attributes", "<doclang><text a=\"1\" a=\"2\"/></doclang>",
       attr("/doclang/text[1]", "a", "3"), "<doclang><text a=\"3\" a=\"2\"/></doclang>", ""},
      {"a new attribute is appended, escaped", "<doclang><text>x</text></doclang>",
       attr("/doclang/text[1]", "x:c", "\"q\"<"), "<doclang><text x:c=\"&quot;q&quot;&lt;\">x</text></doclang>", ""},
      {"removing an absent attribute changes nothing", "<doclang><text  >x</text></doclang>",
       attr("/doclang/text[1]", "a", std::nullopt), "<doclang><text  >x</text></doclang>", ""},
      {"rename of the root", "<doclang  v=\"1\"><text>a</text></doclang >", rename("/doclang", kind::text),
       "<text v=\"1\"><text>a</text></text>", "<doclang v=\"1\"><text>a</text></doclang>"},
  });
}

// Placement rules for head elements: a new label goes first, a new layer after a thread, and new
// bounds after label and layer but before a leading caption. Rewritten bounds keep the separators
// between the old locations, and removed bounds also take the blank text before them.
TEST(ApplyEdit, LabelLayerAndBounds) {
  run_cases({
      {"a new label goes first, before blank text", "<doclang><text>\n  Hi</text></doclang>",
       label("/doclang/text[1]", "L"), "<doclang><text><label value=\"L\"/>\n  Hi</text></doclang>", ""},
      {"a label deep in the body is the one changed", "<doclang><text>a<label value='x' /></text></doclang>",
       label("/doclang/text[1]", "y"), "<doclang><text>a<label value=\"y\"/></text></doclang>", ""},
      {"removing a label leaves the text around it", "<doclang><text> <label value=\"x\"/> a</text></doclang>",
       label("/doclang/text[1]", std::nullopt), "<doclang><text>  a</text></doclang>", ""},
      {"removing an absent label changes nothing", "<doclang><text>a</text></doclang>",
       label("/doclang/text[1]", std::nullopt), "<doclang><text>a</text></doclang>", ""},
      {"a new layer goes after the thread",
       "<doclang><picture><label value=\"a\"/>\n<thread id=\"t\"/>\n<caption>c</caption></picture></doclang>",
       layer("/doclang/picture[1]", "L"),
       "<doclang><picture><label value=\"a\"/>\n<thread id=\"t\"/><layer value=\"L\"/>\n<caption>c</caption>"
       "</picture></doclang>",
       ""},
      {"a new layer before a leading caption", "<doclang><picture> <caption>c</caption></picture></doclang>",
       layer("/doclang/picture[1]", "L"),
       "<doclang><picture><layer value=\"L\"/> <caption>c</caption></picture></doclang>", ""},
      {"bounds reuse the separator between the old locations",
       "<doclang><text><location value=\"1\"/>\n  <location value=\"2\"/>\n  <location value=\"3\"/>\n  "
       "<location value=\"4\"/>x</text></doclang>",
       bounds("/doclang/text[1]", std::array<uint32_t, 4>{5, 6, 7, 8}),
       "<doclang><text><location value=\"5\"/>\n  <location value=\"6\"/>\n  <location value=\"7\"/>\n  "
       "<location value=\"8\"/>x</text></doclang>",
       ""},
      {"one location becomes four", "<doclang><text> <location value=\"1\"/> x</text></doclang>",
       bounds("/doclang/text[1]", std::array<uint32_t, 4>{0, 0, 4294967295, 1}),
       "<doclang><text> <location value=\"0\"/><location value=\"0\"/><location value=\"4294967295\"/>"
       "<location value=\"1\"/> x</text></doclang>",
       ""},
      {"whatever stands between the locations goes",
       "<doclang><text><location value=\"1\"/><bold>b</bold><location value=\"2\"/>x</text></doclang>",
       bounds("/doclang/text[1]", std::array<uint32_t, 4>{1, 2, 3, 4}),
       "<doclang><text><location value=\"1\"/><location value=\"2\"/><location value=\"3\"/>"
       "<location value=\"4\"/>x</text></doclang>",
       ""},
      {"removed bounds take the blank text before them",
       "<doclang><text><label value=\"l\"/>\n<location value=\"1\"/> <location value=\"2\"/>\nb</text></doclang>",
       bounds("/doclang/text[1]", std::nullopt), "<doclang><text><label value=\"l\"/>\nb</text></doclang>", ""},
      {"new bounds before a leading caption", "<doclang><picture> <caption>c</caption></picture></doclang>",
       bounds("/doclang/picture[1]", std::array<uint32_t, 4>{1, 2, 3, 4}),
       "<doclang><picture><location value=\"1\"/><location value=\"2\"/><location value=\"3\"/>"
       "<location value=\"4\"/> <caption>c</caption></picture></doclang>",
       ""},
      {"new bounds after label and layer", "<doclang><text><label value=\"a\"/> <layer value=\"b\"/> x</text></doclang>",
       bounds("/doclang/text[1]", std::array<uint32_t, 4>{1, 2, 3, 4}),
       "<doclang><text><label value=\"a\"/> <layer value=\"b\"/><location value=\"1\"/><location value=\"2\"/>"
       "<location value=\"3\"/><location value=\"4\"/> x</text></doclang>",
       ""},
      {"bounds on an empty-element tag", "<doclang><text /></doclang>",
       bounds("/doclang/text[1]", std::array<uint32_t, 4>{1, 2, 3, 4}),
       "<doclang><text><location value=\"1\"/><location value=\"2\"/><location value=\"3\"/>"
       "<location value=\"4\"/></text></doclang>",
       "<doclang><text/></doclang>"},
  });
}

// A move index counts the target parent's children without the moved element. Moving text[1] to
// index 1 of "<text>1</text><text>2</text>" therefore lands it after "2", not before. An insert at
// 0 goes ahead of leading white space, while removal leaves the text around the element in place.
TEST(ApplyEdit, MoveInsertAndRemove) {
  run_cases({
      {"move to index 0 of its own parent", "<doclang> <text>1</text> <text>2</text> </doclang>",
       move("/doclang/text[2]", "/doclang", 0), "<doclang><text>2</text> <text>1</text>  </doclang>", ""},
      {"move counts its own parent without the moved element", "<doclang><text>1</text><text>2</text></doclang>",
       move("/doclang/text[1]", "/doclang", 1), "<doclang><text>2</text><text>1</text></doclang>", ""},
      {"move into an empty-element tag", "<doclang><group><text>a</text></group><list /></doclang>",
       move("/doclang/group[1]/text[1]", "/doclang/list[1]", 0),
       "<doclang><group></group><list><text>a</text></list></doclang>",
       "<doclang><group><text>a</text></group><list/></doclang>"},
      {"insert at 0 goes before leading white space", "<doclang> <text>a</text> </doclang>",
       insert("/doclang", 0, kind::heading), "<doclang><heading/> <text>a</text> </doclang>", ""},
      {"insert at 1 goes right after the element", "<doclang> <text>a</text> </doclang>",
       insert("/doclang", 1, kind::heading), "<doclang> <text>a</text><heading/> </doclang>", ""},
      {"remove takes only the element", "<doclang> <text  >a</text> <text>b</text></doclang>",
       remove("/doclang/text[1]"), "<doclang>  <text>b</text></doclang>", ""},
  });
}

// The table's row 1 column 1 is covered by the span that <fcel/> starts and <lcel/> continues, so
// the cell edit replaces the fcel's "x". Changing a cell kind renames the start token and writes
// it canonical on undo.
TEST(ApplyEdit, CellItemAndCellKind) {
  run_cases({
      {"cell of a spanned position edits the spanning cell",
       "<doclang><table><ched/>A<ched/>B<nl/><fcel/>x<lcel/><nl/></table></doclang>",
       cell("/doclang/table[1]", 1, 1, "y"),
       "<doclang><table><ched/>A<ched/>B<nl/><fcel/>y<lcel/><nl/></table></doclang>", ""},
      {"cell keeps the start token and its head", "<doclang><table><fcel/><label value=\"l\"/> old<nl/></table></doclang>",
       cell("/doclang/table[1]", 0, 0, "new"),
       "<doclang><table><fcel/><label value=\"l\"/> new<nl/></table></doclang>", ""},
      {"item keeps its divider", "<doclang><list><ldiv/>First<ldiv/>Second</list></doclang>",
       item("/doclang/list[1]", 1, "2nd"), "<doclang><list><ldiv/>First<ldiv/>2nd</list></doclang>", ""},
      {"cellkind renames the token", "<doclang><table><fcel />a<nl/></table></doclang>",
       cellkind("/doclang/table[1]", 0, 0, CellKind::ColumnHeader), "<doclang><table><ched/>a<nl/></table></doclang>",
       "<doclang><table><fcel/>a<nl/></table></doclang>"},
  });
}

// Each refusal is checked for its exact message, unchanged markup and an untouched NodeId counter.
// Between them, the cases also pin the order of checks: the value first, then the attribute name,
// then the lookup.
TEST(ApplyEdit, Refusals) {
  struct Refusal {
    std::string name;
    std::string markup;
    MakeEdit edit;
    std::string message;
  };
  // One document serves every refusal: a list, a prefixed element, a one-cell table with a single
  // row, and a group holding exactly one child.
  const std::string doc = "<doclang> <text>a <bold>b</bold></text> <list><ldiv/>i</list><ns:text/>"
                          "<table><fcel/>x<nl/></table><group><text>g</text></group></doclang>";
  // Builds a text edit whose value holds U+0001 for a given NodeId; used with `missing` to show
  // the value is refused before the element is looked up.
  auto by_id = [](NodeId id) { return [=](const Document&) { return EditOp{EditOp::Text{id, "x\x01"}}; }; };
  // The "empty attr name" message starts with a space because the empty name is printed as it
  // stands. Malformed UTF-8 shows up as U+FFFD only in the "not UTF-8" case, where it follows a
  // control character. "item n equal to the item count" is refused because items are counted from
  // 0: the list has one item, so only n = 0 exists.
  const Refusal refusals[] = {
      {"the value is checked before the lookup", doc, by_id(missing),
       "text contains a character XML cannot carry: U+0001"},
      {"U+FFFE", doc, text("/doclang/text[1]", "a\uFFFE"), "text contains a character XML cannot carry: U+FFFE"},
      {"U+FFFF in a cell", doc, cell("/doclang/table[1]", 0, 0, "\uFFFF"),
       "text contains a character XML cannot carry: U+FFFF"},
      {"no element", doc, text("/nothing", "x"), "no element #999999999"},
      {"text on a list", doc, text("/doclang/list[1]", "x"), "<list> carries structure, not text; edit its parts"},
      {"text on a prefixed element", doc, text("/doclang/ns:text[1]", "x"),
       "<ns:text> carries structure, not text; edit its parts"},
      {"typed markup that does not close", doc, text("/doclang/text[1]", "a <bold>b"), "<bold> is never closed"},
      {"attr value checked before the name and the lookup",
       doc, [](const Document&) { return EditOp{EditOp::Attr{missing, "a<b", "\x02"}}; },
       "text contains a character XML cannot carry: U+0002"},
      {"attr name that is no name", doc, attr("/doclang/text[1]", "a<b", "x"), "a<b is not an XML name"},
      {"attr name with two colons", doc, attr("/doclang/text[1]", "a:b:c", std::nullopt),
       "a:b:c is not an XML name"},
      {"attr name starting with a colon", doc, attr("/doclang/text[1]", ":a", "x"), ":a is not an XML name"},
      {"attr name starting with a digit", doc, attr("/doclang/text[1]", "1a", "x"), "1a is not an XML name"},
      {"empty attr name", doc, attr("/doclang/text[1]", "", "x"), " is not an XML name"},
      {"label value", doc, label("/doclang/text[1]", "\x1f"), "text contains a character XML cannot carry: U+001F"},
      {"bytes that are not UTF-8 after a control character", doc,
       label("/doclang/text[1]", "a\x01\xC3"), "text contains a character XML cannot carry: U+FFFD"},
      {"a control character after one that is not ASCII", doc, label("/doclang/text[1]", "\xC3\xA9\x7F\x01"),
       "text contains a character XML cannot carry: U+0001"},
      {"layer value before lookup", doc,
       [](const Document&) { return EditOp{EditOp::Layer{missing, "\xEF\xBF\xBE"}}; },
       "text contains a character XML cannot carry: U+FFFE"},
      {"remove the root", doc, remove("/doclang"), "the root element cannot be moved or removed"},
      {"move the root", doc, move("/doclang", "/doclang/group[1]", 0), "the root element cannot be moved or removed"},
      {"move into itself", doc, move("/doclang/group[1]", "/doclang/group[1]", 0),
       "an element cannot be moved into itself"},
      {"move into a descendant", doc, move("/doclang/group[1]", "/doclang/group[1]/text[1]", 0),
       "an element cannot be moved into itself"},
      {"move past the end", doc, move("/doclang/text[1]", "/doclang/group[1]", 2),
       "index 2 is past the end of <group>"},
      {"move to a missing parent", doc,
       [](const Document& d) { return EditOp{EditOp::Move{at(d, "/doclang/text[1]"), missing, 0}}; },
       "no element #999999999"},
      {"insert past the end", doc, insert("/doclang/group[1]", 2, kind::text), "index 2 is past the end of <group>"},
      {"no cell", doc, cell("/doclang/table[1]", 5, 0, "x"), "<table> has no cell at row 5, column 0"},
      {"cell on an element without tokens", doc, cell("/doclang/text[1]", 0, 0, "x"),
       "<text> has no cell at row 0, column 0"},
      {"cellkind without a cell", doc, cellkind("/doclang/table[1]", 0, 1, CellKind::Empty),
       "<table> has no cell at row 0, column 1"},
      {"item n equal to the item count", doc, item("/doclang/list[1]", 1, "x"), "<list> has no item 1"},
      {"item on a text", doc, item("/doclang/text[1]", 0, "x"), "<text> carries structure, not text; edit its parts"},
  };
  // Each refusal gets a fresh parse, so one refusal cannot disturb the next one's markup or
  // NodeIds.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto d = Document::parse(r.markup);
    ASSERT_TRUE(d);
    // NodeId::next() itself takes an id. If apply_edit took none, the next call returns exactly
    // before.value + 1.
    const NodeId before = NodeId::next();
    auto applied = apply_edit(*d, r.edit(*d));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), r.message);
    EXPECT_EQ(d->markup(), r.markup);
    // No NodeId is taken by a refused edit, except by a typed fragment's parse.
    if (r.name != "typed markup that does not close") {
      EXPECT_EQ(NodeId::next().value, before.value + 1);
    }
  }
}

// Tab, CR, LF and characters outside the BMP are accepted in values. Names with one prefix,
// non-ASCII letters, a hyphen, a digit and a dot after the first character are accepted too.
TEST(ApplyEdit, AcceptedCharactersAndNames) {
  auto d = Document::parse("<doclang><text>a</text></doclang>");
  ASSERT_TRUE(d);
  const NodeId t = at(*d, "/doclang/text[1]");
  EXPECT_TRUE(apply_edit(*d, EditOp{EditOp::Text{t, "\t\U0001F600\r\n"}}));
  EXPECT_TRUE(apply_edit(*d, EditOp{EditOp::Attr{t, "x:y", "\U0001F600"}}));
  EXPECT_TRUE(apply_edit(*d, EditOp{EditOp::Attr{t, "\u00E9t\u00E9-1.x", "v"}}));
}

TEST(ApplyEdit, AttributeUndoAfterAnAttributeCameBackLast) {
  // Undoing the removal puts a at the end, behind b; undoing the addition
  // of b must still take out b, not whatever stands where b was added.
  auto d = Document::parse("<doclang a=\"1\"/>");
  ASSERT_TRUE(d);
  const NodeId root = d->root().id();
  // b is appended behind a, at index 1, and its record holds that index.
  auto added = apply_edit(*d, EditOp{EditOp::Attr{root, "b", "2"}});
  auto removed = apply_edit(*d, EditOp{EditOp::Attr{root, "a", std::nullopt}});
  ASSERT_TRUE(added && removed);
  // Taking out a leaves b alone at index 0.
  EXPECT_EQ(d->markup(), "<doclang b=\"2\"/>");
  revert(*d, std::move(removed->second));
  // After this revert, a stands at index 1, where b was added, and b stands at index 0; undoing b
  // must find b by name to take out the right attribute.
  EXPECT_EQ(d->markup(), "<doclang b=\"2\" a=\"1\"/>");
  revert(*d, std::move(added->second));
  EXPECT_EQ(d->markup(), "<doclang a=\"1\"/>");
}

// Insert reports the new element as its target. Bounds create four location elements with
// consecutive ids. A label change keeps the label's id, and a cellkind edit reports the table
// while renaming its token.
TEST(ApplyEdit, TargetsAndNodeIds) {
  auto d = Document::parse("<doclang><table><fcel/>x<nl/></table><text>a</text></doclang>");
  ASSERT_TRUE(d);
  const NodeId table = at(*d, "/doclang/table[1]");
  const NodeId token = at(*d, "/doclang/table[1]/fcel[1]");

  NodeId before = NodeId::next();
  auto inserted = apply_edit(*d, EditOp{EditOp::Insert{table, 0, kind::caption}});
  ASSERT_TRUE(inserted);
  // The inserted caption took the first id after `before`, so the insert took exactly one id ahead
  // of it.
  EXPECT_EQ(inserted->first.value, before.value + 1);
  EXPECT_EQ(d->element(inserted->first).name(), "caption");

  before = NodeId::next();
  ASSERT_TRUE(apply_edit(*d, EditOp{EditOp::Bounds{at(*d, "/doclang/text[1]"), std::array<uint32_t, 4>{1, 2, 3, 4}}}));
  // The four locations take ids before+1 through before+4 in the order of the values given, so the
  // k-th location holds the value k+1: for k = 0 that is "1", for k = 3 it is "4".
  for (uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(d->element(NodeId{before.value + 1 + k}).attribute("value"), std::to_string(k + 1));
  }

  // A changed label is a copy with the label's NodeId; undo brings back the
  // label itself under that NodeId.
  const NodeId text = at(*d, "/doclang/text[1]");
  ASSERT_TRUE(apply_edit(*d, EditOp{EditOp::Label{text, "old"}}));
  const NodeId label = at(*d, "/doclang/text[1]/label[1]");
  auto relabelled = apply_edit(*d, EditOp{EditOp::Label{text, "new"}});
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(d->element(label).attribute("value"), "new");
  revert(*d, std::move(relabelled->second));
  EXPECT_EQ(d->element(label).attribute("value"), "old");

  // The reported target is the table, not the renamed fcel token, and the token keeps its NodeId
  // through both the rename and the revert.
  auto renamed = apply_edit(*d, EditOp{EditOp::CellKind{table, 0, 0, CellKind::Corner}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->first, table);
  EXPECT_EQ(d->element(token).name(), "corn");
  revert(*d, std::move(renamed->second));
  EXPECT_EQ(d->element(token).name(), "fcel");
}

// The list has one child, so valid indices are 0 and 1 and index 2 is refused. The check comes
// before anything is detached, which is why the text stays in the group with its odd tag and
// surrounding spaces.
TEST(ApplyEdit, MovePastTheEndLeavesBothParentsAsTheyWere) {
  const std::string markup = "<doclang><group> <text  >a</text> </group><list><ldiv/></list></doclang>";
  auto d = Document::parse(markup);
  ASSERT_TRUE(d);
  const NodeId moved = at(*d, "/doclang/group[1]/text[1]");
  // The move refers to the text by the NodeId taken before the edit, so the parent check below
  // follows the same element whether or not it moved.
  auto refused = apply_edit(*d, EditOp{EditOp::Move{moved, at(*d, "/doclang/list[1]"), 2}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(d->markup(), markup);
  EXPECT_EQ(d->element(moved).parent().name(), "group");
}

// Five edits build on one another: g is moved to the root, then its text is edited, a sibling is
// removed, an element is inserted into the now-empty group, and g is labelled. Undoing them
// last-first must give back both the bytes and the original NodeIds.
TEST(ApplyEdit, UndoInReverseOrderRestoresIdsAndBytes) {
  const std::string markup =
      "<doclang>\n  <text a='1'>Hello <bold>w</bold></text>\n  <group><text>g</text></group>\n</doclang>";
  auto d = Document::parse(markup);
  ASSERT_TRUE(d);
  const NodeId text_id = at(*d, "/doclang/text[1]");
  const NodeId g = at(*d, "/doclang/group[1]/text[1]");
  std::vector<UndoRecord> records;
  // Every record is kept in order, so that the loop below can revert from the back.
  auto apply = [&](EditOp op) {
    auto r = apply_edit(*d, op);
    ASSERT_TRUE(r) << r.error().message();
    records.push_back(std::move(r->second));
  };
  // Index 0 of doclang puts g ahead of the blank text and the other children, leaving the group
  // with no element child.
  apply(EditOp{EditOp::Move{g, at(*d, "/doclang"), 0}});
  apply(EditOp{EditOp::Text{g, "moved <italic>text</italic>"}});
  apply(EditOp{EditOp::Remove{text_id}});
  apply(EditOp{EditOp::Insert{at(*d, "/doclang/group[1]"), 0, kind::text}});
  apply(EditOp{EditOp::Label{g, "L"}});
  // While removed, the element is detached, so looking it up by id gives a false element.
  // Reverting the removal later brings it back under the same id.
  EXPECT_FALSE(d->element(text_id));
  // Reverting out of order would hand revert records whose child positions no longer match the
  // document.
  while (!records.empty()) {
    revert(*d, std::move(records.back()));
    records.pop_back();
  }
  EXPECT_EQ(d->markup(), markup);
  // Paths are resolved again after the undo, so these checks compare the NodeIds found at the
  // original places with the ones recorded before any edit.
  EXPECT_EQ(at(*d, "/doclang/text[1]"), text_id);
  EXPECT_EQ(at(*d, "/doclang/group[1]/text[1]"), g);
}

}  // namespace
}  // namespace korvel
