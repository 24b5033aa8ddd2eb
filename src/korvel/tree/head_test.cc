/*
 * Checks ElementHead::read against a table of markups: each row parses a document, reads the
 * root's head and compares body_start, child_count, label, layer, the four location values and
 * which caption was kept. The rows probe where the head ends (non-white text, CDATA, content,
 * prefixed or unknown elements, a fifth location) and what each member keeps when its property
 * repeats, lacks a value or does not read.
 */
#include "korvel/tree/head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

using Location = std::vector<std::pair<uint32_t, std::optional<uint32_t>>>;

// The defaults describe a head without properties: no label, layer "body", no location and no
// caption.
struct HeadCase {
  std::string_view name;
  std::string_view markup;  // the root's head is read
  size_t body_start;
  size_t child_count;
  std::optional<std::string_view> label = std::nullopt;
  std::string_view layer = "body";
  std::optional<Location> location = std::nullopt;
  std::string_view caption = "";  // the "n" attribute of the caption, "" for none
};

// In the second row the twelve children are the leading white-space text, nine property elements,
// a comment, a processing instruction and the trailing tab, so body_start equals child_count. In
// the row of unreadable locations, -1, the empty value, " 1", the missing value and 4294967296
// give nothing, and 1, 2 and 3 are only three values: the text at index 8 ends the head with no
// location. In the row after it, 0, 4294967295, 2 and 3 are read and "1 " is skipped, so the
// unreadable "x" at index 5 ends the head.
const HeadCase head_cases[] = {
    {.name = "no children", .markup = "<e/>", .body_start = 0, .child_count = 0},
    {.name = "only head members, white space, comments and PIs",
     .markup = "<e>\n <label value=\"a\"/><!--c--><?pi x?><thread/><xref/><href/><description/>"
               "<summary/><custom/><layer value=\"L\"/>\t</e>",
     .body_start = 12, .child_count = 12, .label = "a", .layer = "L"},
    {.name = "a fifth readable location ends the head",
     .markup = "<e><location value=\"1\"/><location value=\"2\" resolution=\"10\"/>"
               "<location value=\"+3\"/><location value=\"04\" resolution=\"x\"/>"
               "<location value=\"5\"/></e>",
     .body_start = 4, .child_count = 5,
     .location = Location{{1, {}}, {2, 10}, {3, {}}, {4, {}}}},
    {.name = "unreadable locations are passed over",
     .markup = "<e><location value=\"-1\"/><location value=\"\"/><location value=\" 1\"/><location/>"
               "<location value=\"4294967296\"/><location value=\"1\"/><location value=\"2\"/>"
               "<location value=\"3\" resolution=\"+7\"/><text>t</text></e>",
     .body_start = 8, .child_count = 9},
    {.name = "after four values even an unreadable location ends the head",
     .markup = "<e><location value=\"0\" resolution=\"-1\"/><location value=\"1 \"/>"
               "<location value=\"4294967295\" resolution=\"4294967295\"/><location value=\"2\"/>"
               "<location value=\"3\" resolution=\"\"/><location value=\"x\"/></e>",
     .body_start = 5, .child_count = 6,
     .location = Location{{0, {}}, {4294967295, 4294967295}, {2, {}}, {3, {}}}},
    {.name = "label without value, then empty layer",
     .markup = "<e><label/><layer value=\"\"/></e>",
     .body_start = 2, .child_count = 2, .label = "undefined", .layer = ""},
    {.name = "the last label and layer win",
     .markup = "<e><label value=\"a\"/><label value=\"b\"/><layer value=\"x\"/><layer/></e>",
     .body_start = 4, .child_count = 4, .label = "b", .layer = "body"},
    {.name = "the last caption wins",
     .markup = "<e><caption n=\"1\"/><label value=\"a\"/><caption n=\"2\"><text/></caption>"
               "<text/></e>",
     .body_start = 3, .child_count = 4, .label = "a", .caption = "2"},
    {.name = "prefixed property ends the head",
     .markup = "<e><x:label value=\"a\"/><label value=\"b\"/></e>",
     .body_start = 0, .child_count = 2},
    {.name = "CDATA of spaces ends the head",
     .markup = "<e><label value=\"a\"/><![CDATA[  ]]><label value=\"b\"/></e>",
     .body_start = 1, .child_count = 3, .label = "a"},
    {.name = "no-break spaces do not end the head",
     .markup = "<e>\xC2\xA0&#160;\xE3\x80\x80<label value=\"a\"/>x</e>",
     .body_start = 2, .child_count = 3, .label = "a"},
    {.name = "text of letters ends the head at once",
     .markup = "<e>hello<label value=\"a\"/></e>", .body_start = 0, .child_count = 2},
    {.name = "a content element ends the head",
     .markup = "<e><label value=\"a\"/> <text>t</text><label value=\"b\"/></e>",
     .body_start = 2, .child_count = 4, .label = "a"},
    {.name = "kinds just outside the property range end the head",
     .markup = "<e><hint/></e>", .body_start = 0, .child_count = 1},
    {.name = "src ends the head", .markup = "<e><layer value=\"a\"/><src/></e>",
     .body_start = 1, .child_count = 2, .layer = "a"},
    {.name = "unknown element ends the head", .markup = "<e><Label value=\"a\"/></e>",
     .body_start = 0, .child_count = 1},
};

// A row whose markup does not parse fails with the parser's message; locations are compared one
// value at a time, so a mismatch names its index.
TEST(ElementHead, Read) {
  for (const HeadCase& c : head_cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.markup);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    const Element e = doc->root();
    ElementHead head = ElementHead::read(e);
    EXPECT_EQ(head.body_start, c.body_start);
    EXPECT_EQ(head.child_count, c.child_count);
    EXPECT_EQ(head.label, c.label);
    EXPECT_EQ(head.layer, c.layer);
    if (c.location) {
      ASSERT_TRUE(head.location.has_value());
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*head.location)[i].value, (*c.location)[i].first) << i;
        EXPECT_EQ((*head.location)[i].resolution, (*c.location)[i].second) << i;
      }
    } else {
      EXPECT_FALSE(head.location.has_value());
    }
    // An empty caption name means none is expected; otherwise the kept caption must be the one
    // whose n matches.
    if (c.caption.empty()) {
      EXPECT_FALSE(head.caption);
    } else {
      ASSERT_TRUE(head.caption);
      EXPECT_EQ(head.caption.attribute("n"), c.caption);
      // The kept caption must be a direct child of the root, not an element inside another child.
      EXPECT_EQ(head.caption.parent(), e);
    }
  }
}

}  // namespace
}  // namespace korvel
