#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/tree/node.h"
#include "korvel/tree/paths.h"

namespace korvel {
namespace {

Document parse_ok(std::string_view markup) {
  auto doc = Document::parse(markup);
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return doc ? std::move(*doc) : Document{};
}

Element& at(Document& doc, std::string_view path) {
  auto id = resolve_path(doc, path);
  EXPECT_TRUE(id.has_value()) << path;
  Element* e = doc.element_mut(id.value_or(NodeId{}));
  EXPECT_NE(e, nullptr) << path;
  return *e;
}

Node text_node(std::string_view s) { return Node(Text{Str(s), OptStr()}); }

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
     [](Document& d) { at(d, "/d/t").set_attribute("c", "3"); },
     "<d> <t a=\"1\" b=\"2\" c=\"3\">x</t> </d>"},
    {"set_attribute keeps the position; only the first duplicate changes",
     "<d><t a=\"1\" b=\"2\" a=\"3\"/></d>",
     [](Document& d) { at(d, "/d/t").set_attribute("a", "9"); },
     "<d><t a=\"9\" b=\"2\" a=\"3\"/></d>"},
    {"set_attribute escapes the canonical value", "<d><t/></d>",
     [](Document& d) { at(d, "/d/t").set_attribute("v", "<\"'&>\t"); },
     "<d><t v=\"&lt;&quot;'&amp;&gt;\t\"/></d>"},
    {"set_attribute to the same value still rebuilds both tags", "<d><t a = '1'></t ></d>",
     [](Document& d) { at(d, "/d/t").set_attribute("a", "1"); }, "<d><t a=\"1\"/></d>"},
    {"remove_attribute of a missing name changes nothing", "<d><t  a = '1' >x</t ></d>",
     [](Document& d) { EXPECT_FALSE(at(d, "/d/t").remove_attribute("A").has_value()); },
     "<d><t  a = '1' >x</t ></d>"},
    {"remove_attribute removes the first duplicate", "<d><t a='1' b='2' a='3'>x</t ></d>",
     [](Document& d) {
       auto removed = at(d, "/d/t").remove_attribute("a");
       ASSERT_TRUE(removed.has_value());
       EXPECT_EQ(removed->name, "a");
       EXPECT_EQ(removed->value, "1");
     },
     "<d><t b=\"2\" a=\"3\">x</t></d>"},
    {"rename to the same name rebuilds both tags", "<d><t a='1'>x</t ></d>",
     [](Document& d) { at(d, "/d/t").rename("t"); }, "<d><t a=\"1\">x</t></d>"},
    {"rename of a childless element writes an empty-element tag", "<d><t a='1'></t></d>",
     [](Document& d) { at(d, "/d/t").rename("x:u"); }, "<d><x:u a=\"1\"/></d>"},
    {"rename of the root keeps prolog, epilog and children",
     "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<d ><t a='1'/></d>\n<!--e-->",
     [](Document& d) { d.root.rename("doclang"); },
     "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<doclang><t a='1'/></doclang>\n<!--e-->"},
    {"set_children with no nodes keeps an empty-element tag", "<d><t  a='1' /></d>",
     [](Document& d) { at(d, "/d/t").set_children({}); }, "<d><t  a='1' /></d>"},
    {"set_children with nodes replaces an empty-element tag", "<d><t  a='1' /></d>",
     [](Document& d) {
       std::vector<Node> nodes;
       nodes.push_back(text_node("x<\"y"));
       nodes.push_back(Node(Comment{Str("c")}));
       at(d, "/d/t").set_children(std::move(nodes));
     },
     "<d><t a=\"1\">x&lt;\"y<!--c--></t></d>"},
    {"set_children keeps a start and end tag pair", "<d><t a='1'>x<b/></t ></d>",
     [](Document& d) { at(d, "/d/t").set_children({}); }, "<d><t a='1'></t ></d>"},
    {"insert_child keeps a start and end tag pair", "<d><t a='1'>x</t ></d>",
     [](Document& d) {
       Element& t = at(d, "/d/t");
       t.insert_child(0, Node(Comment{Str("c")}));
       t.insert_child(2, Node(CData{Str("]]>")}));
     },
     "<d><t a='1'><!--c-->x<![CDATA[]]]]><![CDATA[>]]></t ></d>"},
    {"insert_child replaces an empty-element tag", "<d><t a='1'/></d>",
     [](Document& d) { at(d, "/d/t").insert_child(0, text_node("y")); },
     "<d><t a=\"1\">y</t></d>"},
    {"remove_child keeps both tags, even when the element empties", "<d><t a='1'><b  /></t ></d>",
     [](Document& d) {
       Node removed = at(d, "/d/t").remove_child(0);
       ASSERT_TRUE(removed.is_element());
       EXPECT_EQ(removed.element()->name, "b");
     },
     "<d><t a='1'></t ></d>"},
    {"a moved element carries its verbatim tags", "<d><a>1<b  x='1' >z</b >2</a><c></c></d>",
     [](Document& d) {
       Node b = at(d, "/d/a").remove_child(1);
       at(d, "/d/c").insert_child(0, std::move(b));
     },
     "<d><a>12</a><c><b  x='1' >z</b ></c></d>"},
    {"a change to a parent leaves its children verbatim", "<d><t><u  v='1' /> &amp; </t ></d>",
     [](Document& d) { at(d, "/d/t").set_attribute("n", "2"); },
     "<d><t n=\"2\"><u  v='1' /> &amp; </t></d>"},
};

TEST(Mutations, WrittenMarkup) {
  for (const MutationCase& c : mutation_cases) {
    SCOPED_TRACE(c.name);
    Document doc = parse_ok(c.markup);
    ASSERT_EQ(doc.markup(), c.markup);
    c.edit(doc);
    EXPECT_EQ(doc.markup(), c.written);
  }
}

TEST(Mutations, AttributeNamesAndValuesMayBeOwnedOrBorrowed) {
  Document doc = parse_ok("<d/>");
  std::string owned_name = "a", owned_value = "1";
  doc.root.set_attribute(Str(std::move(owned_name)), Str(std::move(owned_value)));
  std::string_view name = "b", value = "2";
  doc.root.set_attribute(name, value);
  EXPECT_EQ(doc.markup(), "<d a=\"1\" b=\"2\"/>");
}

TEST(Queries, Attribute) {
  Document doc = parse_ok("<d a=\"1\" e=\"\" a=\"2\" x:a=\"3\"/>");
  EXPECT_EQ(doc.root.attribute("a"), "1");
  EXPECT_EQ(doc.root.attribute("e"), "");
  EXPECT_EQ(doc.root.attribute("x:a"), "3");
  EXPECT_FALSE(doc.root.attribute("A").has_value());
  EXPECT_FALSE(doc.root.attribute("").has_value());
}

TEST(Queries, TextGathersTextAndCDataOfDescendants) {
  Document doc = parse_ok(
      "<t>a&amp;b<![CDATA[<c>&amp;]]><!--no--><?pi no?><i>d<b>e</b><x:y>\r\n</x:y></i>f</t>");
  EXPECT_EQ(doc.root.text(), "a&b<c>&amp;de\r\nf");
  std::string out = "pre:";
  doc.root.append_text(out);
  EXPECT_EQ(out, "pre:a&b<c>&amp;de\r\nf");
}

TEST(Queries, NodesTextOfARun) {
  Document doc = parse_ok("<d><!--c-->x&lt;<e>y<f>z</f></e><?p q?><![CDATA[w]]>v</d>");
  const auto& kids = doc.root.children;
  ASSERT_EQ(kids.size(), 6u);
  const Node* b = kids.data();
  EXPECT_EQ(nodes_text(b, b + 3), "x<yz");
  EXPECT_EQ(nodes_text(b + 2, b + 3), "yz");
  EXPECT_EQ(nodes_text(b + 3, b + 6), "wv");
  EXPECT_EQ(nodes_text(b, b), "");
}

TEST(Queries, ChildElements) {
  Document doc = parse_ok("<d>x<a/><!--c--><b><c/></b><![CDATA[y]]><a/></d>");
  std::vector<const Element*> got = child_elements(doc.root.children);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], doc.root.children[1].element());
  EXPECT_EQ(got[1], doc.root.children[3].element());
  EXPECT_EQ(got[2], doc.root.children[5].element());
  EXPECT_TRUE(child_elements({}).empty());
}

TEST(Queries, LookupByNodeId) {
  Document doc = parse_ok("<d><a><b/></a>t<c/></d>");
  EXPECT_EQ(doc.element(doc.root.id), &doc.root);
  EXPECT_EQ(doc.element_mut(doc.root.id), &doc.root);
  EXPECT_EQ(doc.element(NodeId{0}), nullptr);
  EXPECT_EQ(doc.element_mut(NodeId{UINT64_MAX}), nullptr);
  NodeId unused = NodeId::next();
  EXPECT_EQ(doc.element(unused), nullptr);
  // Every element is found by its identity, by every search alike.
  size_t count = 0;
  Elements walk = doc.elements();
  while (const Element* e = walk.next()) {
    ++count;
    EXPECT_EQ(doc.element(e->id), e);
    EXPECT_EQ(doc.element_mut(e->id), e);
    EXPECT_EQ(doc.root.find(e->id), e);
    EXPECT_EQ(doc.root.find_mut(e->id), e);
  }
  EXPECT_EQ(count, 4u);
  // A search from an element covers only its subtree, self first.
  Element& a = *doc.root.children[0].element();
  EXPECT_EQ(a.find(a.id), &a);
  EXPECT_EQ(a.find(doc.root.children[2].element()->id), nullptr);
}

TEST(Queries, FirstMatchInPreOrderWhenACopySharesIdentities) {
  // A copy keeps its NodeIds; a copy placed before the original wins.
  Document doc = parse_ok("<d><a><b/></a><c><a><b/></a></c></d>");
  Element& c = *doc.root.children[1].element();
  Node copy = c.children[0];
  doc.root.insert_child(0, std::move(copy));
  const Element* first_b = doc.root.children[0].element()->children[0].element();
  NodeId b_id = first_b->id;
  EXPECT_EQ(doc.element(b_id), first_b);
  EXPECT_EQ(doc.element_mut(b_id), first_b);
  EXPECT_EQ(doc.root.find_mut(b_id), first_b);
}

// A chain of elements a million levels deep, built without the parser so
// the test is about the walks alone.
class DeepTree : public testing::Test {
 protected:
  static constexpr size_t depth = 1'000'000;

  static void SetUpTestSuite() {
    Element inner(Str("e"), NodeId::next());
    inner.children.push_back(Node(Text{Str("z"), OptStr("z")}));
    inner.children.push_back(Node(CData{Str("y")}));
    deepest_ = inner.id;
    for (size_t i = 1; i < depth; ++i) {
      Element outer(Str("e"), NodeId::next());
      outer.children.push_back(Node(std::move(inner)));
      inner = std::move(outer);
    }
    doc_ = new Document;
    doc_->root = std::move(inner);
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
  EXPECT_EQ(doc.root.text(), "zy");
  EXPECT_EQ(nodes_text(doc.root.children.data(), doc.root.children.data() + 1), "zy");

  const Element* found = doc.element(deepest_);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(doc.element_mut(deepest_), found);
  EXPECT_EQ(doc.root.find_mut(deepest_), found);
  EXPECT_EQ(doc.element(NodeId{0}), nullptr);

  std::string path = "/e";
  for (size_t i = 1; i < depth; ++i) append_path_step(path, "e", 1);
  EXPECT_EQ(resolve_path(doc, path), deepest_);

  // Mutations deep down, each time finding the element afresh by identity.
  doc.element_mut(deepest_)->set_attribute("k", "v");
  EXPECT_EQ(doc.element(deepest_)->attribute("k"), "v");
  doc.element_mut(deepest_)->insert_child(0, text_node("x"));
  EXPECT_EQ(doc.root.text(), "xzy");
  doc.element_mut(deepest_)->remove_child(0);

  // Cutting the chain near the top drops almost a million levels at once.
  Element* second = doc.root.children[0].element();
  ASSERT_NE(second, nullptr);
  second->set_children({});
  EXPECT_EQ(doc.element(deepest_), nullptr);
  EXPECT_EQ(doc.root.text(), "");
}

}  // namespace
}  // namespace korvel
