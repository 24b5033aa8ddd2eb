#include <gtest/gtest.h>

#include <string>

#include "korvel/session/internal/counters.h"
#include "korvel/session/session.h"
#include "korvel/tree/paths.h"

namespace korvel {
namespace {

Session open_markup(std::string markup) {
  LoadedDocument loaded;
  loaded.markup = std::move(markup);
  auto session = Session::from_loaded(std::move(loaded));
  EXPECT_TRUE(session);
  return std::move(*session);
}

NodeId at(const Session& s, std::string_view path) { return resolve_path(s.document(), path).value_or(NodeId{}); }

TEST(SessionUndo, StackAndFindingsCache) {
  const std::string opened = "<doclang>\n <text>a</text>\n <list><ldiv/>x</list>\n</doclang>";
  Session s = open_markup(opened);
  EXPECT_FALSE(s.undo());

  // Undo with nothing to undo keeps the cache.
  const uint64_t before = internal::session_validations();
  s.findings();
  EXPECT_FALSE(s.undo());
  s.findings();
  EXPECT_EQ(internal::session_validations(), before + 1);

  const NodeId text = at(s, "/doclang/text[1]");
  auto first = s.apply(EditOp{EditOp::Text{text, "b"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target, text);
  auto inserted = s.apply(EditOp{EditOp::Insert{at(s, "/doclang"), 2, kind::heading}});
  ASSERT_TRUE(inserted);
  s.findings();
  EXPECT_EQ(internal::session_validations(), before + 2);

  // A refused edit pushes nothing and keeps the cache.
  auto refused = s.apply(EditOp{EditOp::Remove{at(s, "/doclang")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the root element cannot be moved or removed");
  s.findings();
  EXPECT_EQ(internal::session_validations(), before + 2);

  auto item = s.apply(EditOp{EditOp::Item{at(s, "/doclang/list[1]"), 0, "y"}});
  ASSERT_TRUE(item);

  // Undone last first, each handing back its edit and target.
  auto u1 = s.undo();
  ASSERT_TRUE(u1);
  EXPECT_TRUE(std::holds_alternative<EditOp::Item>(u1->edit.value));
  auto u2 = s.undo();
  ASSERT_TRUE(u2);
  EXPECT_TRUE(std::holds_alternative<EditOp::Insert>(u2->edit.value));
  EXPECT_EQ(u2->target, inserted->target);
  s.findings();
  EXPECT_EQ(internal::session_validations(), before + 3);
  auto u3 = s.undo();
  ASSERT_TRUE(u3);
  EXPECT_EQ(std::get<EditOp::Text>(u3->edit.value).value, "b");
  EXPECT_FALSE(s.undo());
  EXPECT_EQ(s.markup(), opened);
}

// Edits, their checks and their undo keep to bounded stack at any depth.
TEST(SessionUndo, MillionDeepNesting) {
  constexpr size_t depth = 1000000;
  std::string markup = "<doclang><text>";
  for (size_t i = 0; i < depth; ++i) markup += "<bold>";
  markup += "x";
  for (size_t i = 0; i < depth; ++i) markup += "</bold>";
  markup += "</text><group/></doclang>";
  Session s = open_markup(markup);

  std::string value;
  for (size_t i = 0; i < depth; ++i) value += "<italic>";
  value += "y";
  for (size_t i = 0; i < depth; ++i) value += "</italic>";
  const NodeId text = at(s, "/doclang/text[1]");
  ASSERT_TRUE(s.apply(EditOp{EditOp::Text{text, value}}));
  EXPECT_EQ(s.document().element(text).text(), "y");

  // Moving the text into itself walks its whole subtree.
  Element deepest = s.document().element(text);
  while (deepest.child_count() > 0 && deepest.child(0).is_element()) deepest = deepest.child(0).element();
  auto into_itself = s.apply(EditOp{EditOp::Move{text, deepest.id(), 0}});
  ASSERT_FALSE(into_itself);
  EXPECT_EQ(into_itself.error().message(), "an element cannot be moved into itself");

  ASSERT_TRUE(s.apply(EditOp{EditOp::Move{text, at(s, "/doclang/group[1]"), 0}}));
  ASSERT_TRUE(s.apply(EditOp{EditOp::Remove{deepest.id()}}));
  while (s.undo()) {
  }
  EXPECT_EQ(s.markup(), markup);
}

}  // namespace
}  // namespace korvel
