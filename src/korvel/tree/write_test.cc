#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/tree/internal/storage.h"
#include "korvel/tree/node.h"
#include "support/parse.h"

namespace korvel {
namespace {

using namespace std::string_view_literals;

std::string written(Node node) {
  std::string out;
  node.write_markup(out);
  return out;
}

std::string written(Element e) {
  std::string out;
  e.write_markup(out);
  return out;
}

Element element_at(Element e, size_t i) { return e.child(i).element(); }

// States that no edit produces, made in the tables directly, so that the
// writer's own rules can be seen.
internal::DocumentStorage& tables(Document& doc) {
  return internal::mutable_storage(doc);
}

void drop_raw_start(Document& doc, Element e) {
  tables(doc).node(e.ref()).flags &= static_cast<uint8_t>(~internal::has_raw_start);
}

// A detached leaf of any kind with the given main text (and content, for a
// processing instruction).
Node make_leaf(Document& doc, NodeType type, std::string_view text,
               std::optional<std::string_view> content = std::nullopt) {
  internal::DocumentStorage& s = tables(doc);
  const uint32_t n = s.add_node(type, internal::none, 0);
  s.set_owned_slice(n, text);
  if (content) {
    s.node(n).flags |= internal::has_content;
    s.content.add(n, s.blocks.copy(*content));
  }
  return doc.node(NodeRef{n});
}

TEST(Write, ProcessingInstructionInsideRootGetsOneSpace) {
  EXPECT_EQ(parse_ok("<a><?pi   content  ?></a>").markup(), "<a><?pi content  ?></a>");
  EXPECT_EQ(parse_ok("<a><?pi\tx?></a>").markup(), "<a><?pi x?></a>");
  EXPECT_EQ(parse_ok("<a><?pi ?></a>").markup(), "<a><?pi?></a>");
  EXPECT_EQ(parse_ok("<a><?pi\n\n?></a>").markup(), "<a><?pi?></a>");
  // Outside the root it stays verbatim in the prolog and epilog.
  EXPECT_EQ(parse_ok("<?pi   x?><a/><?pi ?>").markup(), "<?pi   x?><a/><?pi ?>");
}

TEST(Write, DroppedStartTagIsCanonical) {
  Document doc = parse_ok("<a><b x = '1' ></b ><c y='2'>t</c ></a>");
  const Element b = element_at(doc.root(), 0);
  // No children: an empty-element tag, whatever raw_end says.
  drop_raw_start(doc, b);
  tables(doc).attributes[b.attributes().data() - tables(doc).attributes.data()].value = "2";
  const Element c = element_at(doc.root(), 1);
  drop_raw_start(doc, c);
  EXPECT_EQ(doc.markup(), "<a><b x=\"2\"/><c y=\"2\">t</c ></a>");
  ASSERT_TRUE(doc.rename(c.ref(), "c").has_value());
  EXPECT_EQ(doc.markup(), "<a><b x=\"2\"/><c y=\"2\">t</c></a>");
}

TEST(Write, RawStartWithoutChildrenStillGetsAnEndTag) {
  Document doc = parse_ok("<a><b x='1'>t</b></a>");
  ASSERT_TRUE(doc.remove_child(element_at(doc.root(), 0).ref(), 0).has_value());
  EXPECT_EQ(doc.markup(), "<a><b x='1'></b></a>");
}

TEST(Write, EmptyElementTagWritesNoChildren) {
  // The run of b is made to hold the text that follows it.
  Document doc = parse_ok("<a><b/>lost</a>");
  const Element b = element_at(doc.root(), 0);
  internal::DocumentStorage& s = tables(doc);
  internal::ElementRecord& record = s.element_of(b.ref());
  record.child_begin = static_cast<uint32_t>(doc.root().children().refs().data() + 1 - s.children.data());
  record.child_count = 1;
  ASSERT_EQ(b.child(0).text(), "lost");
  EXPECT_EQ(written(b), "<b/>");
}

TEST(Write, CanonicalAttributeValues) {
  Document made;
  const Element e = made.element(made.create_element("e", NodeId{}));
  ASSERT_TRUE(made.set_attribute(e.ref(), "q", "say \"hi\"").has_value());
  ASSERT_TRUE(made.set_attribute(e.ref(), "a", "it's").has_value());
  ASSERT_TRUE(made.set_attribute(e.ref(), "l", "1<2>0&").has_value());
  ASSERT_TRUE(made.set_attribute(e.ref(), "w", "t\tn\nr\r").has_value());
  EXPECT_EQ(written(e), "<e q=\"say &quot;hi&quot;\" a=\"it's\" l=\"1&lt;2&gt;0&amp;\" w=\"t&#9;n&#10;r&#13;\"/>");
  // Raw, a parse would turn the tab and line ends into spaces; as
  // references they read back.
  Document doc = parse_ok(written(e));
  EXPECT_EQ(doc.root().attributes()[3].value, "t\tn\nr\r");
  EXPECT_EQ(doc.root().attributes()[0].value, "say \"hi\"");
}

TEST(Write, EditedTextIsEscaped) {
  Document doc = parse_ok("<a>&#x3C;</a>");
  const Node text = doc.node(doc.create_text("say \"it's\" > 1 & 2 < 3\t\r\n"));
  EXPECT_EQ(written(text), "say \"it's\" &gt; 1 &amp; 2 &lt; 3\t\r\n");
  EXPECT_FALSE(text.raw().has_value());
  // A parsed run is written from its source, not from its decoded text.
  const Node parsed = doc.root().child(0);
  EXPECT_EQ(parsed.text(), "<");
  EXPECT_EQ(written(parsed), "&#x3C;");
}

TEST(Write, CdataEndIsSplit) {
  Document made;
  EXPECT_EQ(written(make_leaf(made, NodeType::CData, "a]]>b")), "<![CDATA[a]]]]><![CDATA[>b]]>");
  EXPECT_EQ(written(make_leaf(made, NodeType::CData, "]]>]]>")), "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>");
  EXPECT_EQ(written(make_leaf(made, NodeType::CData, "")), "<![CDATA[]]>");
  EXPECT_EQ(written(make_leaf(made, NodeType::CData, "]]")), "<![CDATA[]]]]>");
  // The split text reads back unchanged.
  const NodeRef a = made.create_element("a", NodeId{});
  const NodeRef cdata = made.create_cdata("x]]>y");
  EXPECT_EQ(made.node(cdata).type(), NodeType::CData);
  ASSERT_TRUE(made.insert_child(a, 0, cdata).has_value());
  Document doc = parse_ok(written(made.element(a)));
  std::string text;
  for (Node n : doc.root().children()) text += n.text();
  EXPECT_EQ(text, "x]]>y");
}

TEST(Write, LeafNodes) {
  Document doc = parse_ok("<a><!-- c --><?t c d?><?t?></a>");
  EXPECT_EQ(written(doc.root().child(0)), "<!-- c -->");
  EXPECT_EQ(written(doc.root().child(1)), "<?t c d?>");
  EXPECT_EQ(written(doc.root().child(2)), "<?t?>");
  EXPECT_EQ(written(make_leaf(doc, NodeType::ProcessingInstruction, "t", "")), "<?t ?>");
}

TEST(Write, BomComesFirstEvenWithoutProlog) {
  Document doc = parse_ok("\xEF\xBB\xBF<a/>");
  EXPECT_EQ(doc.prolog(), "");
  EXPECT_EQ(doc.markup(), "\xEF\xBB\xBF<a/>");
  ASSERT_TRUE(doc.rename(doc.root().ref(), "a").has_value());
  EXPECT_EQ(doc.markup(), "\xEF\xBB\xBF<a/>");
  EXPECT_EQ(parse_ok("\xEF\xBB\xBF<!--p--><a/>\n").markup(), "\xEF\xBB\xBF<!--p--><a/>\n");
}

TEST(Write, WriteMarkupAppends) {
  Document doc = parse_ok("<a>x</a>");
  std::string out = "before:";
  doc.write_markup(out);
  EXPECT_EQ(out, "before:<a>x</a>");
  doc.root().write_markup(out);
  EXPECT_EQ(out, "before:<a>x</a><a>x</a>");
}

TEST(Write, MarkupHasExactCapacityNeeds) {
  Document doc = parse_ok("<a x='&amp;'>&lt;<b/></a>");
  ASSERT_TRUE(doc.set_attribute(doc.root().ref(), "x", "&\t\n\r\"").has_value());
  ASSERT_TRUE(doc.insert_child(doc.root().ref(), 2, doc.create_text("<&\">\t")).has_value());
  std::string m = doc.markup();
  EXPECT_EQ(m, "<a x=\"&amp;&#9;&#10;&#13;&quot;\">&lt;<b/>&lt;&amp;\"&gt;\t</a>");
  std::string appended;
  doc.write_markup(appended);
  EXPECT_EQ(m, appended);
}

// The source is the bytes parsed, byte-order mark included, whatever edits
// did since; it is what the document writes until the first edit.
TEST(Write, SourceIsTheBytesParsed) {
  const std::string text = "\xEF\xBB\xBF<?p x?><a k='v'>&amp;<b/></a>\n";
  Document doc = parse_ok(text);
  EXPECT_EQ(doc.source(), text);
  EXPECT_EQ(doc.markup(), doc.source());
  ASSERT_TRUE(doc.set_attribute(doc.root().ref(), "k", "w").has_value());
  EXPECT_EQ(doc.source(), text);
  EXPECT_EQ(Document().source(), "");
}

// Comparing with a text finds what comparing the written markup with it
// would: a difference in a verbatim piece, in an escaped value or text, in
// the byte-order mark, a text that is a prefix of the markup or goes on
// past it, and the markup itself.
TEST(Write, CompareMarkupAgreesWithTheWrittenText) {
  Document doc = parse_ok("\xEF\xBB\xBF<a k='v'>t<b/></a>");
  ASSERT_TRUE(doc.set_attribute(doc.element(doc.root().child(1).ref()).ref(), "x", "&<\"\t").has_value());
  ASSERT_TRUE(doc.insert_child(doc.root().ref(), 2, doc.create_text("<&>")).has_value());
  const std::string m = doc.markup();
  ASSERT_EQ(m, "\xEF\xBB\xBF<a k='v'>t<b x=\"&amp;&lt;&quot;&#9;\"/>&lt;&amp;&gt;</a>");
  const size_t escaped_attribute = m.find("&quot;");
  const size_t escaped_text = m.find("&gt;");
  const std::string texts[] = {
      m,
      m.substr(0, escaped_attribute + 2),
      m + "\n",
      m.substr(0, escaped_attribute) + "&quote;" + m.substr(escaped_attribute + 6),
      m.substr(0, escaped_text) + "&lt;</a>",
      "\xEF\xBB<a/>",
      m.substr(3),
      "",
  };
  for (const std::string& text : texts) {
    size_t common = 0;
    while (common < std::min(m.size(), text.size()) && m[common] == text[common]) ++common;
    const Document::MarkupComparison c = doc.compare_markup(text);
    EXPECT_EQ(c.common, common) << text;
    EXPECT_EQ(c.equal, text == m) << text;
  }
}

TEST(Write, SubtreeOfAnElementAndNode) {
  Document doc = parse_ok("<a><b x='1'><c>t</c><!--m--></b></a>");
  EXPECT_EQ(written(doc.root().child(0).element()), "<b x='1'><c>t</c><!--m--></b>");
  EXPECT_EQ(written(doc.root().child(0)), "<b x='1'><c>t</c><!--m--></b>");
}

TEST(EscapeMarkup, Modes) {
  std::string text, attr;
  escape_markup("&<>\"'\t\n\r\xC3\xA9", false, text);
  escape_markup("&<>\"'\t\n\r\xC3\xA9", true, attr);
  EXPECT_EQ(text, "&amp;&lt;&gt;\"'\t\n\r\xC3\xA9");
  EXPECT_EQ(attr, "&amp;&lt;&gt;&quot;'&#9;&#10;&#13;\xC3\xA9");
  std::string out = "x";
  escape_markup("", true, out);
  escape_markup("plain", false, out);
  EXPECT_EQ(out, "xplain");
}

}  // namespace
}  // namespace korvel
