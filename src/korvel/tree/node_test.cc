#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tree/node.h"
#include "support/parse.h"

namespace korvel {
namespace {

using namespace std::string_view_literals;

std::vector<std::string> walk_names(const Document& doc) {
  std::vector<std::string> names;
  Walk walk(doc.root());
  while (auto event = walk.next()) {
    if (event->enter) names.emplace_back(event->element.name());
  }
  return names;
}

std::vector<uint64_t> walk_ids(Element root) {
  std::vector<uint64_t> ids;
  Walk walk(root);
  while (auto event = walk.next()) {
    if (event->enter) ids.push_back(event->element.id().value);
  }
  return ids;
}

std::string written(Node node) {
  std::string out;
  node.write_markup(out);
  return out;
}

// The first element of a fresh process gets NodeId 1, and the rest of the
// document follows in the order of its start tags. The check runs in a
// child process that re-executes this test alone, so nothing else has
// taken an identity before it.
void parse_in_fresh_process() {
  auto doc = Document::parse(std::string_view("<a><b><c/></b>text<d/></a>"));
  bool ok = doc.has_value() && walk_ids(doc->root()) == std::vector<uint64_t>{1, 2, 3, 4};
  auto again = Document::parse(std::string_view("<x/>"));
  ok = ok && again.has_value() && again->root().id().value == 5;
  std::_Exit(ok ? 0 : 1);
}

// The first element of a fresh process gets NodeId 1, and the rest of the
// document follows in the order of its start tags. The check runs in a
// child process that re-executes this test alone, so nothing else has
// taken an identity before it.
TEST(NodeIdDeathTest, FreshProcessStartsAtOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(parse_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST(NodeId, IdentitiesIncreaseInDocumentOrder) {
  Document doc = parse_ok("<a><b><c/><d/></b><e><f/></e><g/></a>");
  std::vector<uint64_t> ids = walk_ids(doc.root());
  ASSERT_EQ(ids.size(), 7u);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
  EXPECT_NE(ids[0], 0u);
}

TEST(NodeId, SecondParseContinuesAfterTheFirst) {
  Document one = parse_ok("<a><b/></a>");
  Document two = parse_ok("<a><b/></a>");
  EXPECT_EQ(two.root().id().value, one.root().id().value + 2);
}

TEST(NodeId, FailedParseUsesItsIdentities) {
  NodeId before = NodeId::next();
  EXPECT_FALSE(Document::parse(std::string_view("<a><b><c/>")).has_value());  // a, b and c took one each
  Document doc = parse_ok("<x/>");
  EXPECT_EQ(doc.root().id().value, before.value + 4);
}

TEST(NodeId, Ordering) {
  EXPECT_LT(NodeId{1}, NodeId{2});
  EXPECT_EQ(NodeId{3}, NodeId{3});
  NodeId a = NodeId::next();
  NodeId b = NodeId::next();
  EXPECT_EQ(b.value, a.value + 1);
}

// import copies a subtree, from another document or from the same one,
// with every NodeId and verbatim piece; the copy is detached until put in.
TEST(Import, KeepsIdentitiesAndVerbatimPieces) {
  const std::string markup = "<a x='1'><b >t&amp;</c><?p q?><![CDATA[d]]><!--e--><f/></a >";
  Document doc = parse_ok(markup);
  for (bool same : {false, true}) {
    Document other = parse_ok("<r/>");
    Document& target = same ? doc : other;
    const NodeRef ref = target.import(doc.root());
    const Element o = doc.root();
    const Element c = target.element(ref);
    EXPECT_FALSE(c.parent());
    EXPECT_EQ(walk_ids(c), walk_ids(o));
    EXPECT_EQ(c.raw_start(), o.raw_start());
    EXPECT_EQ(c.raw_end(), o.raw_end());
    EXPECT_EQ(c.attributes()[0], (Attribute{"x", "1"}));
    const Element cb = c.child(0).element();
    EXPECT_EQ(cb.raw_start(), "<b >"sv);
    EXPECT_EQ(cb.raw_end(), "</c>"sv);
    EXPECT_EQ(cb.parent(), c);
    EXPECT_EQ(cb.child(0).raw(), "t&amp;"sv);
    EXPECT_EQ(cb.child(0).text(), "t&");
    EXPECT_EQ(c.child(1).content(), "q"sv);
    EXPECT_EQ(written(c), markup);
    EXPECT_EQ(written(o), markup);
  }
}

// A copy out of another document owns its bytes: it outlives its source.
TEST(Import, CopiesOutliveTheirSource) {
  Document target = parse_ok("<r/>");
  NodeRef copied;
  {
    Document source = parse_ok("<a k='&lt;v'><b>t&amp;u</b><c/></a>");
    copied = target.import(source.root().child(0));
  }
  ASSERT_TRUE(target.insert_child(target.root().ref(), 0, copied).has_value());
  EXPECT_EQ(target.markup(), "<r><b>t&amp;u</b></r>");
  EXPECT_EQ(target.root().child(0).element().text(), "t&u");
}

// A start tag whose name does not follow its "<" (an empty prefix) keeps
// its own verbatim copy.
TEST(Import, StartTagsWithAnEmptyPrefix) {
  const std::string markup = "<:a x='1'><:b  /></:a >";
  Document doc = parse_ok(markup);
  EXPECT_EQ(doc.root().name(), "a");
  EXPECT_EQ(doc.root().raw_start(), "<:a x='1'>"sv);
  EXPECT_EQ(doc.root().child(0).element().raw_start(), "<:b  />"sv);
  EXPECT_TRUE(doc.root().child(0).element().is_empty_element_tag());
  Document other;
  const Element copy = other.element(other.import(doc.root()));
  EXPECT_EQ(written(copy), markup);
  EXPECT_EQ(copy.raw_start(), "<:a x='1'>"sv);
  EXPECT_TRUE(copy.child(0).element().is_empty_element_tag());
  ASSERT_TRUE(doc.rename(doc.root().ref(), "a").has_value());
  EXPECT_EQ(doc.markup(), "<a x=\"1\"><:b  /></a>");
}

TEST(Import, LeavesAndDeepCopies) {
  Document doc = parse_ok("<a><b x='1' y='2'/>t<c/></a>");
  const NodeRef text = doc.import(doc.root().child(1));
  EXPECT_EQ(doc.node(text).text(), "t");
  EXPECT_EQ(doc.node(text).raw(), "t"sv);
  const NodeRef b = doc.import(doc.root().child(0));
  EXPECT_EQ(doc.element(b).id(), doc.root().child(0).element().id());
  ASSERT_EQ(doc.element(b).attributes().size(), 2u);
  EXPECT_EQ(doc.element(b).attributes()[1], (Attribute{"y", "2"}));
}

TEST(Import, DoesNotTakeIdentities) {
  Document doc = parse_ok("<a><b/></a>");
  Document other;
  other.import(doc.root());
  NodeId next = NodeId::next();
  EXPECT_EQ(next.value, doc.root().id().value + 2);
}

TEST(Walk, DocumentOrder) {
  EXPECT_EQ(walk_names(parse_ok("<a><b><c/></b><d/></a>")), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(walk_names(parse_ok("<a><b><c><d/></c><e/></b><f/></a>")),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(Walk, OnlyElements) {
  Document doc = parse_ok("<a>text<!--c--><![CDATA[d]]><?p?></a>");
  EXPECT_EQ(walk_names(doc), std::vector<std::string>{"a"});
  Walk walk(doc.root());
  EXPECT_TRUE(walk.next().has_value());
  EXPECT_TRUE(walk.next().has_value());  // leaving a
  EXPECT_FALSE(walk.next().has_value());
  EXPECT_FALSE(walk.next().has_value());
}

// Enter and leave events with depths.
TEST(Walk, EventsAndDepths) {
  Document doc = parse_ok("<a><b><c/></b>t<d><e/></d></a>");
  std::vector<std::string> events;
  Walk walk(doc.root());
  while (auto event = walk.next()) {
    std::string line = event->enter ? "+" : "-";
    line += event->element.name();
    line += std::to_string(event->depth);
    events.push_back(line);
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"+a0", "+b1", "+c2", "-c2", "-b1", "+d1", "+e2", "-e2", "-d1", "-a0"}));
}

// Each event as +name or -name (elements) or the leaf's text, with its
// depth; `skip_at` names the event after which the walk skips children.
std::vector<std::string> node_events(NodeWalk walk, std::string_view skip_at = {}) {
  std::vector<std::string> events;
  while (auto event = walk.next()) {
    std::string line;
    if (event->type == NodeType::Element) {
      line = (event->enter ? "+" : "-") + std::string(event->node.element().name());
    } else {
      EXPECT_TRUE(event->enter);
      line = std::string(event->node.text());
    }
    if (line == skip_at) walk.skip_children();
    events.push_back(line + std::to_string(event->depth));
  }
  return events;
}

TEST(NodeWalk, EveryNodeOnceLeavesWithOneEvent) {
  Document doc = parse_ok("<a>t<b><!--c--><![CDATA[d]]></b><?p x?><e/></a>");
  EXPECT_EQ(node_events(NodeWalk(doc.root())),
            (std::vector<std::string>{"+a0", "t1", "+b1", "c2", "d2", "-b1", "p1", "+e1", "-e1", "-a0"}));
}

TEST(NodeWalk, SkipsTheRestOfTheInnermostOpenElement) {
  Document doc = parse_ok("<a><b>x<c>y</c>z</b>w<d/></a>");
  struct Case {
    std::string_view skip_at;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"+b", {"+a0", "+b1", "-b1", "w1", "+d1", "-d1", "-a0"}},               // after an enter: all its children
      {"x", {"+a0", "+b1", "x2", "-b1", "w1", "+d1", "-d1", "-a0"}},          // after a leaf: its siblings
      {"-c", {"+a0", "+b1", "x2", "+c2", "y3", "-c2", "-b1", "w1", "+d1", "-d1", "-a0"}},  // after a leave
      {"+a", {"+a0", "-a0"}},
      {"+d", {"+a0", "+b1", "x2", "+c2", "y3", "-c2", "z2", "-b1", "w1", "+d1", "-d1", "-a0"}},  // no children
      {"-a", {"+a0", "+b1", "x2", "+c2", "y3", "-c2", "z2", "-b1", "w1", "+d1", "-d1", "-a0"}},  // nothing open
  };
  for (const Case& c : cases) EXPECT_EQ(node_events(NodeWalk(doc.root()), c.skip_at), c.events) << c.skip_at;
}

TEST(NodeWalk, FromARunALeafAndNothing) {
  Document doc = parse_ok("<r>x<a><b/></a>y<c/>z</r>");
  EXPECT_EQ(node_events(NodeWalk(doc.root().children().slice(1, 4))),
            (std::vector<std::string>{"+a0", "+b1", "-b1", "-a0", "y0", "+c0", "-c0"}));
  EXPECT_EQ(node_events(NodeWalk(doc.root().child(0))), std::vector<std::string>{"x0"});
  EXPECT_TRUE(node_events(NodeWalk(Node())).empty());
  EXPECT_TRUE(node_events(NodeWalk(doc.root().children().slice(2, 2))).empty());
}

TEST(Walk, FromASubtreeAndFromNothing) {
  Document doc = parse_ok("<a><b><c/></b><d/></a>");
  Walk walk(doc.root().child(0).element());
  std::vector<std::string> seen;
  while (auto event = walk.next()) seen.push_back(std::string(event->element.name()) + (event->enter ? "+" : "-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"b+", "c+", "c-", "b-"}));
  Walk none{Element()};
  EXPECT_FALSE(none.next().has_value());
}

// Parse, write, copy, walk and destroy a document 1,000,000 elements deep:
// nothing may recurse once per level.
TEST(Deep, MillionLevels) {
  constexpr size_t depth = 1'000'000;
  std::string markup;
  markup.reserve(depth * 7 + 8);
  for (size_t i = 0; i < depth; ++i) markup += "<a>";
  markup += "x";
  for (size_t i = 0; i < depth; ++i) markup += "</a>";
  auto doc = Document::parse(markup);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->markup(), markup);
  size_t count = 0;
  size_t deepest = 0;
  Walk walk(doc->root());
  while (auto event = walk.next()) {
    count += event->enter;
    deepest = std::max(deepest, event->depth);
  }
  EXPECT_EQ(count, depth);
  EXPECT_EQ(deepest, depth - 1);
  EXPECT_EQ(doc->root().text(), "x");
  {
    Document other;
    const NodeRef copy = other.import(doc->root());
    EXPECT_EQ(other.element(copy).id(), doc->root().id());
    std::string out;
    other.element(copy).write_markup(out);
    EXPECT_EQ(out.size(), markup.size() - doc->prolog().size() - doc->epilog().size());
  }
  doc = std::unexpected(ParseError{ParseError::Kind::NoRoot, ""});  // destroys the tree
}

// The error paths drop deep half-built trees without recursion too.
TEST(Deep, ErrorsAtDepth) {
  constexpr size_t depth = 200'000;
  std::string open;
  for (size_t i = 0; i < depth; ++i) open += "<a>";
  auto never_closed = Document::parse(open);
  ASSERT_FALSE(never_closed.has_value());
  EXPECT_EQ(never_closed.error().message(), "not well-formed XML: <a> is never closed");
  // Half closed, then a bad reference: a deep finished subtree and deep
  // open frames are both dropped.
  std::string broken = open;
  for (size_t i = 0; i < depth / 2; ++i) broken += "</a>";
  broken += "&bad;";
  auto bad = Document::parse(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "undeclared entity &bad;");
}

TEST(Deep, WideAndDeepMix) {
  std::string markup = "<r>";
  for (int i = 0; i < 1000; ++i) markup += "<p><q>x</q><q/></p>";
  for (int i = 0; i < 10000; ++i) markup += "<d>";
  for (int i = 0; i < 10000; ++i) markup += "</d>";
  markup += "</r>";
  Document doc = parse_ok(markup);
  EXPECT_EQ(doc.markup(), markup);
  EXPECT_EQ(doc.root().child_count(), 1001u);
}

// ---- Finding elements by NodeId, whatever order their identities came in.

TEST(Lookup, ElementsMadeAndCopiedInAnyOrder) {
  Document older = parse_ok("<o><p/></o>");
  // Identities below and above those of the document, shared with nothing.
  const NodeId low = NodeId::next();
  Document doc = parse_ok("<d><a/></d>");
  Document newer = parse_ok("<n><m/></n>");
  const NodeRef d = doc.root().ref();
  const NodeId high = NodeId::next();
  const NodeRef made_low = doc.create_element("x", low);
  const NodeRef made_high = doc.create_element("y", high);
  const NodeRef copy_new = doc.import(newer.root());
  const NodeRef copy_old = doc.import(older.root());
  for (NodeRef r : {made_low, made_high, copy_new, copy_old}) {
    ASSERT_TRUE(doc.insert_child(d, doc.root().child_count(), r).has_value());
  }
  EXPECT_EQ(doc.markup(), "<d><a/><x/><y/><n><m/></n><o><p/></o></d>");
  Walk walk(doc.root());
  size_t found = 0;
  while (auto event = walk.next()) {
    if (!event->enter) continue;
    EXPECT_EQ(doc.element(event->element.id()), event->element) << event->element.name();
    ++found;
  }
  EXPECT_EQ(found, 8u);
  EXPECT_EQ(doc.element(low).ref(), made_low);
  EXPECT_EQ(doc.element(newer.root().child(0).element().id()).name(), "m");
  EXPECT_EQ(doc.element(older.root().id()).ref(), copy_old);
}

// Every element of a document with texts, comments and empty elements
// between them, more than a few hundred of them, is found by its NodeId.
TEST(Lookup, EveryElementOfAMixedDocument) {
  std::string markup = "<r>";
  for (int i = 0; i < 300; ++i) markup += i % 2 ? "t<a><b/>u</a><!--c-->" : "<c/>";
  markup += "</r>";
  Document doc = parse_ok(markup);
  size_t found = 0;
  Walk walk(doc.root());
  while (auto event = walk.next()) {
    if (!event->enter) continue;
    ASSERT_EQ(doc.element(event->element.id()), event->element) << found;
    ++found;
  }
  EXPECT_EQ(found, 1u + 150 + 300);
  const NodeId last = doc.root().child(doc.root().child_count() - 2).element().child(0).element().id();
  EXPECT_FALSE(doc.element(NodeId{last.value + 1}));
}

TEST(Document, DefaultIsEmpty) {
  Document doc;
  EXPECT_FALSE(doc.root());
  EXPECT_EQ(doc.markup(), "");
  EXPECT_EQ(doc.prolog(), "");
  EXPECT_EQ(doc.epilog(), "");
  EXPECT_FALSE(doc.bom());
  EXPECT_FALSE(doc.element(NodeId{1}));
}

// A moved-from document's handles are not used; the document it moved
// into answers for them.
TEST(Document, MovesKeepTheTables) {
  Document doc = parse_ok("<a><b>t</b></a>");
  const NodeRef b = doc.root().child(0).ref();
  Document moved = std::move(doc);
  EXPECT_EQ(moved.element(b).text(), "t");
  EXPECT_EQ(moved.markup(), "<a><b>t</b></a>");
}

TEST(Kinds, LookedUpWhenMadeAndRenamed) {
  Document doc = parse_ok("<doclang><text/><x:text/><nope/></doclang>");
  const Element root = doc.root();
  EXPECT_EQ(root.kind(), kind::doclang);
  EXPECT_EQ(root.child(0).element().kind(), kind::text);
  EXPECT_EQ(root.child(1).element().kind(), kind::none);
  EXPECT_EQ(root.child(2).element().kind(), kind::none);
  ASSERT_TRUE(doc.rename(root.child(2).ref(), "heading").has_value());
  EXPECT_EQ(root.child(2).element().kind(), kind::heading);
  ASSERT_TRUE(doc.rename(root.child(0).ref(), "x:text").has_value());
  EXPECT_EQ(root.child(0).element().kind(), kind::none);
  const Element caption = doc.element(doc.create_element("caption", NodeId{}));
  EXPECT_EQ(caption.kind(), kind::caption);
  EXPECT_EQ(caption.name(), "caption");
  // A kind's name, then another name, then back: each reads as given.
  ASSERT_TRUE(doc.rename(root.child(1).ref(), "text").has_value());
  EXPECT_EQ(written(root.child(1)), "<text/>");
  ASSERT_TRUE(doc.rename(root.child(1).ref(), "x:other").has_value());
  ASSERT_TRUE(doc.rename(root.child(2).ref(), "nope").has_value());
  EXPECT_EQ(written(root), "<doclang><x:text/><x:other/><nope/></doclang>");
}

TEST(Children, PositionAfterElements) {
  Document doc = parse_ok("<r>a<b/>c<?p?><d/>e</r>");
  const Element root = doc.root();
  const struct {
    uint64_t count;
    std::optional<size_t> position;
  } cases[] = {{0, 0}, {1, 2}, {2, 5}, {3, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(root.position_after_elements(c.count), c.position) << c.count;
  EXPECT_EQ(root.child(1).element().position_after_elements(0), 0u);
  EXPECT_EQ(root.child(1).element().position_after_elements(1), std::nullopt);
}

TEST(Nodes, WhatEachKindAnswers) {
  Document doc = parse_ok("<a>t<?p?><b/></a>");
  const Node text = doc.root().child(0);
  const Node pi = doc.root().child(1);
  const Node b = doc.root().child(2);
  EXPECT_FALSE(text.content().has_value());
  EXPECT_FALSE(pi.raw().has_value());
  EXPECT_EQ(b.text(), "");
  EXPECT_FALSE(b.raw().has_value());
  EXPECT_TRUE(b.is_element());
  EXPECT_FALSE(pi.is_element());
  EXPECT_EQ(b.element().id().value, doc.root().id().value + 1);
}

// Misuse of a handle is a fault of the calling code that no caller can
// repair: it stops the program, in every build, before any table is read
// out of bounds.
TEST(HandlesDeathTest, MisuseStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Document doc = parse_ok("<a x='1'>t<b/></a>");
  const NodeRef text = doc.root().child(0).ref();
  const struct {
    std::string_view name;
    void (*misuse)(const Document&, NodeRef text);
    const char* message;
  } cases[] = {
      {"type of a null node", [](const Document&, NodeRef) { (void)Node().type(); }, "a null node handle was read"},
      {"is_element of a null node", [](const Document&, NodeRef) { (void)Node().is_element(); },
       "a null node handle was read"},
      {"name of a null element", [](const Document&, NodeRef) { (void)Element().name(); },
       "a null node handle was read"},
      {"child count of a null element", [](const Document&, NodeRef) { (void)Element().child_count(); },
       "a null node handle was read"},
      {"document of a null node", [](const Document&, NodeRef) { (void)Node().document(); },
       "the document of a null node handle"},
      {"a text asked for as an element", [](const Document& d, NodeRef t) { (void)d.element(t).child_count(); },
       "an element was asked for by the ref of another kind of node"},
      {"a ref past the table", [](const Document& d, NodeRef) { (void)d.node(NodeRef{1000}); },
       "a node past the end of the table"},
      {"an element ref past the table", [](const Document& d, NodeRef) { (void)d.element(NodeRef{1000}); },
       "an element was asked for by the ref of another kind of node"},
      {"a child past the end", [](const Document& d, NodeRef) { (void)d.root().child(2); },
       "a child past the end of an element"},
      {"a child past the end of a run", [](const Document& d, NodeRef) { (void)d.root().children()[2]; },
       "a child past the end of a run"},
      {"a slice past the end of a run", [](const Document& d, NodeRef) { (void)d.root().children().slice(1, 3); },
       "a run past the end of a run"},
      {"a reversed slice", [](const Document& d, NodeRef) { (void)d.root().children().slice(2, 1); },
       "a run past the end of a run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(doc, text), std::string("korvel: internal error: ") + c.message);
  }
  // What a null handle may still be asked.
  EXPECT_FALSE(Node());
  EXPECT_FALSE(Node().ref());
  EXPECT_FALSE(doc.node(NodeRef{}));
  EXPECT_FALSE(doc.element(NodeRef{}));
  EXPECT_FALSE(doc.node(text).element());
}

}  // namespace
}  // namespace korvel
