#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvel/tree/node.h"

namespace korvel {
namespace {

using namespace std::string_view_literals;

Document parse_ok(std::string_view text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : Document{};
}

std::string written(const Node& node) {
  std::string out;
  node.write_markup(out);
  return out;
}

std::string written(const Element& e) {
  std::string out;
  e.write_markup(out);
  return out;
}

Element& element_at(Element& e, size_t i) { return std::get<Element>(e.children.at(i)); }

TEST(Write, ProcessingInstructionInsideRootGetsOneSpace) {
  EXPECT_EQ(parse_ok("<a><?pi   content  ?></a>").markup(), "<a><?pi content  ?></a>");
  EXPECT_EQ(parse_ok("<a><?pi\tx?></a>").markup(), "<a><?pi x?></a>");
  EXPECT_EQ(parse_ok("<a><?pi ?></a>").markup(), "<a><?pi?></a>");
  EXPECT_EQ(parse_ok("<a><?pi\n\n?></a>").markup(), "<a><?pi?></a>");
  // Outside the root it stays verbatim in the prolog and epilog.
  EXPECT_EQ(parse_ok("<?pi   x?><a/><?pi ?>").markup(), "<?pi   x?><a/><?pi ?>");
}

// The one space makes a processing instruction with the target "xml" and
// content inside the root read as a misplaced XML declaration: such a
// document is written as the Part says, and what is written no longer
// parses.
TEST(Write, XmlTargetWithContentInsideRoot) {
  Document doc = parse_ok("<a><?xml>x?></a>");
  EXPECT_EQ(doc.markup(), "<a><?xml >x?></a>");
  auto again = Document::parse(doc.markup());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "not well-formed XML: unknown token at 1:4");
}

TEST(Write, DroppedStartTagIsCanonical) {
  Document doc = parse_ok("<a><b x = '1' ></b><c y='2'>t</c ></a>");
  Element& b = element_at(doc.root, 0);
  b.raw_start.reset();
  b.attributes[0].value = Str("2");
  // No children: an empty-element tag, whatever raw_end says.
  b.raw_end = OptStr("</b >");
  Element& c = element_at(doc.root, 1);
  c.raw_start.reset();
  EXPECT_EQ(doc.markup(), "<a><b x=\"2\"/><c y=\"2\">t</c ></a>");
  c.raw_end.reset();
  EXPECT_EQ(doc.markup(), "<a><b x=\"2\"/><c y=\"2\">t</c></a>");
}

TEST(Write, RawStartWithoutChildrenStillGetsAnEndTag) {
  Document doc = parse_ok("<a><b x='1'>t</b></a>");
  element_at(doc.root, 0).children.clear();
  EXPECT_EQ(doc.markup(), "<a><b x='1'></b></a>");
}

TEST(Write, EmptyElementTagWritesNoChildren) {
  Document doc = parse_ok("<a><b/></a>");
  element_at(doc.root, 0).children.emplace_back(Text{Str("lost"), std::nullopt});
  EXPECT_EQ(doc.markup(), "<a><b/></a>");
}

TEST(Write, CanonicalAttributeValues) {
  Element e(Str("e"), NodeId{});
  e.attributes.push_back({Str("q"), Str("say \"hi\"")});
  e.attributes.push_back({Str("a"), Str("it's")});
  e.attributes.push_back({Str("l"), Str("1<2>0&")});
  e.attributes.push_back({Str("w"), Str("t\tn\nr\r")});
  EXPECT_EQ(written(e), "<e q=\"say &quot;hi&quot;\" a=\"it's\" l=\"1&lt;2&gt;0&amp;\" w=\"t\tn\nr\r\"/>");
  // A later parse turns the tab and line ends into spaces.
  Document doc = parse_ok(written(e));
  EXPECT_EQ(doc.root.attributes[3].value, "t n r ");
  EXPECT_EQ(doc.root.attributes[0].value, "say \"hi\"");
}

TEST(Write, EditedTextIsEscaped) {
  Node text = Text{Str("say \"it's\" > 1 & 2 < 3\t\r\n"), std::nullopt};
  EXPECT_EQ(written(text), "say \"it's\" &gt; 1 &amp; 2 &lt; 3\t\r\n");
  Node parsed = Text{Str("<"), OptStr("&lt;")};
  EXPECT_EQ(written(parsed), "&lt;");
  Node raw_wins = Text{Str("decoded"), OptStr("verbatim")};
  EXPECT_EQ(written(raw_wins), "verbatim");
}

TEST(Write, CdataEndIsSplit) {
  EXPECT_EQ(written(Node(CData{Str("a]]>b")})), "<![CDATA[a]]]]><![CDATA[>b]]>");
  EXPECT_EQ(written(Node(CData{Str("]]>]]>")})), "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>");
  EXPECT_EQ(written(Node(CData{Str("")})), "<![CDATA[]]>");
  EXPECT_EQ(written(Node(CData{Str("]]")})), "<![CDATA[]]]]>");
  // The split text reads back unchanged.
  Element a(Str("a"), NodeId{});
  a.children.emplace_back(CData{Str("x]]>y")});
  Document doc = parse_ok(written(a));
  std::string text;
  for (const Node& n : doc.root.children) text += std::get<CData>(n).text.view();
  EXPECT_EQ(text, "x]]>y");
}

TEST(Write, LeafNodes) {
  EXPECT_EQ(written(Node(Comment{Str(" c ")})), "<!-- c -->");
  EXPECT_EQ(written(Node(ProcessingInstruction{Str("t"), OptStr("c d")})), "<?t c d?>");
  EXPECT_EQ(written(Node(ProcessingInstruction{Str("t"), std::nullopt})), "<?t?>");
  EXPECT_EQ(written(Node(ProcessingInstruction{Str("t"), OptStr("")})), "<?t ?>");
}

TEST(Write, BomComesFirstEvenWithoutProlog) {
  Document doc;
  doc.bom = true;
  doc.root = Element(Str("a"), NodeId{});
  EXPECT_EQ(doc.markup(), "\xEF\xBB\xBF<a/>");
  doc.prolog = Str("<!--p-->");
  doc.epilog = Str("\n");
  EXPECT_EQ(doc.markup(), "\xEF\xBB\xBF<!--p--><a/>\n");
}

TEST(Write, WriteMarkupAppends) {
  Document doc = parse_ok("<a>x</a>");
  std::string out = "before:";
  doc.write_markup(out);
  EXPECT_EQ(out, "before:<a>x</a>");
  doc.root.write_markup(out);
  EXPECT_EQ(out, "before:<a>x</a><a>x</a>");
}

TEST(Write, MarkupHasExactCapacityNeeds) {
  Document doc = parse_ok("<a x='&amp;'>&lt;<b/></a>");
  doc.root.raw_start.reset();
  doc.root.children.emplace_back(Text{Str("<&\">"), std::nullopt});
  std::string m = doc.markup();
  EXPECT_EQ(m, "<a x=\"&amp;\">&lt;<b/>&lt;&amp;\"&gt;</a>");
  std::string appended;
  doc.write_markup(appended);
  EXPECT_EQ(m, appended);
}

TEST(Write, SubtreeOfAnElementAndNode) {
  Document doc = parse_ok("<a><b x='1'><c>t</c><!--m--></b></a>");
  EXPECT_EQ(written(std::get<Element>(doc.root.children[0])), "<b x='1'><c>t</c><!--m--></b>");
  EXPECT_EQ(written(doc.root.children[0]), "<b x='1'><c>t</c><!--m--></b>");
}

TEST(EscapeMarkup, Modes) {
  std::string text, attr;
  escape_markup("&<>\"'\t\n\r\xC3\xA9", false, text);
  escape_markup("&<>\"'\t\n\r\xC3\xA9", true, attr);
  EXPECT_EQ(text, "&amp;&lt;&gt;\"'\t\n\r\xC3\xA9");
  EXPECT_EQ(attr, "&amp;&lt;&gt;&quot;'\t\n\r\xC3\xA9");
  std::string out = "x";
  escape_markup("", true, out);
  escape_markup("plain", false, out);
  EXPECT_EQ(out, "xplain");
}

}  // namespace
}  // namespace korvel
