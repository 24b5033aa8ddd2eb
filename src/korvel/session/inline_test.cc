/*
 * Tests the fragment parser by writing the wrapper's children back as markup and comparing that,
 * or the error message, with expected text. It also checks that failed parses keep the parser's
 * message and columns, that NodeIds are taken even for refused fragments, and that is_inline_only
 * agrees with check_inline_nodes node by node.
 */
#include "korvel/session/inline.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

// A fragment that is accepted should read back exactly as typed. A refusal becomes "error: "
// followed by its message.
std::string outcome(std::string_view value) {
  auto parsed = parse_inline_markup(value);
  if (!parsed) return "error: " + parsed.error().message();
  std::string out;
  for (Node n : parsed->root().children()) n.write_markup(out);
  return out;
}

// The shared end of every NotInline message, which follows the refused name.
const std::string not_inline_tail =
    "> is not inline formatting; only bold, italic, underline, strikethrough, superscript, subscript, handwriting "
    "and rtl can be typed here";

TEST(InlineMarkup, FragmentsAndRefusals) {
  struct Case {
    std::string value;
    std::string expected;
  };
  // The "&nbsp;" cases show that an open element outranks an undecodable reference. The entity
  // message comes through only when every element is closed.
  const Case cases[] = {
      {"", ""},
      {"plain &amp; simple", "plain &amp; simple"},
      {"<bold/>", "<bold/>"},
      {"Say <italic>bye</italic> <bold><rtl>x</rtl></bold>", "Say <italic>bye</italic> <bold><rtl>x</rtl></bold>"},
      // End-tag names are not compared by the parser.
      {"<bold>x</italic>", "<bold>x</italic>"},
      {"<bold>x", "error: <bold> is never closed"},
      {"<bold><italic>x</bold>", "error: <italic> is never closed"},
      {"x</bold>", "error: <inline> is never closed"},
      {"<x:bold>y", "error: <bold> is never closed"},
      // A reference that does not decode stops the tree, not the search for
      // what the fragment leaves open.
      {"<bold>&nbsp;", "error: <bold> is never closed"},
      {"<bold>&#0;</bold><italic>", "error: <italic> is never closed"},
      {"<bold>&nbsp;x</italic>", "error: <bold> is never closed"},
      {"<bold>&nbsp;</bold>", "error: undeclared entity &nbsp;"},
      {"<bold class='x'>y</bold>", "error: <bold> cannot carry attributes"},
      {"<b>y</b>", "error: <b" + not_inline_tail},
      {"<Bold>y</Bold>", "error: <Bold" + not_inline_tail},
      {"<text>y</text>", "error: <text" + not_inline_tail},
      {"<x:bold>y</x:bold>", "error: <x:bold" + not_inline_tail},
      {"<bold><text>y</text></bold>", "error: <text" + not_inline_tail},
      {"a<!--c-->", "error: <!--" + not_inline_tail},
      {"<![CDATA[x]]>", "error: <![CDATA[" + not_inline_tail},
      {"<?pi data?>", "error: <?pi" + not_inline_tail},
      // The first refused node in document order decides.
      {"<bold><text/><!--c--></bold>", "error: <text" + not_inline_tail},
      {"<italic a='1'><text/></italic>", "error: <italic> cannot carry attributes"},
  };
  // The value is printed with a failure, so the failing case can be found.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.value), c.expected) << c.value;
}

TEST(InlineMarkup, ParseErrorsReadAsTheParserWritesThem) {
  // Only the wrapper is open after the tokenizer's error, and the wrapper
  // alone names nothing.
  auto lone = parse_inline_markup("a < b");
  ASSERT_FALSE(lone);
  EXPECT_TRUE(std::holds_alternative<InlineError::Xml>(lone.error().error));
  // The same wrapped text is parsed directly, so the message can be compared word for word.
  auto direct = Document::parse("<inline>a < b</inline>");
  ASSERT_FALSE(direct);
  EXPECT_EQ(lone.error().message(), direct.error().message());

  // An end tag of the wrapper's own name is reported with the parser's message, not as a name left
  // unclosed.
  auto closed_wrapper = parse_inline_markup("x</inline>");
  ASSERT_FALSE(closed_wrapper);
  EXPECT_TRUE(std::holds_alternative<InlineError::Xml>(closed_wrapper.error().error));

  auto entity = parse_inline_markup("&nbsp;");
  ASSERT_FALSE(entity);
  EXPECT_EQ(entity.error().message(), "undeclared entity &nbsp;");
}

TEST(InlineMarkup, ColumnsCountTheWrapper) {
  // The "<" at column 3 of the value stands at column 11 of the wrapped text.
  auto refused = parse_inline_markup("a < b");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("1:11"), std::string::npos) << refused.error().message();
}

TEST(InlineMarkup, TheParseTakesNodeIdsAlsoWhenRefused) {
  // NodeId::next hands out a fresh id on each call, so later ids are measured as offsets from this
  // one.
  NodeId before = NodeId::next();
  auto accepted = parse_inline_markup("<bold>a</bold><italic/>");
  ASSERT_TRUE(accepted);
  // The wrapper, then the fragment's elements in document order.
  EXPECT_EQ(accepted->root().id().value, before.value + 1);
  EXPECT_EQ(accepted->root().child(0).element().id().value, before.value + 2);
  EXPECT_EQ(accepted->root().child(1).element().id().value, before.value + 3);

  before = NodeId::next();
  ASSERT_FALSE(parse_inline_markup("<bold><text>y</text></bold>"));
  // The refused fragment has three start tags (wrapper, bold, text), so the next fresh id is four
  // past before.
  EXPECT_EQ(NodeId::next().value, before.value + 4);
}

TEST(InlineMarkup, InlineOnlyAgreesWithTheCheck) {
  auto doc = Document::parse(
      "<d>t<bold/><bold><italic>x</italic></bold><bold a='1'/><x:bold/><text/><bold><!--c--></bold><![CDATA[c]]>"
      "</d>");
  ASSERT_TRUE(doc);
  // One verdict per child of d, in order: text, empty bold, bold around italic, bold with an
  // attribute, prefixed bold, text element, bold holding a comment, CDATA.
  const bool expected[] = {true, true, true, false, false, false, false, false};
  Children children = doc->root().children();
  ASSERT_EQ(children.size(), std::size(expected));
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(is_inline_only(children[i]), expected[i]) << i;
    // slice(i, i + 1) makes a run of that one node, so both functions judge the same subtree.
    EXPECT_EQ(!check_inline_nodes(children.slice(i, i + 1)), expected[i]) << i;
  }
}

}  // namespace
}  // namespace korvel
