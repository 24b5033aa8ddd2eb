/*
 * Exercises the session's undo stack at two levels. Through Session, each successful apply pushes
 * an entry that undo or revert_last takes back off, and the validation counter shows when the
 * findings cache is reused and when it is rebuilt. Directly on internal::UndoStack, entries of
 * every edit kind and record shape must pop back equal to what was pushed, last first. A last test
 * opens a document nested a million elements deep, then applies, refuses and undoes edits on it,
 * so a step whose stack use grew with each level would overflow.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "korvel/session/internal/counters.h"
#include "korvel/session/internal/undo_stack.h"
#include "korvel/session/session.h"
#include "korvel/tree/paths.h"

namespace korvel {
namespace {

// Builds a session from markup alone; every caller passes markup that loads, so the result is
// dereferenced after the check.
Session open_markup(std::string markup) {
  LoadedDocument loaded;
  loaded.markup = std::move(markup);
  auto session = Session::from_loaded(std::move(loaded));
  EXPECT_TRUE(session);
  return std::move(*session);
}

// Resolves a path in the session's document and yields a default NodeId when nothing matches,
// which the test reads as false through its value.
NodeId at(const Session& s, std::string_view path) { return resolve_path(s.document(), path).value_or(NodeId{}); }

TEST(SessionUndo, StackAndFindingsCache) {
  const std::string opened = "<doclang>\n <text>a</text>\n <list><ldiv/>x</list>\n</doclang>";
  Session s = open_markup(opened);
  // A fresh session has an empty stack, so the first undo fails.
  EXPECT_FALSE(s.undo());

  // Undo with nothing to undo keeps the cache.
  const uint64_t before = internal::session_validations();
  // This call validates and fills the cache; the call after the failed undo must reuse it, so only
  // one validation is counted.
  s.findings();
  EXPECT_FALSE(s.undo());
  s.findings();
  EXPECT_EQ(internal::session_validations(), before + 1);

  const NodeId text = at(s, "/doclang/text[1]");
  auto first = s.apply(EditOp{EditOp::Text{text, "b"}});
  ASSERT_TRUE(first);
  // The result of apply reports the node the edit landed on, which for a text edit is the element
  // itself.
  EXPECT_EQ(first->target, text);
  auto inserted = s.apply(EditOp{EditOp::Insert{at(s, "/doclang"), 2, kind::heading}});
  ASSERT_TRUE(inserted);
  s.findings();
  // The two edits emptied the cache, so the next findings call validates once more, giving before
  // + 2.
  EXPECT_EQ(internal::session_validations(), before + 2);

  // A refused edit pushes nothing and keeps the cache.
  auto refused = s.apply(EditOp{EditOp::Remove{at(s, "/doclang")}});
  // Removing the root is refused with an error value, and the counter below shows that the cache
  // survived the refusal.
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
  // The undone insert hands back the same target that its apply reported.
  EXPECT_EQ(u2->target, inserted->target);
  s.findings();
  // Undo empties the cache as an edit does: two undos and then one findings call add a single
  // validation.
  EXPECT_EQ(internal::session_validations(), before + 3);
  auto u3 = s.undo();
  ASSERT_TRUE(u3);
  // The text entry keeps the value the edit set, "b", not the value it replaced.
  EXPECT_EQ(std::get<EditOp::Text>(u3->edit.value).value, "b");
  EXPECT_FALSE(s.undo());
  // Three undos put the markup back byte for byte, indentation included.
  EXPECT_EQ(s.markup(), opened);

  // Reverting without handing the edit back takes the same entries off,
  // last first, and empties the cache the same way.
  ASSERT_TRUE(s.apply(EditOp{EditOp::Text{text, "c"}}));
  ASSERT_TRUE(s.apply(EditOp{EditOp::Insert{at(s, "/doclang"), 2, kind::heading}}));
  s.findings();
  const uint64_t cached = internal::session_validations();
  EXPECT_TRUE(s.revert_last());
  s.findings();
  EXPECT_EQ(internal::session_validations(), cached + 1);
  // The heading insert was the last push, so revert_last removed it; the path no longer resolves
  // and yields the default NodeId.
  EXPECT_FALSE(at(s, "/doclang/heading[1]").value);
  auto rest = s.undo();
  ASSERT_TRUE(rest);
  // revert_last took only the top entry, and the text edit below it still comes back whole from
  // undo.
  EXPECT_EQ(std::get<EditOp::Text>(rest->edit.value).value, "c");
  // With the stack empty, revert_last fails just as undo does.
  EXPECT_FALSE(s.revert_last());
  s.findings();
  EXPECT_EQ(internal::session_validations(), cached + 2);
  EXPECT_EQ(s.markup(), opened);
}

// Builds a Children undo record from a parent ref, a position, an inserted count and the refs
// taken out; most entries below use this shape.
UndoRecord children(uint32_t parent, size_t begin, size_t inserted, std::vector<NodeRef> taken) {
  return UndoRecord{UndoRecord::Children{NodeRef{parent}, begin, inserted, std::move(taken)}};
}

// Every edit kind and every shape of record, with values at the limits of
// their types, come off the stack as they went on, last first; across
// chunk edges too, and with an entry larger than a chunk.
TEST(UndoStack, EntriesComeBackAsPushed) {
  // The largest NodeId and a 200000-byte value push the encoding to the ends of its ranges; the
  // long value is the entry larger than a chunk.
  const NodeId big{UINT64_MAX};
  const std::string long_value(200000, 'v');
  auto attribute = [](std::optional<size_t> index, std::optional<std::string> old, bool removed) {
    return UndoRecord{UndoRecord::Attribute{NodeRef{7}, "x:name", index, std::move(old), removed}};
  };
  std::vector<UndoEntry> entries = {
      {EditOp{EditOp::Text{NodeId{1}, ""}}, children(0, 0, 1, {}), NodeId{1}},
      {EditOp{EditOp::Attr{NodeId{2}, "a", std::nullopt}}, attribute(std::nullopt, std::nullopt, false), NodeId{2}},
      {EditOp{EditOp::Attr{NodeId{2}, "a", "\xF0\x9F\x98\x80"}}, attribute(0, "", true), NodeId{2}},
      {EditOp{EditOp::Label{NodeId{3}, ""}}, attribute(SIZE_MAX - 1, "old", false), NodeId{3}},
      {EditOp{EditOp::Layer{big, std::nullopt}}, children(UINT32_MAX - 1, SIZE_MAX, SIZE_MAX, {NodeRef{0}}), big},
      {EditOp{EditOp::Bounds{NodeId{4}, std::array<uint32_t, 4>{0, 1, 127, UINT32_MAX}}}, children(1, 2, 0, {}),
       NodeId{4}},
      {EditOp{EditOp::Bounds{NodeId{4}, std::nullopt}}, children(1, 0, 4, {NodeRef{5}, NodeRef{UINT32_MAX - 1}}),
       NodeId{4}},
      {EditOp{EditOp::Rename{NodeId{5}, kind::caption}}, UndoRecord{UndoRecord::Rename{NodeRef{9}, "x:old"}},
       NodeId{5}},
      {EditOp{EditOp::Move{NodeId{6}, NodeId{7}, UINT64_MAX}},
       UndoRecord{UndoRecord::Group{{children(1, 3, 0, {NodeRef{4}}), children(2, 0, 1, {})}}}, NodeId{6}},
      {EditOp{EditOp::Move{NodeId{6}, NodeId{6}, 0}}, UndoRecord{UndoRecord::Group{{children(1, 3, 0, {})}}},
       NodeId{6}},
      {EditOp{EditOp::Insert{NodeId{8}, 3, kind::text}}, children(8, 3, 1, {}), NodeId{1000}},
      {EditOp{EditOp::Remove{NodeId{9}}}, UndoRecord{UndoRecord::Group{}}, NodeId{0}},
      {EditOp{EditOp::Cell{NodeId{10}, UINT64_MAX, 128, long_value}}, children(10, 1, 1, {NodeRef{11}}), NodeId{10}},
      {EditOp{EditOp::Item{NodeId{12}, 0, "item"}}, children(12, 1, 2, {NodeRef{13}}), NodeId{12}},
      {EditOp{EditOp::CellKind{NodeId{14}, 1, 2, CellKind::SectionRow}},
       UndoRecord{UndoRecord::Rename{NodeRef{15}, "fcel"}}, NodeId{14}},
  };
  // Enough small entries to fill several chunks.
  for (uint32_t i = 0; i < 20000; ++i) {
    // Each small entry differs in node, parent, position and taken ref, so an entry popped in the
    // wrong place compares unequal.
    entries.push_back({EditOp{EditOp::Text{NodeId{i}, "edited"}}, children(i, i, 1, {NodeRef{i}}), NodeId{i}});
  }
  // A copy of the Cell entry with the 200000-byte value goes on last, so the first pop reads a
  // large entry sitting above many full chunks.
  entries.push_back(entries[12]);

  internal::UndoStack stack;
  // Popping an empty stack returns nothing.
  EXPECT_FALSE(stack.pop());
  for (const UndoEntry& e : entries) stack.push(e.edit, e.record, e.target);
  EXPECT_EQ(stack.size(), entries.size());
  // Counts i down from size - 1 to 0; `i-- > 0` stops where a size_t loop on i >= 0 would wrap
  // around and never end.
  for (size_t i = entries.size(); i-- > 0;) {
    auto popped = stack.pop();
    ASSERT_TRUE(popped) << i;
    EXPECT_EQ(popped->edit, entries[i].edit) << i;
    EXPECT_EQ(popped->record, entries[i].record) << i;
    EXPECT_EQ(popped->target, entries[i].target) << i;
  }
  EXPECT_TRUE(stack.empty());
  EXPECT_FALSE(stack.pop());

  // The records alone come off the same way.
  for (const UndoEntry& e : entries) stack.push(e.edit, e.record, e.target);
  for (size_t i = entries.size(); i-- > 0;) {
    // pop_record returns only the record, yet it must still remove each entry whole so that the
    // next pop lines up.
    auto popped = stack.pop_record();
    ASSERT_TRUE(popped) << i;
    EXPECT_EQ(*popped, entries[i].record) << i;
  }
  EXPECT_TRUE(stack.empty());
  EXPECT_FALSE(stack.pop_record());

  // Groups inside groups come back as one group, in the same revert order,
  // however deep and however empty they are, and take exactly their own
  // bytes: the edit after the record and the entry below come back whole.
  const UndoRecord a = children(1, 0, 0, {}), b = children(2, 0, 0, {}), c = children(3, 0, 0, {});
  const UndoRecord d = children(4, 0, 0, {}), e = children(5, 0, 0, {});
  auto group = [](std::vector<UndoRecord> records) { return UndoRecord{UndoRecord::Group{std::move(records)}}; };
  const struct {
    std::string_view name;
    UndoRecord pushed;
    UndoRecord popped;
  } nestings[] = {
      {"a group in a group", group({a, group({b, c})}), group({a, b, c})},
      {"groups of nothing", group({group({}), group({})}), group({})},
      {"a group of a group of nothing", group({group({group({})})}), group({})},
      {"three deep", group({a, group({b, group({c, d})}), e}), group({a, b, c, d, e})},
  };
  // Pushed first under each nested record; it must pop back unchanged, which shows the nested
  // record took none of its bytes.
  const UndoEntry below{EditOp{EditOp::Text{NodeId{2}, "below"}}, children(6, 1, 0, {NodeRef{7}}), NodeId{2}};
  const EditOp edit{EditOp::Attr{NodeId{1}, "name", "value"}};
  // Each round pushes two entries and pops both, leaving the stack empty for the next round.
  for (const auto& n : nestings) {
    SCOPED_TRACE(n.name);
    stack.push(below.edit, below.record, below.target);
    stack.push(edit, n.pushed, NodeId{9});
    auto popped = stack.pop();
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->edit, edit);
    EXPECT_EQ(popped->record, n.popped);
    EXPECT_EQ(popped->target, NodeId{9});
    // Pushed again to check that pop_record flattens the group the same way pop does.
    stack.push(edit, n.pushed, NodeId{9});
    EXPECT_EQ(stack.pop_record(), n.popped);
    auto under = stack.pop();
    ASSERT_TRUE(under);
    EXPECT_EQ(under->edit, below.edit);
    EXPECT_EQ(under->record, below.record);
    EXPECT_EQ(under->target, below.target);
    EXPECT_TRUE(stack.empty());
  }
}

// Edits, their checks and their undo keep to bounded stack at any depth.
TEST(SessionUndo, MillionDeepNesting) {
  // A million levels is deep enough that a step recursing once per level would be likely to
  // overflow a typical thread stack.
  constexpr size_t depth = 1000000;
  std::string markup = "<doclang><text>";
  for (size_t i = 0; i < depth; ++i) markup += "<bold>";
  markup += "x";
  for (size_t i = 0; i < depth; ++i) markup += "</bold>";
  // The empty group gives the text element a place to move to.
  markup += "</text><group/></doclang>";
  Session s = open_markup(markup);

  std::string value;
  for (size_t i = 0; i < depth; ++i) value += "<italic>";
  value += "y";
  for (size_t i = 0; i < depth; ++i) value += "</italic>";
  const NodeId text = at(s, "/doclang/text[1]");
  // The new value is itself markup a million italics deep, and it replaces the million bold
  // levels.
  ASSERT_TRUE(s.apply(EditOp{EditOp::Text{text, value}}));
  // text() yields only the character data, a single y, beneath all the italic levels.
  EXPECT_EQ(s.document().element(text).text(), "y");

  // Moving the text into itself walks its whole subtree.
  Element deepest = s.document().element(text);
  while (deepest.child_count() > 0 && deepest.child(0).is_element()) deepest = deepest.child(0).element();
  // The destination lies inside the moved element, so apply has to walk the whole million-level
  // subtree to find it before refusing.
  auto into_itself = s.apply(EditOp{EditOp::Move{text, deepest.id(), 0}});
  ASSERT_FALSE(into_itself);
  EXPECT_EQ(into_itself.error().message(), "an element cannot be moved into itself");

  ASSERT_TRUE(s.apply(EditOp{EditOp::Move{text, at(s, "/doclang/group[1]"), 0}}));
  // deepest still names the innermost italic after the move; removing it is a deep remove and
  // leaves three entries on the stack.
  ASSERT_TRUE(s.apply(EditOp{EditOp::Remove{deepest.id()}}));
  // Undoes until the stack is empty; the refused move pushed nothing, so three entries come off:
  // the remove, the move and the text edit.
  while (s.undo()) {
  }
  // Undoing all three restores the opened markup, bold levels included.
  EXPECT_EQ(s.markup(), markup);
}

}  // namespace
}  // namespace korvel
