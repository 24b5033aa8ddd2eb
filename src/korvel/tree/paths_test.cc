/*
 * Checks that paths are resolved and written correctly against one small document, whose elements
 * each carry an "n" attribute naming them. A table of path strings, each with the "n" it expects,
 * drives resolve_path through leading slashes, optional and malformed positions, letter case and
 * names that match nothing. PathWriter is checked for the paths and positions it writes, including
 * for a detached subtree. It is also checked by round trips: every path written for an element,
 * even among many same-named siblings, must resolve back to that element.
 */
#include "korvel/tree/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Every element carries "n" so a case can name the element it expects.
constexpr std::string_view path_doc =
    "<doclang n=\"root\"><text n=\"t1\"/><x:text n=\"xt\"/>hello<text n=\"t2\"><bold n=\"b1\"/>"
    "</text><!--c--><text n=\"t3\"/><head n=\"h\"/></doclang>";

// One input to resolve_path and the "n" attribute of the element it must name. An empty n stands
// for failure, which only works because no element in path_doc has an empty n.
struct PathCase {
  std::string_view path;
  std::string_view n;  // "" when the path names nothing
};

// Worked outcomes: "/doclang/text[2]" gives t2, because x:text is a different name and the text
// "hello" and the comment are not counted. "/doclang[1]" fails because the root takes no position.
// Leading slashes are skipped, but an empty step in the middle or at the end fails. A leading "+",
// leading zeros, a missing "]" and extra "]"s are accepted. Spaces, "-", "++", 0, 4 and values at
// or past 2^64-1 fail. "/doclang/text[1]/bold" fails because bold sits under the second text.
const PathCase path_cases[] = {
    {"/doclang", "root"},
    {"doclang", "root"},
    {"///doclang", "root"},
    {"/doclang/text[2]", "t2"},
    {"/doclang/text", "t1"},
    {"/doclang/text[1]", "t1"},
    {"/doclang/text[3]", "t3"},
    {"/doclang/text[2", "t2"},
    {"/doclang/text[2]]]", "t2"},
    {"/doclang/text[+2]", "t2"},
    {"/doclang/text[002]", "t2"},
    {"/doclang/text[2]/bold[1]", "b1"},
    {"/doclang/text[2]/bold", "b1"},
    {"/doclang/x:text[1]", "xt"},
    {"//doclang/head[1]", "h"},
    {"/doclang[1]", ""},
    {"/doclang/text[0]", ""},
    {"/doclang/text[]", ""},
    {"/doclang/text[+]", ""},
    {"/doclang/text[-1]", ""},
    {"/doclang/text[-]", ""},
    {"/doclang/text[++2]", ""},
    {"/doclang/text[ 2]", ""},
    {"/doclang/text[2 ]", ""},
    {"/doclang/text[2][1]", ""},
    {"/doclang/text[4]", ""},
    {"/doclang/text[18446744073709551615]", ""},
    {"/doclang/text[18446744073709551616]", ""},
    {"/doclang/", ""},
    {"/doclang//text[1]", ""},
    {"/doclang/text[2]/", ""},
    {"/doclang/[1]", ""},
    {"/", ""},
    {"", ""},
    {"/Doclang", ""},
    {"/doclang /text", ""},
    {"/doclang/Text", ""},
    {"/doclang/text /bold", ""},
    {"/doclang/text[1]/bold", ""},
    {"/doclang/bold", ""},
    {"/doclang/hello", ""},
    {"/doclang/text]", ""},
};

// Every case runs on one parsed document. A found id must map back to an element whose n matches,
// so a lookup that lands on the wrong element still fails the case.
TEST(ResolvePath, Cases) {
  auto doc = Document::parse(path_doc);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  for (const PathCase& c : path_cases) {
    SCOPED_TRACE(c.path);
    std::optional<NodeId> id = resolve_path(*doc, c.path);
    if (c.n.empty()) {
      EXPECT_FALSE(id.has_value());
    } else {
      ASSERT_TRUE(id.has_value());
      const Element e = doc->element(*id);
      ASSERT_TRUE(e);
      EXPECT_EQ(e.attribute("n"), c.n);
    }
  }
}

// The root's children are text, x:text, "hello", text, comment, text and head. Positions are
// counted per name: the texts get 1, 2 and 3, while x:text gets 1 on its own. So child(3) is t2,
// whose bold is [1], and child(5) is t3, at position 3. The root has no position, which is
// reported as 0.
TEST(PathWriter, PathsAndPositions) {
  auto doc = Document::parse(path_doc);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  PathWriter paths(*doc);
  const Element root = doc->root();
  EXPECT_EQ(paths.path(root), "/doclang");
  EXPECT_EQ(paths.position(root), 0u);
  std::vector<std::string> got;
  for (Node n : root.children()) {
    if (n.is_element()) got.push_back(paths.path(n.element()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/doclang/text[1]", "/doclang/x:text[1]", "/doclang/text[2]",
                                           "/doclang/text[3]", "/doclang/head[1]"}));
  // append_path adds to what the string already holds instead of replacing it.
  std::string out = "at ";
  paths.append_path(root.child(3).element().child(0).element(), out);
  EXPECT_EQ(out, "at /doclang/text[2]/bold[1]");
  EXPECT_EQ(paths.position(root.child(5).element()), 3u);
}

// A detached element has no position; its path starts at the top of the
// subtree it is in.
TEST(PathWriter, DetachedElements) {
  auto doc = Document::parse(std::string_view("<d><a><b/><b/></a></d>"));
  ASSERT_TRUE(doc.has_value());
  // Once removed, a has no parent, so its position is 0 and paths below it start at /a. Its second
  // b still counts as [2].
  auto a = doc->remove_child(doc->root().ref(), 0);
  ASSERT_TRUE(a.has_value());
  PathWriter paths(*doc);
  EXPECT_EQ(paths.position(doc->element(*a)), 0u);
  EXPECT_EQ(paths.path(doc->element(*a).child(1).element()), "/a/b[2]");
}

// Writes the path of every element in a pre-order walk and resolves it
// back: prefixed names, same-named siblings at every level, and other
// nodes between them.
TEST(PathWriter, EveryWrittenPathResolvesToItsElement) {
  // Names repeat at every level, and a text and a comment sit among the siblings. In pre-order the
  // 16 elements put the second x:a under the second top-level a at index 12, followed by the
  // second top-level b, then x:b and the third b at indexes 14 and 15.
  auto doc = Document::parse(std::string_view(
      "<doclang><a/><b><a/>t<a><c/><c/><a/></a><!--x--><b/></b><a><x:a/><a/><x:a/></a><b/><x:b/><b/></doclang>"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  PathWriter paths(*doc);
  size_t checked = 0;
  std::vector<std::string> written;
  Walk walk(doc->root());
  while (auto event = walk.next()) {
    // Walk gives an enter and a leave event per element. Only the enters are used, so each element
    // is written and resolved once.
    if (!event->enter) continue;
    const std::string path = paths.path(event->element);
    SCOPED_TRACE(path);
    EXPECT_EQ(resolve_path(*doc, path), event->element.id());
    written.push_back(path);
    ++checked;
  }
  EXPECT_EQ(checked, 16u);
  EXPECT_EQ(written[12], "/doclang/a[2]/x:a[2]");
  EXPECT_EQ(written[14], "/doclang/x:b[1]");
  EXPECT_EQ(written[15], "/doclang/b[3]");
}

// Many siblings are counted through a table of names rather than by
// looking back; both give the same positions.
TEST(PathWriter, ManySiblings) {
  std::string markup = "<d>";
  // i runs from 0 to 39 and cycles through a, text plus b, and x:a. So a comes at i = 0, 3, …, 39,
  // which is 14 times, and the last child is the 14th a. x:a never adds to a's count.
  for (int i = 0; i < 40; ++i) markup += i % 3 == 0 ? "<a/>" : i % 3 == 1 ? "t<b/>" : "<x:a/>";
  markup += "</d>";
  auto doc = Document::parse(markup);
  ASSERT_TRUE(doc.has_value());
  PathWriter paths(*doc);
  EXPECT_EQ(paths.path(doc->root().child(doc->root().child_count() - 1).element()), "/d/a[14]");
  for (Node n : doc->root().children()) {
    if (n.is_element()) {
      EXPECT_EQ(resolve_path(*doc, paths.path(n.element())), n.element().id());
    }
  }
  // The children begin a, "t", b, so child(2) is the first b. Its position is still 1 after the
  // writer has counted all 40 siblings.
  EXPECT_EQ(paths.position(doc->root().child(2).element()), 1u);  // the first b
}

}  // namespace
}  // namespace korvel
