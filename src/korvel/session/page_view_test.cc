/*
 * Tests for the page outline and the session's page views. The first two tests call
 * outline_element directly on each element child of the root, comparing excerpts with the fixed
 * cases and with a reference that reads the whole body text at once. The rest go through a
 * Session. They check that only existing pages have a view, how boxes scale by resolution, which
 * elements get rows, which image a page shows, that views follow edits and undo, and that deep
 * nesting does not use the call stack.
 */
#include "korvel/session/page_view.h"

#include <gtest/gtest.h>

#include <string>

#include "korvel/session/session.h"
#include "korvel/text/text.h"
#include "korvel/tree/head.h"

namespace korvel {
namespace {

// Builds a session from markup alone, with optional page images, as a loaded document would supply
// them.
Session open_markup(std::string markup, std::vector<PageImage> images = {}) {
  LoadedDocument loaded;
  loaded.markup = std::move(markup);
  loaded.page_images = std::move(images);
  auto session = Session::from_loaded(std::move(loaded));
  EXPECT_TRUE(session.has_value());
  return std::move(*session);
}

// The excerpt as the rule reads on the whole text of the body, gathered in
// one piece: the reference the outline's bounded gathering must match.
std::string reference_excerpt(Element e) {
  // Only children from the head's body_start on count, so a location or caption before the body
  // adds nothing: the case ending in "after" yields just "after".
  ElementHead head = ElementHead::read(e);
  std::string text = nodes_text(e.children().slice(head.body_start, e.child_count()));
  std::string out;
  for (std::string_view word : collect_words(text)) {
    // The joining space is not counted in this check. With thirty words of "a", out is 59 bytes;
    // the thirty-first gives 59 + 1 = 60, not over 60, so it is added and out reaches 61 bytes.
    // The next word then gives 62 and the ellipsis.
    if (out.size() + word.size() > 60) {
      out += "\u2026";
      break;
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Starts every element child of the root at depth 0 on a 512 by 512 page, and keeps only the rows.
std::vector<OutlineRow> outline(const Document& doc) {
  std::vector<LocatedBox> boxes;
  std::vector<OutlineRow> rows;
  for (Node n : doc.root().children()) {
    if (Element e = n.element()) outline_element(e, 0, 512, 512, boxes, rows);
  }
  return rows;
}

TEST(Outline, ExcerptKeepsSixtyBytes) {
  std::string letters31;
  // Thirty-one one-letter words make 61 bytes, the longest excerpt the rule allows before an
  // ellipsis.
  for (int i = 0; i < 31; ++i) letters31 += i == 0 ? "a" : " a";
  std::string two_byte30;
  for (int i = 0; i < 30; ++i) two_byte30 += "\u00e9";
  struct Case {
    std::string body;
    std::string excerpt;
  } cases[] = {
      {letters31 + " a", letters31 + "\u2026"},  // 61 bytes, then the ellipsis
      {std::string(61, 'w'), "\u2026"},
      {std::string(60, 'w'), std::string(60, 'w')},
      {two_byte30, two_byte30},
      {"", ""},
      {"<!-- c --><?pi x?>", ""},
      {"  spaced\t\tout\n", "spaced out"},
      {"a<bold>b</bold> c<![CDATA[d e]]>", "ab cd e"},
      {"<location value=\"1\"/><caption>cap</caption> after", "after"},
  };
  for (const Case& c : cases) {
    // Each body is wrapped in a single text element, so exactly one row is expected whatever the
    // body holds.
    auto doc = Document::parse("<doclang><text>" + c.body + "</text></doclang>");
    ASSERT_TRUE(doc.has_value()) << c.body;
    auto rows = outline(*doc);
    ASSERT_EQ(rows.size(), 1u) << c.body;
    EXPECT_EQ(rows[0].text, c.excerpt) << c.body;
  }
}

TEST(Outline, GatheredExcerptsMatchTheWholeText) {
  // Words joined across element boundaries, white space only in nested
  // parts, heads at several levels, and long words arriving in pieces.
  const std::string bodies[] = {
      "<text>al<bold>pha</bold><italic> beta </italic>gam<text>ma delta</text>eps</text>",
      "<list><text> </text><text>one</text> <text>two<text>three</text></text>four</list>",
      "<group><caption>head text</caption><text><label value=\"l\"/>x y</text>z</group>",
      "<text><bold><bold><bold>deep</bold></bold></bold><text>   </text>tail</text>",
      "<text>0123456789<text>0123456789<text>0123456789<text>0123456789<text>0123456789"
      "<text>0123456789<text>01</text></text></text></text></text></text></text>",
      "<text>aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa<text>bbbb cccc</text></text>",
      "<group><text>\u00e9\u00e9\u00e9</text><x:y>pre fixed</x:y><tabular>t a b</tabular>"
      "<text>" + std::string(58, 'q') + "</text>r</group>",
  };
  for (const std::string& body : bodies) {
    auto doc = Document::parse("<doclang>" + body + "</doclang>");
    ASSERT_TRUE(doc.has_value()) << body;
    auto rows = outline(*doc);
    // Rows come in pre-order; so do the listed elements of the walk.
    size_t r = 0;
    // The walk reports the root at depth 0, so a listed element's row depth is its walk depth
    // minus one.
    Walk walk(doc->root());
    while (auto event = walk.next()) {
      if (!event->enter || event->depth == 0) continue;
      Element e = event->element;
      // Listed here: content elements with only content elements above them,
      // each in its parent's body.
      bool listed = true;
      // Every ancestor up to the root must be a content element standing at or after its parent's
      // body_start. The root's own children always count as in its body.
      for (Element at = e; at != doc->root(); at = at.parent()) {
        ElementKind k = at.kind();
        Element parent = at.parent();
        bool in_body = parent == doc->root() || *at.index_in_parent() >= ElementHead::read(parent).body_start;
        if (k.is_none() || k.category() != ElementCategory::ContentElement || !in_body) listed = false;
      }
      if (!listed) continue;
      ASSERT_LT(r, rows.size()) << body;
      EXPECT_EQ(rows[r].text, reference_excerpt(e)) << body << " row " << r;
      EXPECT_EQ(rows[r].depth, event->depth - 1) << body << " row " << r;
      ++r;
    }
    // Every row must have matched a listed element, so the outline holds no rows beyond them.
    EXPECT_EQ(r, rows.size()) << body;
  }
}

TEST(PageView, OnlyExistingPagesHaveAView) {
  Session s = open_markup("<doclang><text>a</text><page_break/><text>b</text></doclang>");
  EXPECT_EQ(s.page_count(), 2u);
  // Page numbers start at 1, so page 0 and any page past page_count give no view and no blocks.
  EXPECT_FALSE(s.page_view(0).has_value());
  EXPECT_FALSE(s.page_view(3).has_value());
  EXPECT_FALSE(s.page_blocks(0).has_value());
  EXPECT_FALSE(s.page_blocks(3).has_value());
  auto view = s.page_view(2);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->number, 2u);
  EXPECT_EQ(view->page_count, 2u);
  ASSERT_EQ(view->rows.size(), 1u);
  EXPECT_EQ(view->rows[0].text, "b");
  auto blocks = s.page_blocks(2);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->size(), 1u);
}

TEST(PageView, BoxesScaleByTheirOwnOrTheDefaultResolution) {
  // The head's default resolution is width 0 and height 1024. The first text's fourth location has
  // resolution 0 and the second text's first has an unreadable one. The third text has a single
  // location and so gets no box.
  Session s = open_markup(
      "<doclang><head><default_resolution width=\"0\" height=\"1024\"/></head>"
      "<text><location value=\"600\"/><location value=\"600\"/>"
      "<location value=\"32\" resolution=\"512\"/><location value=\"5\" resolution=\"0\"/>t</text>"
      "<text><location value=\"1\" resolution=\"x\"/><location value=\"1\"/>"
      "<location value=\"1\"/><location value=\"1\"/>u</text>"
      "<text><location value=\"1\"/>no box</text></doclang>");
  auto view = s.page_view(1);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->boxes.size(), 2u);
  // Width 0 divides by 1; a resolution that does not read falls back.
  EXPECT_EQ(view->boxes[0], (LocatedBox{600.0, 600.0 / 1024, 0.0625, 5.0, kind::text}));
  // Resolution "x" falls back to the default width 0, which divides by 1, so x0 stays 1.0; y
  // values divide by 1024.
  EXPECT_EQ(view->boxes[1], (LocatedBox{1.0, 1.0 / 1024, 1.0, 1.0 / 1024, kind::text}));
  ASSERT_EQ(view->rows.size(), 3u);
  EXPECT_TRUE(view->rows[1].located);
  EXPECT_FALSE(view->rows[2].located);
  EXPECT_EQ(view->rows[2].text, "no box");

  // With no head the default is 512 on both axes, so 600 becomes 600 / 512 = 1.171875.
  Session plain = open_markup("<doclang><text><location value=\"600\"/><location value=\"0\"/>"
                              "<location value=\"0\"/><location value=\"0\"/></text></doclang>");
  EXPECT_EQ(plain.page_view(1)->boxes.at(0).x0, 1.171875);
}

TEST(PageView, RowsForContentElementsOnly) {
  // The heading's level, not its class, becomes class_or_level, while the list's class, not its
  // level, does. Bold, prefixed and unknown elements at the top give no rows, nor do their
  // contents.
  Session s = open_markup(
      "<doclang><head/>"
      "<heading level=\"2\" class=\"c\"><label/><layer value=\"Body\"/>H</heading>"
      "<list class=\"bullets\" level=\"9\"><text>i1</text><ldiv/> <x:text>p</x:text> "
      "<tabular><text>inside</text></tabular> <text>i2<picture class=\"fig\"/></text></list>"
      "<bold><text>never</text></bold><x:text><text>never</text></x:text><unknown><text>never</text></unknown>"
      "<field_heading level=\"x\"><label value=\"L\"/></field_heading></doclang>");
  auto view = s.page_view(1);
  ASSERT_TRUE(view.has_value());
  struct Expected {
    ElementKind kind;
    uint64_t depth;
    std::optional<std::string> class_or_level;
    std::optional<std::string> label;
    std::string layer;
    std::string text;
  } expected[] = {
      {kind::heading, 0, "2", "undefined", "Body", "H"},
      {kind::list, 0, "bullets", std::nullopt, "body", "i1 p inside i2"},
      {kind::text, 1, std::nullopt, std::nullopt, "body", "i1"},
      {kind::text, 1, std::nullopt, std::nullopt, "body", "i2"},
      {kind::picture, 2, "fig", std::nullopt, "body", ""},
      {kind::field_heading, 0, "x", "L", "body", ""},
  };
  ASSERT_EQ(view->rows.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const OutlineRow& row = view->rows[i];
    const Expected& e = expected[i];
    EXPECT_EQ(row.kind, e.kind) << i;
    EXPECT_EQ(row.depth, e.depth) << i;
    EXPECT_EQ(row.class_or_level, e.class_or_level) << i;
    EXPECT_EQ(row.label, e.label) << i;
    EXPECT_EQ(row.layer, e.layer) << i;
    EXPECT_EQ(row.text, e.text) << i;
  }
  // No page images were loaded, so the view has none.
  EXPECT_FALSE(view->image.has_value());
}

TEST(PageView, ImageIsTheFirstForThePage) {
  // Page 2 has two images; the view shows the one listed first.
  Session s = open_markup("<doclang><text/><page_break/><text/></doclang>",
                          {{"pages/1.jpg", 1}, {"pages/2.webp", 2}, {"pages/2.png", 2}});
  EXPECT_EQ(s.page_view(1)->image, "pages/1.jpg");
  EXPECT_EQ(s.page_view(2)->image, "pages/2.webp");
}

TEST(PageView, FollowsEditsAndUndo) {
  Session s = open_markup("<doclang><text>old words</text></doclang>");
  NodeId text = s.document().root().child(0).element().id();
  // The view is rebuilt from the current document, so it shows the edited text, and the old text
  // again after undo.
  ASSERT_TRUE(s.apply(EditOp{EditOp::Text{text, "new words"}}).has_value());
  EXPECT_EQ(s.page_view(1)->rows.at(0).text, "new words");
  ASSERT_TRUE(s.undo().has_value());
  EXPECT_EQ(s.page_view(1)->rows.at(0).text, "old words");
}

TEST(PageView, DeepNestingUsesNoCallStack) {
  // A content chain far deeper than any call stack, then an inline chain
  // that the excerpt of its one row must read to the bottom.
  constexpr size_t depth = 300000;
  // The first page holds 300000 text elements nested in a chain, giving one row per level. The
  // second holds one text over 300000 nested bold elements, whose excerpt must reach "bottom".
  std::string markup = "<doclang>";
  for (size_t i = 0; i < depth; ++i) markup += "<text>";
  markup += "w";
  for (size_t i = 0; i < depth; ++i) markup += "</text>";
  markup += "<page_break/><text>";
  for (size_t i = 0; i < depth; ++i) markup += "<bold> ";
  markup += "bottom";
  for (size_t i = 0; i < depth; ++i) markup += "</bold>";
  markup += "</text></doclang>";
  Session s = open_markup(std::move(markup));

  auto first = s.page_view(1);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->rows.size(), depth);
  EXPECT_EQ(first->rows.front().text, "w");
  // The innermost text is 299999 levels below the root's children.
  EXPECT_EQ(first->rows.back().depth, depth - 1);

  auto second = s.page_view(2);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->rows[0].text, "bottom");
}

}  // namespace
}  // namespace korvel
