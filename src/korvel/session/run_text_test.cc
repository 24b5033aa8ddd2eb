#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvel/session/edit.h"
#include "korvel/session/internal/edits.h"

namespace korvel {
namespace {

using internal::set_run_text;

// Replaces the run [start, end) of the root's children and returns the
// markup; then reverts and checks that the bytes are back.
std::string replaced(const std::string& markup, size_t start, size_t end, std::string_view value) {
  auto doc = Document::parse(markup);
  EXPECT_TRUE(doc) << markup;
  if (!doc) return {};
  auto record = set_run_text(*doc, doc->root().ref(), start, end, value);
  if (!record) {
    EXPECT_EQ(doc->markup(), markup) << "a refused value changed the document";
    return "error: " + record.error().message();
  }
  std::string after = doc->markup();
  revert(*doc, UndoRecord{std::move(*record)});
  EXPECT_EQ(doc->markup(), markup) << "undo of " << value;
  return after;
}

TEST(SetRunText, Strategies) {
  struct Case {
    std::string markup;
    size_t start, end;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      // Plain text: the run's outer white space stays.
      {"<d>\n  Hello </d>", 0, 1, "Bye", "<d>\n  Bye </d>"},
      {"<d>  </d>", 0, 1, "x", "<d>x</d>"},
      {"<d>a</d>", 1, 1, "x<y", "<d>ax&lt;y</d>"},
      {"<d>a</d>", 0, 0, "", "<d>a</d>"},
      // The run's own text goes; CDATA keeps its form.
      {"<d>Note:<![CDATA[a<b]]></d>", 0, 2, "x", "<d><![CDATA[x]]></d>"},
      {"<d>Note:<![CDATA[a<b]]>  </d>", 0, 3, "x", "<d><![CDATA[x]]>  </d>"},
      {"<d> <![CDATA[a]]></d>", 0, 2, "x]]>y", "<d> <![CDATA[x]]]]><![CDATA[>y]]></d>"},
      // Inline markup.
      {"<d>Say <bold>hi</bold></d>", 0, 2, "Say <italic>bye</italic>", "<d>Say <italic>bye</italic></d>"},
      {"<d>Say <bold>hi</bold></d>", 0, 2, "a < b", "error: "},
      {"<d> Say <bold>hi</bold> </d>", 0, 3, "", "<d>  </d>"},
      {"<d>\n <bold>hi</bold></d>", 0, 2, "<bold>x</bold>", "<d>\n <bold>x</bold></d>"},
      // A fragment text that receives white space loses its raw.
      {"<d> &#65;<bold>b</bold></d>", 0, 2, "&#66;<bold>b</bold>", "<d> B<bold>b</bold></d>"},
      {"<d><bold>b</bold></d>", 0, 1, "&#66;<bold>b</bold>", "<d>&#66;<bold>b</bold></d>"},
      // Keep structure.
      {"<d>See <content>fig 2</content>.</d>", 0, 3, "Look at fig 2 now",
       "<d>Look at <content>fig 2</content> now</d>"},
      {"<d>See <content>fig 2</content>.</d>", 0, 3, "fig 2 or fig 2", "<d>fig 2 or fig 2</d>"},
      {"<d><content>aa</content></d>", 0, 1, "aaa", "<d><content>aa</content>a</d>"},
      {"<d><content>a</content><content>b</content></d>", 0, 2, "b a", "<d>b a</d>"},
      {"<d>a<checkbox/>b</d>", 0, 3, "x", "<d>x</d>"},
      {"<d>a<!--c--><content>c</content></d>", 0, 3, "c", "<d>c</d>"},
      {"<d><content>c</content></d>", 0, 1, "x < y c", "<d>x &lt; y <content>c</content></d>"},
      {"<d>\n  Hello <content>c</content></d>", 0, 2, "\n  Hi c", "<d>\n  \n  Hi <content>c</content></d>"},
      // Only the run changes.
      {"<d><x/>a<content>c</content><y/></d>", 1, 3, "c!", "<d><x/><content>c</content>!<y/></d>"},
  };
  for (const Case& c : cases) {
    std::string got = replaced(c.markup, c.start, c.end, c.value);
    if (c.expected == "error: ") {
      EXPECT_TRUE(got.starts_with("error: ")) << c.markup << " / " << c.value << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.markup << " / " << c.value;
    }
  }
}

TEST(SetRunText, KeptElementsKeepTheirIdsAndInlineElementsGetNewOnes) {
  auto doc = Document::parse("<d>See <content>fig 2</content>.<bold>b</bold></d>");
  ASSERT_TRUE(doc);
  const NodeId content = doc->root().child(1).element().id();
  const NodeId bold = doc->root().child(3).element().id();
  ASSERT_TRUE(set_run_text(*doc, doc->root().ref(), 0, 3, "Look at fig 2"));
  EXPECT_EQ(doc->element(content).name(), "content");

  ASSERT_TRUE(set_run_text(*doc, doc->root().ref(), 2, 3, "<italic>i</italic>"));
  EXPECT_FALSE(doc->element(bold));
  EXPECT_EQ(doc->markup(), "<d>Look at <content>fig 2</content><italic>i</italic></d>");
  EXPECT_GT(doc->root().child(2).element().id().value, bold.value);
}

// The keep-structure search as plainly stated: each element's text found
// in what is left of the value, and not found again after it.
std::string kept_naively(const std::vector<std::string>& texts, const std::string& value) {
  std::string out = "<d>";
  std::string_view rest = value;
  for (const std::string& t : texts) {
    const size_t at = rest.find(t);
    if (at == std::string_view::npos || rest.find(t, at + t.size()) != std::string_view::npos) {
      return "<d>" + value + "</d>";
    }
    out += rest.substr(0, at);
    out += "<content>" + t + "</content>";
    rest.remove_prefix(at + t.size());
  }
  return out + std::string(rest) + "</d>";
}

TEST(SetRunText, KeepStructureAgreesWithThePlainSearch) {
  std::mt19937 rng(11);
  auto word = [&](size_t max, const char* alphabet) {
    std::string w(1 + rng() % max, ' ');
    for (char& c : w) c = alphabet[rng() % std::strlen(alphabet)];
    return w;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> texts(1 + rng() % 4);
    std::string markup = "<d>";
    for (std::string& t : texts) {
      t = word(3, "ab");
      markup += "<content>" + t + "</content>";
    }
    markup += "</d>";
    const std::string value = rng() % 8 == 0 ? "" : word(12, "ab ");
    EXPECT_EQ(replaced(markup, 0, texts.size(), value), kept_naively(texts, value)) << markup << " / " << value;
  }
}

TEST(SetRunText, ManyKeptElements) {
  std::string markup = "<d>";
  std::string value;
  std::string expected = "<d>";
  for (int i = 0; i < 5000; ++i) {
    const std::string t = "<" + std::to_string(i) + ">";
    const std::string escaped = "&lt;" + std::to_string(i) + "&gt;";
    markup += "<content>" + escaped + "</content>";
    value += t + " ";
    expected += "<content>" + escaped + "</content> ";
  }
  markup += "</d>";
  EXPECT_EQ(replaced(markup, 0, 5000, value), expected + "</d>");
}

// A run the tree refuses to change is an error, never a record of no
// change, and leaves the document as it was: a run out of bounds, and new
// nodes that are not detached (after the old run was already taken out).
TEST(ReplaceRun, RefusedChangesAreErrors) {
  const std::string markup = "<d>a<x/>b<y/></d>";
  auto doc = Document::parse(markup);
  ASSERT_TRUE(doc);
  const NodeRef root = doc->root().ref();
  const NodeRef attached = doc->root().child(3).ref();
  const NodeRef created = doc->create_text("c");
  struct Case {
    size_t begin, end;
    std::vector<NodeRef> nodes;
  };
  const Case cases[] = {
      {2, 5, {}},
      {3, 2, {created}},
      {0, 2, {created, attached}},
      {1, 1, {attached}},
  };
  for (const Case& c : cases) {
    auto record = internal::replace_run(*doc, root, c.begin, c.end, c.nodes);
    ASSERT_FALSE(record) << c.begin << ".." << c.end;
    EXPECT_TRUE(record.error().message().starts_with("the edit could not be applied: ")) << record.error().message();
    EXPECT_EQ(doc->markup(), markup);
  }
}

// Reverting records out of order cannot restore the document; it stops
// with a message rather than going on with a tree no record describes.
TEST(ReplaceRunDeathTest, RevertOutOfOrderStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto doc = Document::parse("<d>a<x/>b</d>");
  ASSERT_TRUE(doc);
  const NodeRef root = doc->root().ref();
  auto first = internal::replace_run(*doc, root, 0, 3, {});
  ASSERT_TRUE(first);
  auto second = internal::replace_run(*doc, root, 0, 0, std::vector<NodeRef>{doc->create_text("z")});
  ASSERT_TRUE(second);
  // The first record's run of three children is no longer there.
  UndoRecord stale{UndoRecord::Children{root, 0, 3, {}}};
  EXPECT_DEATH(revert(*doc, std::move(stale)), "internal error: undoing a change of children failed: children 0..3");
}

TEST(SplitOuterWhitespace, LeadAndTrail) {
  EXPECT_EQ(internal::split_outer_whitespace("\n  a b\u3000"), std::pair(std::string_view("\n  "),
                                                                         std::string_view("\u3000")));
  EXPECT_EQ(internal::split_outer_whitespace(" \t "), std::pair(std::string_view(), std::string_view()));
  EXPECT_EQ(internal::split_outer_whitespace(""), std::pair(std::string_view(), std::string_view()));
}

}  // namespace
}  // namespace korvel
