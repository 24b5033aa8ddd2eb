#include "korvel/views/list_items.h"

#include <gtest/gtest.h>

#include <string>

#include "korvel/tree/head.h"
#include "korvel/views/blocks.h"
#include "support/parse.h"

namespace korvel {
namespace {

// "content_start-end" per range, checked against the divider it names.
std::string ranges_of(Element list) {
  std::string out;
  uint64_t body = ElementHead::read(list).body_start;
  std::vector<uint64_t> dividers = divider_positions(list, body);
  std::vector<ListItemRange> ranges = list_item_ranges(list, body);
  EXPECT_EQ(dividers.size(), ranges.size());
  for (size_t i = 0; i < ranges.size() && i < dividers.size(); ++i) {
    EXPECT_EQ(ranges[i].divider, list.child(dividers[i]).element().id());
    if (i > 0) out += ' ';
    out += std::to_string(ranges[i].content_start);
    out += '-';
    out += std::to_string(ranges[i].end);
  }
  return out;
}

TEST(ListItemRanges, DividersSplitTheBody) {
  struct Case {
    const char* list;
    const char* ranges;
  } cases[] = {
      // 0 "\n", 1 ldiv, 2 "one", 3 ldiv, 4 "two"
      {"<list>\n<ldiv/>one<ldiv/>two</list>", "2-3 4-5"},
      // Head properties right behind a divider stay out of the content...
      {"<list><ldiv/><label value=\"l\"/><location value=\"1\"/>x</list>", "3-4"},
      // ...but not behind a line feed, which ends the skipping.
      {"<list><ldiv/>\n<label value=\"l\"/>x</list>", "1-4"},
      {"<list><ldiv/><label/><ldiv/></list>", "2-2 3-3"},
      {"<list><ldiv/><!--c--><label/></list>", "1-3"},
      {"<list><ldiv/><caption>c</caption></list>", "1-2"},
      // The last item runs to the end of the list.
      {"<list><ldiv/>a <text>t</text> </list>", "1-4"},
      // Prefixed dividers are content; no divider, no item.
      {"<list><x:ldiv/>a<ldiv/>b<x:ldiv/>c</list>", "3-6"},
      {"<list>a<text>b</text></list>", ""},
      {"<list/>", ""},
      // The head before the body is no item's.
      {"<list><label value=\"l\"/><ldiv/>a</list>", "2-3"},
  };
  for (const Case& c : cases) {
    Document doc = parse_ok(c.list);
    EXPECT_EQ(ranges_of(doc.root()), c.ranges) << c.list;
  }
}

TEST(ListItemRanges, BodyStartIsTheCallersToGive) {
  Document doc = parse_ok("<list><ldiv/>a<ldiv/>b</list>");
  EXPECT_EQ(divider_positions(doc.root(), 1), std::vector<uint64_t>{2});
  EXPECT_EQ(list_item_ranges(doc.root(), 1).size(), 1u);
  EXPECT_TRUE(list_item_ranges(doc.root(), 99).empty());
}

TEST(ListItemMarkers, FirstUnprefixedMarkerCollapsedAndTrimmed) {
  struct Case {
    const char* ldiv;
    std::optional<std::string> marker;
  } cases[] = {
      {"<ldiv><marker>\n  1. </marker></ldiv>", "1."},
      {"<ldiv><marker>A   B</marker></ldiv>", "A B"},
      {"<ldiv><marker>&#xA0;<bold> i </bold>\t</marker></ldiv>", "i"},
      {"<ldiv><marker> \n </marker></ldiv>", std::nullopt},
      {"<ldiv><marker/></ldiv>", std::nullopt},
      {"<ldiv><marker>a</marker><marker>b</marker></ldiv>", "a"},
      {"<ldiv><marker> </marker><marker>b</marker></ldiv>", std::nullopt},
      {"<ldiv><x:marker>x</x:marker></ldiv>", std::nullopt},
      {"<ldiv>text</ldiv>", std::nullopt},
  };
  for (const Case& c : cases) {
    Document doc = parse_ok(std::string("<list>") + c.ldiv + "item</list>");
    std::vector<ListItemRange> ranges = list_item_ranges(doc.root(), 0);
    ASSERT_EQ(ranges.size(), 1u) << c.ldiv;
    ListItem item = ListItem::from_range(doc.root(), ranges[0]);
    EXPECT_EQ(item.marker, c.marker) << c.ldiv;
    EXPECT_EQ(item.divider, ranges[0].divider);
  }
}

TEST(ListItems, FromRangeMatchesTheListBlock) {
  Document doc = parse_ok(
      "<list>lead<ldiv><marker>*</marker></ldiv><label value=\"l\"/> one <bold>b</bold>"
      "<ldiv/>two<text>n</text>\n</list>");
  std::vector<ListItemRange> ranges = list_item_ranges(doc.root(), ElementHead::read(doc.root()).body_start);
  ASSERT_EQ(ranges.size(), 2u);
  ListItem first = ListItem::from_range(doc.root(), ranges[0]);
  ListItem second = ListItem::from_range(doc.root(), ranges[1]);
  EXPECT_EQ(first.spans, (std::vector<Span>{{"one ", {}}, {"b", {.bold = true}}}));
  EXPECT_EQ(first.marker, "*");
  EXPECT_EQ(second.spans, (std::vector<Span>{{"two", {}}}));
  ASSERT_EQ(second.blocks.size(), 1u);
  EXPECT_EQ(second.marker, std::nullopt);

  Block block = Block::from_element(doc.root());
  const auto* list = block.get_if<Block::List>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_TRUE(list->items[0] == first);
  EXPECT_TRUE(list->items[1] == second);
}

TEST(ListItems, DetachedListStillFindsItsMarkers) {
  // A copy keeps the NodeIds but is not in the tree: the divider is found
  // among its own children, not through the document's index.
  Document doc = parse_ok("<list><ldiv><marker>m</marker></ldiv>x</list>");
  Element copy = doc.element(doc.import(doc.root()));
  ASSERT_FALSE(copy.parent());
  std::vector<ListItemRange> ranges = list_item_ranges(copy, 0);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ListItem::from_range(copy, ranges[0]).marker, "m");
  EXPECT_EQ(ListItem::from_range(doc.root(), ranges[0]).marker, "m");
}

TEST(ListItems, ManyItemsFindTheirDividers) {
  // Markers of every item of a long list: a search of the children per
  // item would make this quadratic.
  const size_t n = 100000;
  std::string markup = "<list>";
  for (size_t i = 0; i < n; ++i) markup += "<ldiv><marker>" + std::to_string(i) + "</marker></ldiv>x";
  markup += "</list>";
  Document doc = parse_ok(markup);
  Block block = Block::from_element(doc.root());
  const auto& items = block.get_if<Block::List>()->items;
  ASSERT_EQ(items.size(), n);
  EXPECT_EQ(items[n - 1].marker, std::to_string(n - 1));
  EXPECT_EQ(items[n - 1].spans[0].text, "x");
}

}  // namespace
}  // namespace korvel
