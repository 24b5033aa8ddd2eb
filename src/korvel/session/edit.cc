// The twelve edit kinds: their checks in order, their changes and what
// reverts them; and the session's apply and undo over its undo stack.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "korvel/session/edit.h"
#include "korvel/session/internal/edits.h"
#include "korvel/session/internal/undo_stack.h"
#include "korvel/session/session.h"
#include "korvel/text/check.h"
#include "korvel/text/text.h"
#include "korvel/tree/head.h"
#include "korvel/tree/xml_chars.h"
#include "korvel/views/list_items.h"
#include "korvel/views/otsl.h"

namespace korvel {

namespace {

using Result = std::expected<std::pair<NodeId, UndoRecord>, EditError>;

// Wraps one EditError alternative, such as EditError::NoElement{id}, into the EditError variant
// that every edit function returns.
EditError error(auto variant) { return EditError{std::move(variant)}; }

// The first character a value may not carry; bytes that are not UTF-8 count
// as U+FFFD, which is what they would be shown as.
std::optional<char32_t> first_bad_character(std::string_view value) {
  // Most values are ASCII: then only control characters can be refused,
  // and no decoding is needed to find them. (The self-test checks
  // millions of short values.) A value that is not all ASCII is read as
  // UTF-8, whose refusal comes first.
  std::optional<char32_t> control;
  // The scan stops at the first byte of 0x80 or above, but it remembers the first ASCII byte that
  // is_xml_char refuses. That byte is returned only if the whole value turns out to be ASCII;
  // otherwise the UTF-8 path below decides.
  bool ascii = true;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    // Only the first refused byte is kept. For "a\x01b\x02" the result is 0x01, even though the
    // loop goes on to the end.
    if (!control && !is_xml_char(b)) control = b;
  }
  if (ascii) return control;
  // An invalid sequence anywhere wins over any control character. For "\x01\xFF" the result is
  // U+FFFD, not 0x01.
  if (!is_utf8(value)) {
    return U'\uFFFD';
  }
  // next_char decodes one character and advances i past it. The first decoded character that
  // is_xml_char refuses is returned, so a mixed value like "é\x01" reports U+0001.
  size_t i = 0;
  while (i < value.size()) {
    char32_t c = next_char(value, i);
    if (!is_xml_char(c)) return c;
  }
  return std::nullopt;
}

// Turns the first refused character into a BadCharacter error; no value means the value is
// accepted as it is.
std::optional<EditError> check_value(std::string_view value) {
  if (auto c = first_bad_character(value)) return error(EditError::BadCharacter{*c});
  return std::nullopt;
}

// An XML name that reads back as an attribute name: a local name, or a
// prefix, one colon and a local name, each starting with a name-start
// character.
bool is_attribute_name(std::string_view name) {
  // part_start is true at the start and just after a colon. So a name that is empty or that ends
  // in a colon, such as "xml:", fails the final check.
  if (!is_utf8(name)) return false;
  bool part_start = true;
  bool colon = false;
  size_t i = 0;
  while (i < name.size()) {
    char32_t c = next_char(name, i);
    // A colon is refused at the start of a part or when it is a second colon. So ":a", "a::b" and
    // "a:b:c" are all refused, while "a:b" passes.
    if (c == ':') {
      if (colon || part_start) return false;
      colon = true;
      part_start = true;
      continue;
    }
    if (part_start ? !is_name_start_char(c) : !is_name_char(c)) return false;
    part_start = false;
  }
  return !part_start;
}

// The kinds whose body is plain text: only these accept a Text edit. Any other kind gets
// CarriesStructure.
bool is_text_carrying(ElementKind k) {
  static constexpr ElementKind kinds[] = {kind::text,          kind::heading,  kind::footnote, kind::page_header,
                                          kind::page_footer,   kind::formula,  kind::code,     kind::marker,
                                          kind::field_heading, kind::key,      kind::value,    kind::hint,
                                          kind::caption,       kind::description, kind::summary, kind::content};
  for (ElementKind t : kinds) {
    if (t == k) return true;
  }
  return false;
}

// An id with no element in the document becomes NoElement, so callers can return the error
// straight away.
std::expected<Element, EditError> look_up(const Document& document, NodeId id) {
  Element e = document.element(id);
  if (!e) return std::unexpected(error(EditError::NoElement{id}));
  return e;
}

// The smallest child position with exactly `index` element children before
// it; none when there are fewer element children than that.
std::optional<size_t> position_by_index(Element parent, uint64_t index) {
  // For children [A, text, B], index 0 gives position 0 and index 2 gives position 3. Index 3
  // gives none, which callers report as IndexPastEnd.
  return parent.position_after_elements(index);
}

// Walks every element entered in top's subtree. move_edit uses it to refuse moving an element
// under one of its own descendants.
bool subtree_contains(Element top, NodeId id) {
  Walk walk(top);
  while (auto event = walk.next()) {
    if (event->enter && event->element.id() == id) return true;
  }
  return false;
}

UndoRecord children_record(UndoRecord::Children c) { return UndoRecord{std::move(c)}; }

// The edit's result from a change of one run of children.
Result changed(NodeId target, std::expected<UndoRecord::Children, EditError> record) {
  // An error from the run change is passed on unchanged. On success the target id is paired with
  // the Children record that revert_children replays.
  if (!record) return std::unexpected(std::move(record.error()));
  return std::pair{target, children_record(std::move(*record))};
}

// Checks run in this order: value, then existence, then kind. So a bad character is reported even
// for an id that does not exist.
Result text_edit(Document& d, const EditOp::Text& op) {
  if (auto bad = check_value(op.value)) return std::unexpected(*bad);
  auto e = look_up(d, op.node);
  if (!e) return std::unexpected(e.error());
  if (!is_text_carrying(e->kind())) return std::unexpected(error(EditError::CarriesStructure{std::string(e->name())}));
  const ElementHead head = ElementHead::read(*e);
  // Replaces every child from the head's body_start to the end with the new text. Children before
  // body_start (the element's head) are kept.
  return changed(op.node, internal::set_run_text(d, e->ref(), head.body_start, e->child_count(), op.value));
}

// The value is checked first, then the name, then the element. No index in the record means
// nothing changed, and revert_attribute then does nothing.
Result attr_edit(Document& d, const EditOp::Attr& op) {
  if (op.value) {
    if (auto bad = check_value(*op.value)) return std::unexpected(*bad);
  }
  if (!is_attribute_name(op.name)) return std::unexpected(error(EditError::BadName{op.name}));
  auto e = look_up(d, op.node);
  if (!e) return std::unexpected(e.error());
  UndoRecord::Attribute record{e->ref(), op.name, std::nullopt, std::nullopt, false};
  if (op.value) {
    auto change = d.set_attribute(e->ref(), op.name, *op.value);
    KORVEL_CHECK(change, "an attribute of an element just looked up could not be set");
    // old_value is empty when the attribute was new, so an undo removes it instead of restoring a
    // value.
    record.index = change->index;
    record.old = std::move(change->old_value);
  } else {
    // The result is empty when no attribute of that name existed. The record then keeps no index,
    // so undoing it is a no-op.
    auto removed = d.remove_attribute(e->ref(), op.name);
    KORVEL_CHECK(removed, "an attribute of an element just looked up could not be removed");
    if (*removed) {
      record.index = (*removed)->first;
      record.old = std::move((*removed)->second);
      record.removed = true;
    }
  }
  return std::pair{op.node, UndoRecord{std::move(record)}};
}

// Shared by the Label and Layer edits. The optional value goes to set_head_property as it is,
// after the same character check as text.
Result head_edit(Document& d, NodeId node, ElementKind k, const std::optional<std::string>& value) {
  if (value) {
    if (auto bad = check_value(*value)) return std::unexpected(*bad);
  }
  auto e = look_up(d, node);
  if (!e) return std::unexpected(e.error());
  return changed(node, internal::set_head_property(d, *e, k, value));
}

Result bounds_edit(Document& d, const EditOp::Bounds& op) {
  auto e = look_up(d, op.node);
  if (!e) return std::unexpected(e.error());
  return changed(op.node, internal::set_bounds(d, *e, op.value));
}

Result rename_edit(Document& d, const EditOp::Rename& op) {
  auto e = look_up(d, op.node);
  if (!e) return std::unexpected(e.error());
  // The old name is read before the rename, because undo renames the element back to it.
  UndoRecord::Rename record{e->ref(), std::string(e->name())};
  const auto renamed = d.rename(e->ref(), op.kind.name());
  KORVEL_CHECK(renamed, "an element just looked up could not be renamed");
  return std::pair{op.node, UndoRecord{std::move(record)}};
}

Result move_edit(Document& d, const EditOp::Move& op) {
  // Checks run in this order: root, moving into itself, moving into a descendant, then existence
  // of the node and of the new parent.
  if (d.root().id() == op.node) return std::unexpected(error(EditError::RootImmovable{}));
  if (op.node == op.parent) return std::unexpected(error(EditError::MoveIntoItself{}));
  Element node = d.element(op.node);
  if (node && subtree_contains(node, op.parent)) return std::unexpected(error(EditError::MoveIntoItself{}));
  if (!node) return std::unexpected(error(EditError::NoElement{op.node}));
  Element old_parent = node.parent();
  // An element with no parent that is not the root is refused the same way as the root.
  if (!old_parent) return std::unexpected(error(EditError::RootImmovable{}));
  Element new_parent = d.element(op.parent);
  if (!new_parent) return std::unexpected(error(EditError::NoElement{op.parent}));

  const size_t from = *node.index_in_parent();
  const NodeRef moved = node.ref();
  // The node is taken out before the target position is found. The index then counts the new
  // parent's children without it: moving A of [A, B, C] to index 2 gives [B, C, A].
  auto removal = internal::remove_node(d, old_parent.ref(), from);
  if (!removal) return std::unexpected(std::move(removal.error()));
  auto to = position_by_index(new_parent, op.index);
  // The removal is reverted before failing, so a refused move leaves the document as it was.
  if (!to) {
    revert(d, children_record(std::move(*removal)));
    return std::unexpected(error(EditError::IndexPastEnd{std::string(new_parent.name()), op.index}));
  }
  auto insertion = internal::insert_node(d, new_parent.ref(), *to, moved);
  if (!insertion) {
    revert(d, children_record(std::move(*removal)));
    return std::unexpected(std::move(insertion.error()));
  }
  // The removal comes first and the insertion last. revert takes the last member first, so the
  // insertion is undone before the removal, as revert_children requires.
  UndoRecord::Group group;
  group.records.push_back(children_record(std::move(*removal)));
  group.records.push_back(children_record(std::move(*insertion)));
  return std::pair{op.node, UndoRecord{std::move(group)}};
}

Result insert_edit(Document& d, const EditOp::Insert& op) {
  auto parent = look_up(d, op.parent);
  if (!parent) return std::unexpected(parent.error());
  auto at = position_by_index(*parent, op.index);
  if (!at) return std::unexpected(error(EditError::IndexPastEnd{std::string(parent->name()), op.index}));
  // The fresh id, not op.parent, is returned as the edit's target, so the caller learns the new
  // element's id.
  const NodeId id = NodeId::next();
  const NodeRef created = d.create_element(op.kind.name(), id);
  return changed(id, internal::insert_node(d, parent->ref(), *at, created));
}

Result remove_edit(Document& d, const EditOp::Remove& op) {
  // The root is refused by id before the lookup. A parentless element found afterwards is refused
  // the same way.
  if (d.root().id() == op.node) return std::unexpected(error(EditError::RootImmovable{}));
  auto e = look_up(d, op.node);
  if (!e) return std::unexpected(e.error());
  Element parent = e->parent();
  if (!parent) return std::unexpected(error(EditError::RootImmovable{}));
  const size_t at = *e->index_in_parent();
  return changed(op.node, internal::remove_node(d, parent.ref(), at));
}

Result cell_edit(Document& d, const EditOp::Cell& op) {
  if (auto bad = check_value(op.value)) return std::unexpected(*bad);
  auto e = look_up(d, op.node);
  if (!e) return std::unexpected(e.error());
  // The grid is built from the element's children. cell_at gives null for a row or column outside
  // it, which becomes NoCell.
  const Grid grid = Grid::build(*e);
  const GridCell* cell = grid.cell_at(op.row, op.col);
  if (!cell) return std::unexpected(error(EditError::NoCell{std::string(e->name()), op.row, op.col}));
  // Only the cell's content, from its body start to content_end, is replaced. The cell token and
  // anything before the body stay.
  const size_t start = cell_body_start(*e, *cell);
  return changed(op.node, internal::set_run_text(d, e->ref(), start, cell->content_end, op.value));
}

Result item_edit(Document& d, const EditOp::Item& op) {
  if (auto bad = check_value(op.value)) return std::unexpected(*bad);
  auto e = look_up(d, op.node);
  if (!e) return std::unexpected(e.error());
  // Only lists qualify. Items are counted from the body start, so head children are never taken as
  // items.
  if (e->kind() != kind::list) return std::unexpected(error(EditError::CarriesStructure{std::string(e->name())}));
  const std::vector<ListItemRange> ranges = list_item_ranges(*e, ElementHead::read(*e).body_start);
  // Items are numbered from zero: a list of three items accepts n from 0 to 2.
  if (op.n >= ranges.size()) return std::unexpected(error(EditError::NoItem{std::string(e->name()), op.n}));
  const ListItemRange& item = ranges[op.n];
  return changed(op.node, internal::set_run_text(d, e->ref(), item.content_start, item.end, op.value));
}

// No value check is needed here, because only the cell token's element name changes, to the token
// name of op.kind.
Result cellkind_edit(Document& d, const EditOp::CellKind& op) {
  auto e = look_up(d, op.node);
  if (!e) return std::unexpected(e.error());
  const Grid grid = Grid::build(*e);
  const GridCell* cell = grid.cell_at(op.row, op.col);
  Node token = cell ? e->child(cell->token) : Node();
  // A cell whose token child is not an element has no name to change, so it is reported as having
  // no cell.
  if (!cell || !token.is_element()) {
    return std::unexpected(error(EditError::NoCell{std::string(e->name()), op.row, op.col}));
  }
  UndoRecord::Rename record{token.ref(), std::string(token.element().name())};
  const auto renamed = d.rename(token.ref(), op.kind.token().name());
  KORVEL_CHECK(renamed, "a cell's token could not be renamed");
  return std::pair{op.node, UndoRecord{std::move(record)}};
}

// The edit's run is still where the edit put it, as long as records are
// reverted last first: the taken nodes replace it as the edit's own run
// replaced them, some of them perhaps standing in it.
void revert_children(Document& d, const UndoRecord::Children& c) {
  // The run of c.inserted children from c.begin is replaced by the taken nodes. A failure means
  // the document no longer matches the record, which is treated as a broken invariant.
  const auto reverted = internal::replace_run(d, c.parent, c.begin, c.begin + c.inserted, c.taken);
  if (!reverted) {
    broken_invariant("undoing a change of children",
                     std::get<EditError::NotApplied>(reverted.error().error).error.message());
  }
}

// By name, as the first attribute of that name is the one the edit
// changed: a removed attribute that an undo brings back at the end of the
// list moves the others, so positions recorded earlier may be stale.
void revert_attribute(Document& d, const UndoRecord::Attribute& a) {
  // No index means the edit changed nothing.
  if (!a.index) return;
  // A set is undone by restoring the old value, or by removing the attribute if it was new.
  if (!a.removed) {
    if (a.old) {
      const auto set = d.set_attribute(a.element, a.name, *a.old);
      KORVEL_CHECK(set, "undoing an attribute change failed");
    } else {
      const auto removed = d.remove_attribute(a.element, a.name);
      KORVEL_CHECK(removed, "undoing an attribute change failed");
    }
    return;
  }
  // A removed attribute comes back at the end of the list, unless another
  // of its name is left: then at its old place, so that the first of the
  // name is again the one it was and no value is lost.
  Element e = d.element(a.element);
  const size_t size = e.attributes().size();
  // For attributes [x=1, y, x=2], removing the first x leaves [y, x=2]. The undo then inserts at
  // min(0, 2) = 0, giving [x=1, y, x=2] again. With no x left, it appends at the end.
  const size_t at = e.attribute(a.name) ? std::min(*a.index, size) : size;
  const auto inserted = d.insert_attribute(a.element, at, a.name, a.old.value_or(std::string()));
  KORVEL_CHECK(inserted, "undoing an attribute removal failed");
}

}  // namespace

// Builds one English sentence per error alternative. Inline errors give their own message, and
// NotApplied errors give theirs after a prefix.
std::string EditError::message() const {
  struct Text {
    std::string operator()(const NoElement& e) const { return "no element #" + std::to_string(e.id.value); }
    std::string operator()(const CarriesStructure& e) const {
      return "<" + e.name + "> carries structure, not text; edit its parts";
    }
    std::string operator()(const BadCharacter& e) const {
      char hex[16];
      // "%04X" pads to at least four uppercase hex digits: 0x1 becomes "0001" and 0x1F600 becomes
      // "1F600".
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(e.character));
      return std::string("text contains a character XML cannot carry: U+") + hex;
    }
    std::string operator()(const RootImmovable&) const { return "the root element cannot be moved or removed"; }
    std::string operator()(const MoveIntoItself&) const { return "an element cannot be moved into itself"; }
    std::string operator()(const IndexPastEnd& e) const {
      return "index " + std::to_string(e.index) + " is past the end of <" + e.name + ">";
    }
    std::string operator()(const NoCell& e) const {
      return "<" + e.name + "> has no cell at row " + std::to_string(e.row) + ", column " + std::to_string(e.col);
    }
    std::string operator()(const NoItem& e) const { return "<" + e.name + "> has no item " + std::to_string(e.n); }
    std::string operator()(const Inline& e) const { return e.error.message(); }
    std::string operator()(const BadName& e) const { return e.name + " is not an XML name"; }
    std::string operator()(const NotApplied& e) const {
      return "the edit could not be applied: " + e.error.message();
    }
  };
  return std::visit(Text{}, error);
}

// Dispatches the edit to its function by variant alternative. Label and Layer differ only in the
// head kind they pass to head_edit.
std::expected<std::pair<NodeId, UndoRecord>, EditError> apply_edit(Document& document, const EditOp& edit) {
  struct Apply {
    Document& d;
    Result operator()(const EditOp::Text& op) const { return text_edit(d, op); }
    Result operator()(const EditOp::Attr& op) const { return attr_edit(d, op); }
    Result operator()(const EditOp::Label& op) const { return head_edit(d, op.node, kind::label, op.value); }
    Result operator()(const EditOp::Layer& op) const { return head_edit(d, op.node, kind::layer, op.value); }
    Result operator()(const EditOp::Bounds& op) const { return bounds_edit(d, op); }
    Result operator()(const EditOp::Rename& op) const { return rename_edit(d, op); }
    Result operator()(const EditOp::Move& op) const { return move_edit(d, op); }
    Result operator()(const EditOp::Insert& op) const { return insert_edit(d, op); }
    Result operator()(const EditOp::Remove& op) const { return remove_edit(d, op); }
    Result operator()(const EditOp::Cell& op) const { return cell_edit(d, op); }
    Result operator()(const EditOp::Item& op) const { return item_edit(d, op); }
    Result operator()(const EditOp::CellKind& op) const { return cellkind_edit(d, op); }
  };
  return std::visit(Apply{document}, edit.value);
}

namespace {

// Group records never reach this function, because revert flattens them first. Only Children,
// Attribute and Rename records are reverted here.
void revert_one(Document& document, const UndoRecord& r) {
  if (auto* c = std::get_if<UndoRecord::Children>(&r.record)) {
    revert_children(document, *c);
  } else if (auto* a = std::get_if<UndoRecord::Attribute>(&r.record)) {
    revert_attribute(document, *a);
  } else if (auto* n = std::get_if<UndoRecord::Rename>(&r.record)) {
    const auto renamed = document.rename(n->element, n->old);
    KORVEL_CHECK(renamed, "undoing a rename failed");
  }
}

}  // namespace

void revert(Document& document, UndoRecord record) {
  // A single record is reverted directly, without the pending stack.
  if (!std::holds_alternative<UndoRecord::Group>(record.record)) {
    revert_one(document, record);
    return;
  }
  // Groups are flattened onto a stack of pending records, last member on
  // top, so nesting costs no recursion.
  std::vector<UndoRecord> pending;
  pending.push_back(std::move(record));
  while (!pending.empty()) {
    UndoRecord r = std::move(pending.back());
    pending.pop_back();
    if (auto* g = std::get_if<UndoRecord::Group>(&r.record)) {
      for (UndoRecord& member : g->records) pending.push_back(std::move(member));
    } else {
      revert_one(document, r);
    }
  }
}

// A failed edit pushes nothing and leaves the findings as they are. The stack is created on the
// first successful edit, and the findings are reset after every change.
std::expected<AppliedEdit, EditError> Session::apply(EditOp edit) {
  auto applied = apply_edit(document_, edit);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!undo_) undo_ = std::make_unique<internal::UndoStack>();
  // The stack keeps the edit, its undo record and its target together, so undo can hand the edit
  // back.
  undo_->push(edit, applied->second, applied->first);
  findings_.reset();
  return AppliedEdit{std::move(edit), applied->first};
}

// Returns the undone edit and its target. It returns nothing when no edit was ever applied or the
// stack is empty.
std::optional<AppliedEdit> Session::undo() {
  if (!undo_) return std::nullopt;
  std::optional<UndoEntry> popped = undo_->pop();
  if (!popped) return std::nullopt;
  UndoEntry& entry = *popped;
  revert(document_, std::move(entry.record));
  findings_.reset();
  return AppliedEdit{std::move(entry.edit), entry.target};
}

// Pops only the record through pop_record and reverts it. The result tells whether there was one
// to revert.
bool Session::revert_last() {
  if (!undo_) return false;
  std::optional<UndoRecord> record = undo_->pop_record();
  if (!record) return false;
  revert(document_, std::move(*record));
  findings_.reset();
  return true;
}

}  // namespace korvel
