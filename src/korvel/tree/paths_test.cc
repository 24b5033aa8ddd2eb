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

struct PathCase {
  std::string_view path;
  std::string_view n;  // "" when the path names nothing
};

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
      const Element* e = doc->element(*id);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->attribute("n"), c.n);
    }
  }
}

TEST(ResolvePath, AppendStep) {
  std::string path = "/doclang";
  append_path_step(path, "text", 2);
  append_path_step(path, "x:bold", 1);
  append_path_step(path, "nl", 18446744073709551615u);
  EXPECT_EQ(path, "/doclang/text[2]/x:bold[1]/nl[18446744073709551615]");
}

// Builds the path of every element with append_path_step and resolves it
// back; a walk with its own stack, as the validation walks do.
TEST(ResolvePath, EveryBuiltPathResolvesToItsElement) {
  auto doc = Document::parse(std::string_view(
      "<doclang><a/><b><a/>t<a><c/><c/><a/></a><!--x--><b/></b><a><x:a/><a/></a><b/></doclang>"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  struct Item {
    const Element* e;
    std::string path;
  };
  std::vector<Item> stack;
  stack.push_back({&doc->root, "/doclang"});
  size_t checked = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    SCOPED_TRACE(item.path);
    EXPECT_EQ(resolve_path(*doc, item.path), item.e->id);
    ++checked;
    std::vector<std::pair<std::string_view, size_t>> seen;
    for (const Node& n : item.e->children) {
      const Element* child = n.element();
      if (!child) continue;
      size_t position = 1;
      for (auto& [name, count] : seen) {
        if (name == child->name.view()) position = ++count;
      }
      if (position == 1) seen.emplace_back(child->name.view(), 1);
      std::string path = item.path;
      append_path_step(path, child->name, position);
      stack.push_back({child, std::move(path)});
    }
  }
  EXPECT_EQ(checked, 13u);
}

}  // namespace
}  // namespace korvel
