#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tree/node.h"

namespace korvel {
namespace {

using namespace std::string_view_literals;

Document parse_ok(std::string_view text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : Document{};
}

std::vector<std::string> walk_names(const Document& doc) {
  std::vector<std::string> names;
  Elements walk = doc.elements();
  while (const Element* e = walk.next()) names.push_back(e->name.str());
  return names;
}

std::vector<uint64_t> walk_ids(const Element& root) {
  std::vector<uint64_t> ids;
  Elements walk(root);
  while (const Element* e = walk.next()) ids.push_back(e->id.value);
  return ids;
}

// The first element of a fresh process gets NodeId 1, and the rest of the
// document follows in the order of its start tags. The check runs in a
// child process that re-executes this test alone, so nothing else has
// taken an identity before it.
void parse_in_fresh_process() {
  auto doc = Document::parse(std::string_view("<a><b><c/></b>text<d/></a>"));
  bool ok = doc.has_value() && walk_ids(doc->root) == std::vector<uint64_t>{1, 2, 3, 4};
  auto again = Document::parse(std::string_view("<x/>"));
  ok = ok && again.has_value() && again->root.id.value == 5;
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
  std::vector<uint64_t> ids = walk_ids(doc.root);
  ASSERT_EQ(ids.size(), 7u);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
  EXPECT_NE(ids[0], 0u);
}

TEST(NodeId, SecondParseContinuesAfterTheFirst) {
  Document one = parse_ok("<a><b/></a>");
  Document two = parse_ok("<a><b/></a>");
  EXPECT_EQ(two.root.id.value, one.root.id.value + 2);
}

TEST(NodeId, FailedParseUsesItsIdentities) {
  NodeId before = NodeId::next();
  EXPECT_FALSE(Document::parse(std::string_view("<a><b><c/>")).has_value());  // a, b and c took one each
  Document doc = parse_ok("<x/>");
  EXPECT_EQ(doc.root.id.value, before.value + 4);
}

TEST(NodeId, Ordering) {
  EXPECT_LT(NodeId{1}, NodeId{2});
  EXPECT_EQ(NodeId{3}, NodeId{3});
  NodeId a = NodeId::next();
  NodeId b = NodeId::next();
  EXPECT_EQ(b.value, a.value + 1);
}

TEST(Clone, KeepsIdentitiesAndVerbatimPieces) {
  Document doc = parse_ok("<a x='1'><b >t&amp;</c><?p q?><![CDATA[d]]><!--e--><f/></a >");
  Node original = doc.root;
  Node copy = original;
  const Element& o = *original.element();
  const Element& c = *copy.element();
  EXPECT_EQ(walk_ids(c), walk_ids(o));
  EXPECT_EQ(c.raw_start, o.raw_start);
  EXPECT_EQ(c.raw_end, o.raw_end);
  const Element& ob = std::get<Element>(o.children[0]);
  const Element& cb = std::get<Element>(c.children[0]);
  EXPECT_EQ(cb.raw_start, "<b >"sv);
  EXPECT_EQ(cb.raw_end, ob.raw_end);
  EXPECT_EQ(std::get<Text>(cb.children[0]).raw, "t&amp;"sv);
  EXPECT_EQ(std::get<Text>(cb.children[0]).text, "t&");
  std::string a, b;
  original.write_markup(a);
  copy.write_markup(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, "<a x='1'><b >t&amp;</c><?p q?><![CDATA[d]]><!--e--><f/></a >");
}

TEST(Clone, CloneNodesAndAttributes) {
  Document doc = parse_ok("<a><b x='1' y='2'/>t<c/></a>");
  std::vector<Node> copy = clone_nodes(doc.root.children);
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(std::get<Element>(copy[0]).id, std::get<Element>(doc.root.children[0]).id);
  EXPECT_EQ(std::get<Element>(copy[2]).id, std::get<Element>(doc.root.children[2]).id);
  std::vector<Attribute> attrs = clone_attributes(std::get<Element>(copy[0]).attributes);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[1].name, "y");
  EXPECT_EQ(attrs[1].value, "2");
}

TEST(Clone, DoesNotTakeIdentities) {
  Document doc = parse_ok("<a><b/></a>");
  Element copy = doc.root;
  NodeId next = NodeId::next();
  EXPECT_EQ(next.value, doc.root.id.value + 2);
  EXPECT_EQ(copy.id, doc.root.id);
}

TEST(Walk, DocumentOrder) {
  EXPECT_EQ(walk_names(parse_ok("<a><b><c/></b><d/></a>")), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(walk_names(parse_ok("<a><b><c><d/></c><e/></b><f/></a>")),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(Walk, OnlyElements) {
  Document doc = parse_ok("<a>text<!--c--><![CDATA[d]]><?p?></a>");
  EXPECT_EQ(walk_names(doc), std::vector<std::string>{"a"});
  Elements walk = doc.elements();
  EXPECT_NE(walk.next(), nullptr);
  EXPECT_EQ(walk.next(), nullptr);
  EXPECT_EQ(walk.next(), nullptr);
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
  Elements walk = doc->elements();
  while (walk.next() != nullptr) ++count;
  EXPECT_EQ(count, depth);
  {
    Node copy = doc->root;  // Node::clone
    EXPECT_EQ(copy.element()->id, doc->root.id);
    std::string out;
    copy.write_markup(out);
    EXPECT_EQ(out.size(), markup.size() - doc->prolog.size() - doc->epilog.size());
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
  EXPECT_EQ(doc.root.children.size(), 1001u);
}

}  // namespace
}  // namespace korvel
