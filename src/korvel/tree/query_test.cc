/*
 * Checks reading and editing a document by their visible results: the markup it writes after each
 * edit, the errors refused edits return, and lookups by NodeId as subtrees are detached,
 * reattached and copied. Elements are reached through resolve_path, and small documents kept alive
 * for the whole run supply comment and CDATA nodes to import. A shared fixture builds a chain a
 * million elements deep using edits alone. It then runs text gathering, lookup by identity, path
 * writing, edits, detaching, import and writing over that chain.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvel/tree/internal/storage.h"
#include "korvel/tree/node.h"
#include "korvel/tree/paths.h"
#include "support/parse.h"

namespace korvel {
namespace {

// On a miss this records a failure and looks up NodeId{} instead of dereferencing an empty
// optional, so the case can go on and fail at its own checks.
NodeRef at(const Document& doc, std::string_view path) {
  auto id = resolve_path(doc, path);
  EXPECT_TRUE(id.has_value()) << path;
  Element e = doc.element(id.value_or(NodeId{}));
  EXPECT_TRUE(e) << path;
  return e.ref();
}

// A comment or CDATA node of a small document of its own, for import.
Node leaf_of(std::string markup) {
  // Each source Document is kept in a static vector for the life of the program, because the
  // returned Node refers into it and import reads from it later. unique_ptr keeps each Document at
  // one address while the vector grows.
  static std::vector<std::unique_ptr<Document>> kept;
  kept.push_back(std::make_unique<Document>(parse_ok(markup)));
  return kept.back()->root().child(0);
}
Node comment_node(std::string_view text) { return leaf_of("<x><!--" + std::string(text) + "--></x>"); }
Node cdata_node(std::string_view text) { return leaf_of("<x><![CDATA[" + std::string(text) + "]]></x>"); }

// An edit's name, the markup parsed before it, the edit itself, and the exact markup expected
// afterwards.
struct MutationCase {
  std::string_view name;
  std::string_view markup;
  void (*edit)(Document&);
  std::string_view written;
};

// What each mutation does to the written markup: only the tags it makes
// stale are rebuilt; everything else keeps its source bytes.
const MutationCase mutation_cases[] = {
    {"set_attribute appends a new name last", "<d> <t a='1'  b=\"2\">x</t > </d>",
     [](Document& d) {
       // c is new, so it goes after a and b at index 2 with no old value. The start tag is rebuilt
       // with double quotes and single spaces, and "</t >" loses its space. The whitespace text
       // around t is kept.
       auto change = d.set_attribute(at(d, "/d/t"), "c", "3");
       ASSERT_TRUE(change.has_value());
       EXPECT_EQ(change->index, 2u);
       EXPECT_FALSE(change->old_value.has_value());
     },
     "<d> <t a=\"1\" b=\"2\" c=\"3\">x</t> </d>"},
    {"set_attribute keeps the position; only the first duplicate changes",
     "<d><t a=\"1\" b=\"2\" a=\"3\"/></d>",
     [](Document& d) {
       // Only the first a, at index 0, matches. Its old value "1" is returned, and the later
       // duplicate a="3" stays as written.
       auto change = d.set_attribute(at(d, "/d/t"), "a", "9");
       ASSERT_TRUE(change.has_value());
       EXPECT_EQ(change->index, 0u);
       EXPECT_EQ(change->old_value, "1");
     },
     "<d><t a=\"9\" b=\"2\" a=\"3\"/></d>"},
    {"set_attribute escapes the canonical value", "<d><t/></d>",
     [](Document& d) { ASSERT_TRUE(d.set_attribute(at(d, "/d/t"), "v", "<\"'&>\t").has_value()); },
     "<d><t v=\"&lt;&quot;'&amp;&gt;&#9;\"/></d>"},
    {"set_attribute to the same value still rebuilds both tags", "<d><t a = '1'></t ></d>",
     [](Document& d) { ASSERT_TRUE(d.set_attribute(at(d, "/d/t"), "a", "1").has_value()); }, "<d><t a=\"1\"/></d>"},
    {"remove_attribute of a missing name changes nothing", "<d><t  a = '1' >x</t ></d>",
     [](Document& d) {
       // Names compare exactly, so "A" does not match a. The call succeeds with an empty optional
       // and rebuilds no tag, so the odd spacing survives.
       auto removed = d.remove_attribute(at(d, "/d/t"), "A");
       ASSERT_TRUE(removed.has_value());
       EXPECT_FALSE(removed->has_value());
     },
     "<d><t  a = '1' >x</t ></d>"},
    {"remove_attribute removes the first duplicate", "<d><t a='1' b='2' a='3'>x</t ></d>",
     [](Document& d) {
       // The first a is removed together with its index and value. Erasing rebuilds both tags, so
       // the remaining attributes are written in double quotes.
       auto removed = d.remove_attribute(at(d, "/d/t"), "a");
       ASSERT_TRUE(removed.has_value() && removed->has_value());
       EXPECT_EQ((*removed)->first, 0u);
       EXPECT_EQ((*removed)->second, "1");
     },
     "<d><t b=\"2\" a=\"3\">x</t></d>"},
    {"rename to the same name rebuilds both tags", "<d><t a='1'>x</t ></d>",
     [](Document& d) { ASSERT_TRUE(d.rename(at(d, "/d/t"), "t").has_value()); }, "<d><t a=\"1\">x</t></d>"},
    {"rename of a childless element writes an empty-element tag", "<d><t a='1'></t></d>",
     [](Document& d) { ASSERT_TRUE(d.rename(at(d, "/d/t"), "x:u").has_value()); }, "<d><x:u a=\"1\"/></d>"},
    {"rename of the root keeps prolog, epilog and children",
     "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<d ><t a='1'/></d>\n<!--e-->",
     [](Document& d) { ASSERT_TRUE(d.rename(d.root().ref(), "doclang").has_value()); },
     "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<doclang><t a='1'/></doclang>\n<!--e-->"},
    {"replace_children with no nodes keeps an empty-element tag", "<d><t  a='1' /></d>",
     [](Document& d) { ASSERT_TRUE(d.replace_children(at(d, "/d/t"), 0, 0, {}).has_value()); },
     "<d><t  a='1' /></d>"},
    {"replace_children with nodes replaces an empty-element tag", "<d><t  a='1' /></d>",
     [](Document& d) {
       // The text's "<" is escaped but its quote is not. Giving children to an element written as
       // an empty-element tag drops that tag, so a start tag and an end tag are written instead.
       const NodeRef nodes[] = {d.create_text("x<\"y"), d.import(comment_node("c"))};
       ASSERT_TRUE(d.replace_children(at(d, "/d/t"), 0, 0, nodes).has_value());
     },
     "<d><t a=\"1\">x&lt;\"y<!--c--></t></d>"},
    {"replace_children keeps a start and end tag pair", "<d><t a='1'>x<b/></t ></d>",
     [](Document& d) {
       // Both children come back in order: detached, but still readable through their refs. The
       // element keeps its verbatim start and end tags although it is now empty.
       auto removed = d.replace_children(at(d, "/d/t"), 0, 2, {});
       ASSERT_TRUE(removed.has_value());
       ASSERT_EQ(removed->size(), 2u);
       EXPECT_EQ(d.node((*removed)[0]).text(), "x");
       EXPECT_EQ(d.element((*removed)[1]).name(), "b");
     },
     "<d><t a='1'></t ></d>"},
    {"replace_children of a run in the middle", "<d>1<a/>2<b/>3</d >",
     [](Document& d) {
       // The children are "1", a, "2", b and "3". The run from 1 to 4 is a, "2" and b, and it is
       // replaced by x, y and z. The root's own tags are not touched, so "</d >" stays.
       const NodeRef nodes[] = {d.create_text("x"), d.create_text("y"), d.create_text("z")};
       ASSERT_TRUE(d.replace_children(d.root().ref(), 1, 4, nodes).has_value());
     },
     "<d>1xyz3</d >"},
    {"insert_child keeps a start and end tag pair", "<d><t a='1'>x</t ></d>",
     [](Document& d) {
       const NodeRef t = at(d, "/d/t");
       // Once the comment is at index 0, x moves to index 1, so index 2 is the end. A CDATA text
       // holding "]]>" is written split over two sections so that the first section does not close
       // early.
       ASSERT_TRUE(d.insert_child(t, 0, d.import(comment_node("c"))).has_value());
       ASSERT_TRUE(d.insert_child(t, 2, d.create_cdata("]]>")).has_value());
     },
     "<d><t a='1'><!--c-->x<![CDATA[]]]]><![CDATA[>]]></t ></d>"},
    {"insert_child replaces an empty-element tag", "<d><t a='1'/></d>",
     [](Document& d) { ASSERT_TRUE(d.insert_child(at(d, "/d/t"), 0, d.create_text("y")).has_value()); },
     "<d><t a=\"1\">y</t></d>"},
    {"remove_child keeps both tags, even when the element empties", "<d><t a='1'><b  /></t ></d>",
     [](Document& d) {
       // The removed b has no parent. t keeps its start and end pair, which is not turned back
       // into an empty-element tag.
       auto removed = d.remove_child(at(d, "/d/t"), 0);
       ASSERT_TRUE(removed.has_value());
       EXPECT_EQ(d.element(*removed).name(), "b");
       EXPECT_FALSE(d.node(*removed).parent());
     },
     "<d><t a='1'></t ></d>"},
    {"a moved element carries its verbatim tags", "<d><a>1<b  x='1' >z</b >2</a><c></c></d>",
     [](Document& d) {
       // b is taken out of a and put into c. Its own verbatim tags go with it, and c keeps its
       // start and end pair now that it has a child.
       auto b = d.remove_child(at(d, "/d/a"), 1);
       ASSERT_TRUE(b.has_value());
       ASSERT_TRUE(d.insert_child(at(d, "/d/c"), 0, *b).has_value());
     },
     "<d><a>12</a><c><b  x='1' >z</b ></c></d>"},
    {"undo's attribute edits put an attribute back at its place", "<d><t a='1' b='2' c='3'>x</t></d>",
     [](Document& d) {
       // b is removed from index 1 and put back at that same index from the returned pair, then a
       // at index 0 is erased. The tags were rebuilt along the way, so b and c are written in
       // canonical form.
       const NodeRef t = at(d, "/d/t");
       auto removed = d.remove_attribute(t, "b");
       ASSERT_TRUE(removed.has_value() && removed->has_value());
       ASSERT_TRUE(d.insert_attribute(t, (*removed)->first, "b", (*removed)->second).has_value());
       ASSERT_TRUE(d.erase_attribute(t, 0).has_value());
     },
     "<d><t b=\"2\" c=\"3\">x</t></d>"},
    {"a change to a parent leaves its children verbatim", "<d><t><u  v='1' /> &amp; </t ></d>",
     [](Document& d) { ASSERT_TRUE(d.set_attribute(at(d, "/d/t"), "n", "2").has_value()); },
     "<d><t n=\"2\"><u  v='1' /> &amp; </t></d>"},
};

// Each case first checks that parsing and writing give the input back byte for byte, so any later
// difference comes from the edit.
TEST(Mutations, WrittenMarkup) {
  for (const MutationCase& c : mutation_cases) {
    SCOPED_TRACE(c.name);
    Document doc = parse_ok(c.markup);
    ASSERT_EQ(doc.markup(), c.markup);
    c.edit(doc);
    EXPECT_EQ(doc.markup(), c.written);
  }
}

// What an edit writes is copied: the caller's strings may die at once, and
// views handed out before an edit stay readable after it.
TEST(Mutations, EditedTextIsCopiedAndViewsStayValid) {
  Document doc = parse_ok("<d x='old'>t</d>");
  // These views are taken before any edit and must still read the same after all of them.
  const std::string_view old_value = *doc.root().attribute("x");
  const std::string_view old_name = doc.root().name();
  {
    // The argument strings are overwritten straight after the call, yet a must still read "1", so
    // set_attribute keeps its own copy.
    std::string name = "a", value = "1";
    ASSERT_TRUE(doc.set_attribute(doc.root().ref(), name, value).has_value());
    name = "zz";
    value = "99";
  }
  // A hundred new attributes with 1000-byte values grow the attribute table and the copied text
  // while the old views are still held.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(
        doc.set_attribute(doc.root().ref(), std::string("n").append(std::to_string(i)), std::string(1000, 'v')));
  }
  ASSERT_TRUE(doc.set_attribute(doc.root().ref(), "x", "new").has_value());
  ASSERT_TRUE(doc.rename(doc.root().ref(), "e").has_value());
  EXPECT_EQ(old_value, "old");
  EXPECT_EQ(old_name, "d");
  EXPECT_EQ(doc.root().attribute("a"), "1");
  EXPECT_EQ(doc.root().attribute("x"), "new");
  // 102 counts x, a and the hundred numbered names. Setting x again replaced its value instead of
  // adding a second x.
  EXPECT_EQ(doc.root().attributes().size(), 102u);
}

// Out-of-range runs and nodes that are not detached are refused, and
// nothing changes.
TEST(Mutations, RefusedChildEdits) {
  const std::string markup = "<d><a>1</a><b/></d>";
  Document doc = parse_ok(markup);
  const NodeRef d = doc.root().ref();
  const NodeRef a = at(doc, "/d/a");
  const NodeRef text = doc.create_text("t");
  // d has two children, so 2 is past the end. SIZE_MAX is refused by the range check before any
  // index arithmetic happens.
  EXPECT_FALSE(doc.remove_child(d, 2).has_value());
  EXPECT_FALSE(doc.remove_child(d, SIZE_MAX).has_value());
  EXPECT_FALSE(doc.insert_child(d, 3, text).has_value());
  // begin after end, and end past the child count, are both RunOutOfRange.
  EXPECT_FALSE(doc.replace_children(d, 1, 0, {}).has_value());
  EXPECT_FALSE(doc.replace_children(d, 0, 3, {}).has_value());
  EXPECT_FALSE(doc.insert_child(d, 0, a).has_value());               // attached
  EXPECT_FALSE(doc.insert_child(d, 0, d).has_value());               // the root
  EXPECT_FALSE(doc.insert_child(a, 0, d).has_value());               // its own ancestor
  // a's only child is the text "1", which cannot take children.
  EXPECT_FALSE(doc.insert_child(doc.root().child(0).element().child(0).ref(), 0, text).has_value());  // a text
  const NodeRef twice[] = {text, text};
  // A node given twice is caught by a mark on its record. The mark is cleared after the check, so
  // text can still be inserted later.
  EXPECT_EQ(doc.replace_children(d, 0, 0, twice).error().message(), "a node is inserted twice");
  const NodeRef then_attached[] = {text, a};
  // text passes and gets marked, then a fails as attached. The mark on text is cleared on the way
  // out.
  EXPECT_EQ(doc.replace_children(d, 0, 0, then_attached).error().message(), "the node to insert is not detached");
  EXPECT_FALSE(doc.insert_child(d, 0, NodeRef{}).has_value());
  EXPECT_EQ(doc.remove_child(d, 2).error().message(), "child index 2 is out of range (the element has 2 children)");
  EXPECT_EQ(doc.markup(), markup);
  // A detached element cannot be put below itself either.
  auto removed = doc.remove_child(d, 0);
  ASSERT_TRUE(removed.has_value());
  const NodeRef inner = doc.create_element("i", NodeId::next());
  ASSERT_TRUE(doc.insert_child(*removed, 0, inner).has_value());
  EXPECT_FALSE(doc.insert_child(inner, 0, *removed).has_value());
  EXPECT_EQ(doc.markup(), "<d><b/></d>");
  // The refusals above left the text free to go in once.
  ASSERT_TRUE(doc.insert_child(d, 0, text).has_value());
  EXPECT_EQ(doc.markup(), "<d>t<b/></d>");
}

// Every mutation refuses what cannot be done with an error of a fixed kind
// and text, and changes nothing.
TEST(Mutations, RefusalsHaveFixedKindsAndTexts) {
  using Kind = MutationError::Kind;
  // Each case parses this markup afresh, so the messages count 2 attributes and 3 children (text,
  // comment and e).
  const std::string markup = "<d a='1' b='2'>t<!--c--><e/></d>";
  const struct {
    std::string_view name;
    MutationError (*refused)(Document&);
    Kind kind;
    std::string_view message;
  } cases[] = {
      {"set_attribute on a text",
       [](Document& d) { return d.set_attribute(d.root().child(0).ref(), "a", "1").error(); }, Kind::NotElement,
       "the node is not an element"},
      {"remove_attribute on a comment",
       [](Document& d) { return d.remove_attribute(d.root().child(1).ref(), "a").error(); }, Kind::NotElement,
       "the node is not an element"},
      {"insert_attribute on a text",
       [](Document& d) { return d.insert_attribute(d.root().child(0).ref(), 0, "a", "1").error(); },
       Kind::NotElement, "the node is not an element"},
      {"erase_attribute on a text", [](Document& d) { return d.erase_attribute(d.root().child(0).ref(), 0).error(); },
       Kind::NotElement, "the node is not an element"},
      {"rename of a comment", [](Document& d) { return d.rename(d.root().child(1).ref(), "x").error(); },
       Kind::NotElement, "the node is not an element"},
      {"rename of a ref past the table", [](Document& d) { return d.rename(NodeRef{1000}, "x").error(); },
       Kind::NotElement, "the node is not an element"},
      {"set_attribute on no node", [](Document& d) { return d.set_attribute(NodeRef{}, "a", "1").error(); },
       Kind::NotElement, "the node is not an element"},
      {"insert_attribute past the end",
       [](Document& d) { return d.insert_attribute(d.root().ref(), 3, "z", "9").error(); },
       Kind::AttributeOutOfRange, "attribute index 3 is out of range (the element has 2 attributes)"},
      {"erase_attribute at the end", [](Document& d) { return d.erase_attribute(d.root().ref(), 2).error(); },
       Kind::AttributeOutOfRange, "attribute index 2 is out of range (the element has 2 attributes)"},
      {"children of a text",
       [](Document& d) { return d.replace_children(d.root().child(0).ref(), 0, 0, {}).error(); },
       Kind::ParentNotElement, "the parent is not an element"},
      {"a run past the end", [](Document& d) { return d.replace_children(d.root().ref(), 2, 4, {}).error(); },
       Kind::RunOutOfRange, "children 2..4 are out of range (the element has 3)"},
      {"insert_child past the end",
       [](Document& d) { return d.insert_child(d.root().ref(), 4, d.create_text("x")).error(); },
       Kind::ChildOutOfRange, "child index 4 is out of range (the element has 3 children)"},
      {"remove_child from a comment", [](Document& d) { return d.remove_child(d.root().child(1).ref(), 0).error(); },
       Kind::ParentNotElement, "the parent is not an element"},
      {"insert_child of no node", [](Document& d) { return d.insert_child(d.root().ref(), 0, NodeRef{}).error(); },
       Kind::NoSuchNode, "no such node"},
      {"insert_child of the root",
       [](Document& d) { return d.insert_child(d.root().ref(), 0, d.root().ref()).error(); }, Kind::NotDetached,
       "the node to insert is not detached"},
      {"a detached element into its own child",
       [](Document& d) {
         // outer and inner are both detached, and outer holds inner. outer has no parent, so it
         // passes the detached check, but it is inner's top, which makes the refusal IntoItself.
         const NodeRef outer = d.create_element("o", NodeId::next());
         const NodeRef inner = d.create_element("i", NodeId::next());
         EXPECT_TRUE(d.insert_child(outer, 0, inner).has_value());
         return d.insert_child(inner, 0, outer).error();
       },
       Kind::IntoItself, "a node cannot be inserted into itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = parse_ok(markup);
    // A fresh parse per case keeps the effects of one refusal from hiding another's. The markup
    // comparison then shows that nothing changed.
    const MutationError e = c.refused(doc);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(doc.markup(), markup);
  }
}

// Only attached elements are found by identity; taking a subtree out and
// putting it back hides and shows all of it.
TEST(Mutations, DetachedElementsAreNotFound) {
  Document doc = parse_ok("<d><a><b><c/></b></a><e/></d>");
  const NodeId b = doc.element(at(doc, "/d/a/b")).id();
  const NodeId c = doc.element(at(doc, "/d/a/b/c")).id();
  // Removing a clears the attached mark over its whole subtree. b and c can then no longer be
  // found by identity, though they stay reachable through the returned ref.
  auto a = doc.remove_child(doc.root().ref(), 0);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(doc.element(b));
  EXPECT_FALSE(doc.element(c));
  EXPECT_EQ(doc.element(*a).child(0).element().id(), b);  // still in the tables
  // Reinserting under e marks the whole subtree attached again. c's parent is still b, because
  // only the top's parent changed.
  ASSERT_TRUE(doc.insert_child(at(doc, "/d/e"), 0, *a).has_value());
  EXPECT_EQ(doc.element(c).name(), "c");
  EXPECT_EQ(doc.element(c).parent().id(), b);
  EXPECT_EQ(doc.markup(), "<d><e><a><b><c/></b></a></e></d>");
  // New elements are found once they are attached.
  const NodeId fresh = NodeId::next();
  // create_element leaves the node detached, so its id is not found until it is inserted. An
  // element made from a name has kind::none.
  const NodeRef n = doc.create_element("n", fresh);
  EXPECT_FALSE(doc.element(fresh));
  ASSERT_TRUE(doc.insert_child(doc.root().ref(), 0, n).has_value());
  EXPECT_EQ(doc.element(fresh).ref(), n);
  EXPECT_EQ(doc.element(fresh).kind(), kind::none);
}

// Attribute runs sit next to each other; one that grows moves, and its
// neighbours stay as they were.
TEST(Mutations, GrowingAttributeRuns) {
  Document doc = parse_ok("<d a='1'><e b='2' c='3'/><f g='4'/></d>");
  const NodeRef d = doc.root().ref();
  const NodeRef e = at(doc, "/d/e");
  // Inserting at index 0 twenty times puts n19 first and pushes a to index 20. A full run grows in
  // place only when it ends the table. Otherwise it is copied to the end with room max(count+1,
  // 2·count) (1→2, 2→4, 4→8…), so d's run moves a few times while e's and f's stay readable.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(doc.insert_attribute(d, 0, std::string("n").append(std::to_string(i)), std::to_string(i)));
  }
  ASSERT_TRUE(doc.insert_attribute(e, 1, "m", "x").has_value());
  EXPECT_EQ(doc.element(e).attributes().size(), 3u);
  EXPECT_EQ(doc.element(e).attributes()[1], (Attribute{"m", "x"}));
  EXPECT_EQ(doc.element(at(doc, "/d/f")).attribute("g"), "4");
  EXPECT_EQ(doc.root().attributes().size(), 21u);
  EXPECT_EQ(doc.root().attributes()[0], (Attribute{"n19", "19"}));
  EXPECT_EQ(doc.root().attributes()[20], (Attribute{"a", "1"}));
  ASSERT_TRUE(doc.erase_attribute(d, 20).has_value());
  // After the erase the count is 20. Index 20 is now past the end for erase_attribute, while
  // insert_attribute accepts index == count as an append.
  EXPECT_FALSE(doc.erase_attribute(d, 20).has_value());  // past the end: refused
  EXPECT_FALSE(doc.insert_attribute(d, 21, "z", "9").has_value());
  EXPECT_EQ(doc.root().attributes().size(), 20u);
  ASSERT_TRUE(doc.insert_attribute(d, 20, "z", "9").has_value());  // at the end: appended
  EXPECT_EQ(doc.root().attributes().size(), 21u);
  EXPECT_EQ(doc.root().attributes()[20], (Attribute{"z", "9"}));
  EXPECT_EQ(doc.markup().substr(0, 20), "<d n19=\"19\" n18=\"18\"");
}

// A run that keeps growing moves to the table's end with room to spare,
// not once per insertion.
TEST(Mutations, GrowingChildRuns) {
  Document doc = parse_ok("<d><a/><b>x</b></d>");
  const NodeRef d = doc.root().ref();
  std::string expected = "<d><a/><b>x</b>";
  // Each insert appends at child_count. A full run is moved to room max(4, new count, 2·capacity),
  // so 1000 appends take about ten moves. The room reserved in total stays near 2000 slots, under
  // the limit in the last check.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(doc.insert_child(d, doc.root().child_count(), doc.create_text("t")).has_value());
    expected += "t";
  }
  // b's run lies elsewhere in the table. Giving it a child must leave d's moved run intact.
  ASSERT_TRUE(doc.insert_child(at(doc, "/d/b"), 0, doc.create_text("y")).has_value());
  EXPECT_EQ(doc.markup(), expected.replace(expected.find("x"), 1, "yx") + "</d>");
  EXPECT_LT(internal::storage_of(doc).children.size(), 3000u);
}

TEST(Queries, Attribute) {
  // Lookup takes the first of duplicate names, tells an empty value from a missing attribute,
  // matches prefixed names whole and compares letter case exactly.
  Document doc = parse_ok("<d a=\"1\" e=\"\" a=\"2\" x:a=\"3\"/>");
  EXPECT_EQ(doc.root().attribute("a"), "1");
  EXPECT_EQ(doc.root().attribute("e"), "");
  EXPECT_EQ(doc.root().attribute("x:a"), "3");
  EXPECT_FALSE(doc.root().attribute("A").has_value());
  EXPECT_FALSE(doc.root().attribute("").has_value());
}

TEST(Queries, TextGathersTextAndCDataOfDescendants) {
  Document doc = parse_ok(
      "<t>a&amp;b<![CDATA[<c>&amp;]]><!--no--><?pi no?><i>d<b>e</b><x:y>\r\n</x:y></i>f</t>");
  // Text is gathered in its decoded form (&amp; becomes &) and CDATA verbatim. The comment and the
  // processing instruction are skipped, nested and prefixed elements are descended into, and the
  // \r\n inside x:y is kept as it stands.
  EXPECT_EQ(doc.root().text(), "a&b<c>&amp;de\r\nf");
  std::string out = "pre:";
  doc.root().append_text(out);
  EXPECT_EQ(out, "pre:a&b<c>&amp;de\r\nf");
}

TEST(Queries, NodesTextOfARun) {
  // The six children are a comment, "x&lt;", e, an instruction, CDATA w and v. The slice from 0 to
  // 3 gives x< plus e's descendants y and z. An empty slice returns "" without reaching any
  // document.
  Document doc = parse_ok("<d><!--c-->x&lt;<e>y<f>z</f></e><?p q?><![CDATA[w]]>v</d>");
  const Children kids = doc.root().children();
  ASSERT_EQ(kids.size(), 6u);
  EXPECT_EQ(nodes_text(kids.slice(0, 3)), "x<yz");
  EXPECT_EQ(nodes_text(kids.slice(2, 3)), "yz");
  EXPECT_EQ(nodes_text(kids.slice(3, 6)), "wv");
  EXPECT_EQ(nodes_text(kids.slice(0, 0)), "");
}

TEST(Queries, ChildrenParentAndIndex) {
  Document doc = parse_ok("<d>x<a/><!--c--><b><c/></b><![CDATA[y]]><a/></d>");
  const Element d = doc.root();
  std::vector<size_t> elements;
  for (size_t i = 0; i < d.child_count(); ++i) {
    if (d.child(i).is_element()) elements.push_back(i);
  }
  // The elements sit at indexes 1, 3 and 5 among text, comment and CDATA siblings. index_in_parent
  // counts every child, not only elements.
  EXPECT_EQ(elements, (std::vector<size_t>{1, 3, 5}));
  for (size_t i : elements) {
    EXPECT_EQ(d.child(i).element().index_in_parent(), i);
    EXPECT_EQ(d.child(i).parent(), d);
  }
  // The root has neither a parent nor an index.
  EXPECT_FALSE(d.index_in_parent().has_value());
  EXPECT_FALSE(d.parent());
  EXPECT_EQ(d.child(3).element().child(0).element().parent(), d.child(3).element());
  EXPECT_EQ(d.child(3).element().kind(), kind::none);
  EXPECT_EQ(doc.root().children().end() - doc.root().children().begin(), 6);
}

TEST(Queries, LookupByNodeId) {
  Document doc = parse_ok("<d><a><b/></a>t<c/></d>");
  EXPECT_EQ(doc.element(doc.root().id()), doc.root());
  // NodeId{0}, UINT64_MAX and a freshly issued id that no element holds all find nothing.
  EXPECT_FALSE(doc.element(NodeId{0}));
  EXPECT_FALSE(doc.element(NodeId{UINT64_MAX}));
  NodeId unused = NodeId::next();
  EXPECT_FALSE(doc.element(unused));
  // Every element is found by its identity.
  size_t count = 0;
  Walk walk(doc.root());
  while (auto event = walk.next()) {
    if (!event->enter) continue;
    ++count;
    EXPECT_EQ(doc.element(event->element.id()), event->element);
  }
  // The four elements are d, a, b and c, each found by its own id.
  EXPECT_EQ(count, 4u);
}

// A copy keeps its NodeIds; while both are in the tree, the first in
// pre-order is found.
TEST(Queries, FirstMatchInPreOrderWhenACopySharesIdentities) {
  Document doc = parse_ok("<d><a><b/></a><c><a><b/></a></c></d>");
  const Element c = doc.element(at(doc, "/d/c"));
  // The copy of c's a keeps that a's ids and its b's. Inserted at index 0, it comes first in
  // pre-order, so its b is what that identity now finds, while c itself is still found.
  const NodeRef copy = doc.import(c.child(0));
  ASSERT_TRUE(doc.insert_child(doc.root().ref(), 0, copy).has_value());
  const Element first_b = doc.element(copy).child(0).element();
  EXPECT_EQ(doc.element(first_b.id()), first_b);
  EXPECT_EQ(doc.element(c.id()), c);
  // A copy put after its original is not found while the original is in.
  const Element original = doc.element(at(doc, "/d/a[2]"));
  const NodeRef second = doc.import(original);
  ASSERT_TRUE(doc.insert_child(c.ref(), 1, second).has_value());
  EXPECT_EQ(doc.element(original.id()), original);
  EXPECT_EQ(doc.element(original.child(0).element().id()), original.child(0).element());
}

// A copy keeps its NodeIds: once the original is taken out, the copy is
// what the identity finds.
TEST(Queries, ACopyStandsInForItsOriginal) {
  Document doc = parse_ok("<d><a><b/></a><c/></d>");
  const Element original_b = doc.element(at(doc, "/d/a/b"));
  // The copy of a goes into c, then the original a is removed. The identity of b then finds the
  // copy's b, a different element whose parent is the copy.
  const NodeRef copy = doc.import(doc.element(at(doc, "/d/a")));
  ASSERT_TRUE(doc.insert_child(at(doc, "/d/c"), 0, copy).has_value());
  ASSERT_TRUE(doc.remove_child(doc.root().ref(), 0).has_value());
  const Element found = doc.element(original_b.id());
  ASSERT_TRUE(found);
  EXPECT_NE(found, original_b);
  EXPECT_EQ(found.parent().ref(), copy);
}

// One identity asked for again and again while the tree changes between
// the lookups, as edits of one element do: each answer is the tree's as it
// stands, whatever the one before was.
TEST(Queries, LookupsOfOneIdentityFollowTheTree) {
  Document doc = parse_ok("<d><a><b/></a><c/></d>");
  const Element a = doc.element(at(doc, "/d/a"));
  const NodeId id = a.id();
  EXPECT_EQ(doc.element(id), a);
  // Removing a hides it. Reinserting the same ref under c shows it again.
  ASSERT_TRUE(doc.remove_child(doc.root().ref(), 0).has_value());
  EXPECT_FALSE(doc.element(id));
  ASSERT_TRUE(doc.insert_child(at(doc, "/d/c"), 0, a.ref()).has_value());
  EXPECT_EQ(doc.element(id), a);
  // A copy put in before the element is found in its place, and the
  // element again once the copy is gone.
  const NodeRef copy = doc.import(a);
  // A copy at the root's index 0 comes before a in pre-order and is found instead of it. Once the
  // copy is removed, a is found again, and after a itself is removed nothing is.
  ASSERT_TRUE(doc.insert_child(doc.root().ref(), 0, copy).has_value());
  EXPECT_EQ(doc.element(id).ref(), copy);
  ASSERT_TRUE(doc.remove_child(doc.root().ref(), 0).has_value());
  EXPECT_EQ(doc.element(id), a);
  ASSERT_TRUE(doc.remove_child(at(doc, "/d/c"), 0).has_value());
  EXPECT_FALSE(doc.element(id));
}

// A chain of elements a million levels deep, built with edits, so the
// test is about the walks and the edits alone.
class DeepTree : public testing::Test {
 protected:
  // Built once for the whole suite, because building it takes a million inserts.
  static constexpr size_t depth = 1'000'000;

  // Grown downwards from a one-element document: each new element goes
  // into the deepest one.
  static void SetUpTestSuite() {
    // Each new e is detached and empty, and it is inserted into the current deepest e, which is
    // attached. So only the one new node has to be marked, with no walk.
    doc_ = new Document(std::move(*Document::parse("<e/>")));
    NodeRef deepest = doc_->root().ref();
    for (size_t i = 1; i < depth; ++i) {
      const NodeRef inner = doc_->create_element("e", NodeId::next());
      ASSERT_TRUE(doc_->insert_child(deepest, 0, inner).has_value());
      deepest = inner;
    }
    // The deepest e gets the text z and then an imported CDATA y, so the whole tree's text is
    // "zy".
    ASSERT_TRUE(doc_->insert_child(deepest, 0, doc_->create_text("z")).has_value());
    ASSERT_TRUE(doc_->insert_child(deepest, 1, doc_->import(cdata_node("y"))).has_value());
    // Kept as an id rather than a handle, so every use looks the element up afresh.
    deepest_ = doc_->element(deepest).id();
  }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }

  static inline Document* doc_ = nullptr;
  static inline NodeId deepest_;
};

TEST_F(DeepTree, QueriesAndMutationsDoNotRecurse) {
  Document& doc = *doc_;
  EXPECT_EQ(doc.root().text(), "zy");
  EXPECT_EQ(nodes_text(doc.root().children()), "zy");

  const Element found = doc.element(deepest_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.child_count(), 2u);
  EXPECT_FALSE(doc.element(NodeId{0}));

  PathWriter paths(doc);
  const std::string path = paths.path(found);
  // The path is "/e" (2 chars) plus "/e[1]" (5 chars) for each of the 999,999 levels below the
  // root, since each e is the only element child of its parent.
  EXPECT_EQ(path.size(), 2 + (depth - 1) * 5);
  EXPECT_EQ(resolve_path(doc, path), deepest_);

  // Mutations deep down, each time finding the element afresh by identity.
  ASSERT_TRUE(doc.set_attribute(doc.element(deepest_).ref(), "k", "v").has_value());
  EXPECT_EQ(doc.element(deepest_).attribute("k"), "v");
  // x goes in before z, giving xzy. Removing index 0 afterwards brings back zy.
  ASSERT_TRUE(doc.insert_child(doc.element(deepest_).ref(), 0, doc.create_text("x")).has_value());
  EXPECT_EQ(doc.root().text(), "xzy");
  ASSERT_TRUE(doc.remove_child(doc.element(deepest_).ref(), 0).has_value());

  // Cutting the chain near the top takes almost a million levels out at
  // once; putting it back brings them all back.
  const Element second = doc.root().child(0).element();
  auto removed = doc.replace_children(second.ref(), 0, 1, {});
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(doc.element(deepest_));
  EXPECT_EQ(doc.root().text(), "");
  // The returned vector goes straight back in as the nodes to insert. Its one node is detached, so
  // it is accepted and the whole chain is attached again.
  ASSERT_TRUE(doc.replace_children(second.ref(), 0, 0, *removed).has_value());
  EXPECT_EQ(doc.element(deepest_), found);

  // Copies and writes of the whole chain.
  Document other;
  // Importing into a separate empty Document copies all the text, because views into doc cannot be
  // kept. Writing both must give the same bytes.
  const NodeRef copy = other.import(doc.root());
  std::string a, b;
  doc.root().write_markup(a);
  other.element(copy).write_markup(b);
  EXPECT_EQ(a, b);
  // Each of the 999,999 outer e elements writes "<e>" and "</e>", 7 bytes, and the deepest writes
  // its attribute, text and CDATA as shown.
  EXPECT_EQ(a.size(), (depth - 1) * 7 + std::string_view("<e k=\"v\">z<![CDATA[y]]></e>").size());
}

}  // namespace
}  // namespace korvel
