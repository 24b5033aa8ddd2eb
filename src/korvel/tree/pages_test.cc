/*
 * Table-driven tests that parse small markup and check page_ranges' half-open child ranges and
 * numbering, and default_resolution's width and height; they cover which heads, breaks and
 * resolution elements count and how unreadable dimensions fall back to 512.
 */
#include "korvel/tree/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

struct PagesCase {
  std::string_view name;
  std::string_view markup;
  std::vector<std::pair<size_t, size_t>> pages;  // start, end; numbered from 1
};

// In the fourth case the children are head, text, break, comment, text and break at 0 to 5: the
// head is skipped, the breaks at 2 and 5 close pages [1,2) and [3,5), and the trailing break
// leaves the empty page [6,6).
const PagesCase pages_cases[] = {
    {"root without children", "<d/>", {{0, 0}}},
    {"only a head", "<d><head/></d>", {{1, 1}}},
    {"text before the head is skipped with it", "<d> <head/><text/></d>", {{2, 3}}},
    {"pages hold every node kind between breaks",
     "<d><head/><text/><page_break/><!--c-->x<page_break/></d>", {{1, 2}, {3, 5}, {6, 6}}},
    {"adjacent breaks give an empty page", "<d><text/><page_break/><page_break/><text/></d>",
     {{0, 1}, {2, 2}, {3, 4}}},
    {"break right after the head", "<d><head/><page_break/><text/></d>", {{1, 1}, {2, 3}}},
    {"head not first is on page one", "<d><text/><head/></d>", {{0, 2}}},
    {"prefixed head is not skipped", "<d><x:head/><text/></d>", {{0, 2}}},
    {"prefixed break does not break", "<d><x:page_break/><text/></d>", {{0, 2}}},
    {"nested break does not break", "<d><group><page_break/></group><text/></d>", {{0, 2}}},
    {"break in another letter case does not break", "<d><Page_break/></d>", {{0, 1}}},
};

TEST(PageRanges, Split) {
  for (const PagesCase& c : pages_cases) {
    // Names the failing case, since all cases share one test.
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.markup);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    std::vector<PageRange> got = page_ranges(*doc);
    // A size mismatch stops the case, since the loop below indexes both vectors.
    ASSERT_EQ(got.size(), c.pages.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.pages[i].first) << i;
      EXPECT_EQ(got[i].end, c.pages[i].second) << i;
      EXPECT_EQ(got[i].number, i + 1);
    }
  }
}

struct ResolutionCase {
  std::string_view markup;
  uint32_t width;
  uint32_t height;
};

// Each dimension is read on its own: a value with a minus sign, a leading space, an exponent, no
// digits or more than 32 bits falls back to 512, while "+0768" reads as 768. Only the first
// default_resolution directly inside a head that is the root's first element child counts, and for
// a repeated attribute the first value wins.
const ResolutionCase resolution_cases[] = {
    {"<d/>", 512, 512},
    {"<d><head/></d>", 512, 512},
    {"<d><head><default_resolution width=\"1024\"/></head></d>", 1024, 512},
    {"<d> <head> <default_resolution width=\"0\" height=\"+0768\"/></head></d>", 0, 768},
    {"<d><head><default_resolution width=\"-1\" height=\" 1\"/></head></d>", 512, 512},
    {"<d><head><default_resolution width=\"4294967296\" height=\"4294967295\"/></head></d>", 512,
     4294967295},
    {"<d><head><default_resolution width=\"\" height=\"1e3\"/></head></d>", 512, 512},
    {"<d><head><default_resolution width=\"5\" width=\"6\"/></head></d>", 5, 512},
    {"<d><head><default_resolution width=\"1\"/><default_resolution width=\"2\" height=\"3\"/>"
     "</head></d>", 1, 512},
    {"<d><head><x:default_resolution width=\"7\"/><default_resolution height=\"9\"/></head></d>",
     512, 9},
    {"<d><head><group><default_resolution width=\"1\"/></group></head></d>", 512, 512},
    {"<d><head/><head><default_resolution width=\"1\"/></head></d>", 512, 512},
    {"<d><text/><head><default_resolution width=\"1\"/></head></d>", 512, 512},
    {"<d><x:head><default_resolution width=\"1\"/></x:head></d>", 512, 512},
    {"<d><default_resolution width=\"1\"/></d>", 512, 512},
};

TEST(DefaultResolution, Read) {
  for (const ResolutionCase& c : resolution_cases) {
    SCOPED_TRACE(c.markup);
    auto doc = Document::parse(c.markup);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    DefaultResolution r = default_resolution(*doc);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
  }
}

}  // namespace
}  // namespace korvel
