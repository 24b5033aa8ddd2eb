// An undo entry as bytes: the edit's variant; the record's members in
// revert order reversed, each a tag and its fields; the edit's fields in
// order; then the length of all that, written backwards so that it is read
// from the top of the stack down. The record comes first, so that an undo
// that needs only the record reads nothing else.

#include "korvel/session/internal/undo_stack.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace korvel::internal {

namespace {

// The edit's variant in the low bits of the first byte; this bit set says
// the target is the edit's first element, so it is not written again.
constexpr uint8_t target_is_first = 0x80;

enum Tag : uint8_t { children_tag = 0, attribute_tag = 1, rename_tag = 2 };
constexpr uint8_t removed_flag = 0x10;  // on an attribute record's tag

// Writes into room the caller has made sure of (see entry_bound).
class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}
  char* at() const { return at_; }

  void byte(uint8_t b) { *at_++ = static_cast<char>(b); }
  void number(uint64_t n) {
    while (n >= 0x80) {
      byte(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    byte(static_cast<uint8_t>(n));
  }
  void id(NodeId n) { number(n.value); }
  void ref(NodeRef r) { number(r.index); }
  void text(std::string_view t) {
    number(t.size());
    bytes(t);
  }
  // 0 for none, else the size plus one.
  void optional_text(const std::optional<std::string>& t) {
    if (!t) {
      number(0);
      return;
    }
    number(t->size() + 1);
    bytes(*t);
  }

 private:
  void bytes(std::string_view t) {
    if (!t.empty()) std::memcpy(at_, t.data(), t.size());
    at_ += t.size();
  }

  char* at_;
};

// A variable-length number takes at most this many bytes.
constexpr size_t max_number = 10;

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  uint8_t byte() { return static_cast<uint8_t>(in_[at_++]); }
  uint64_t number() {
    uint64_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint8_t b = byte();
      n |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return n;
    }
  }
  size_t size() { return static_cast<size_t>(number()); }
  NodeId id() { return NodeId{number()}; }
  NodeRef ref() { return NodeRef{static_cast<uint32_t>(number())}; }
  std::string text() { return take(size()); }
  std::optional<std::string> optional_text() {
    const size_t n = size();
    if (n == 0) return std::nullopt;
    return take(n - 1);
  }

 private:
  std::string take(size_t n) {
    std::string t(in_.substr(at_, n));
    at_ += n;
    return t;
  }

  std::string_view in_;
  size_t at_ = 0;
};

// The element an edit names first: the node, or for an insert the parent.
NodeId first_id(const EditOp& edit) {
  return std::visit(
      [](const auto& op) {
        if constexpr (requires { op.node; }) {
          return op.node;
        } else {
          return op.parent;
        }
      },
      edit.value);
}

// At least the bytes write_edit writes: a tag, up to four numbers and the
// texts with their sizes.
size_t edit_bound(const EditOp& edit) {
  const size_t texts = std::visit(
      [](const auto& op) {
        size_t n = 0;
        if constexpr (requires { op.value.size(); }) n += op.value.size();
        if constexpr (requires { op.value->size(); }) n += op.value ? op.value->size() : 0;
        if constexpr (requires { op.name.size(); }) n += op.name.size();
        return n;
      },
      edit.value);
  return 1 + 6 * max_number + texts;
}

void write_edit(Writer& w, const EditOp& edit) {
  struct Fields {
    Writer& w;
    void operator()(const EditOp::Text& op) const {
      w.id(op.node);
      w.text(op.value);
    }
    void operator()(const EditOp::Attr& op) const {
      w.id(op.node);
      w.text(op.name);
      w.optional_text(op.value);
    }
    void operator()(const EditOp::Label& op) const {
      w.id(op.node);
      w.optional_text(op.value);
    }
    void operator()(const EditOp::Layer& op) const {
      w.id(op.node);
      w.optional_text(op.value);
    }
    void operator()(const EditOp::Bounds& op) const {
      w.id(op.node);
      w.byte(op.value ? 1 : 0);
      if (op.value) {
        for (uint32_t v : *op.value) w.number(v);
      }
    }
    void operator()(const EditOp::Rename& op) const {
      w.id(op.node);
      w.byte(op.kind.value);
    }
    void operator()(const EditOp::Move& op) const {
      w.id(op.node);
      w.id(op.parent);
      w.number(op.index);
    }
    void operator()(const EditOp::Insert& op) const {
      w.id(op.parent);
      w.number(op.index);
      w.byte(op.kind.value);
    }
    void operator()(const EditOp::Remove& op) const { w.id(op.node); }
    void operator()(const EditOp::Cell& op) const {
      w.id(op.node);
      w.number(op.row);
      w.number(op.col);
      w.text(op.value);
    }
    void operator()(const EditOp::Item& op) const {
      w.id(op.node);
      w.number(op.n);
      w.text(op.value);
    }
    void operator()(const EditOp::CellKind& op) const {
      w.id(op.node);
      w.number(op.row);
      w.number(op.col);
      w.byte(op.kind.value);
    }
  };
  std::visit(Fields{w}, edit.value);
}

EditOp read_edit(Reader& r, size_t variant) {
  switch (variant) {
    case 0: {
      EditOp::Text op{r.id(), {}};
      op.value = r.text();
      return EditOp{std::move(op)};
    }
    case 1: {
      EditOp::Attr op{r.id(), {}, {}};
      op.name = r.text();
      op.value = r.optional_text();
      return EditOp{std::move(op)};
    }
    case 2: {
      EditOp::Label op{r.id(), {}};
      op.value = r.optional_text();
      return EditOp{std::move(op)};
    }
    case 3: {
      EditOp::Layer op{r.id(), {}};
      op.value = r.optional_text();
      return EditOp{std::move(op)};
    }
    case 4: {
      EditOp::Bounds op{r.id(), {}};
      if (r.byte()) {
        std::array<uint32_t, 4> v{};
        for (uint32_t& x : v) x = static_cast<uint32_t>(r.number());
        op.value = v;
      }
      return EditOp{op};
    }
    case 5: {
      EditOp::Rename op{r.id(), {}};
      op.kind = ElementKind{r.byte()};
      return EditOp{op};
    }
    case 6: {
      EditOp::Move op{r.id(), {}};
      op.parent = r.id();
      op.index = r.number();
      return EditOp{op};
    }
    case 7: {
      EditOp::Insert op{r.id(), 0, {}};
      op.index = r.number();
      op.kind = ElementKind{r.byte()};
      return EditOp{op};
    }
    case 8:
      return EditOp{EditOp::Remove{r.id()}};
    case 9: {
      EditOp::Cell op{r.id(), 0, 0, {}};
      op.row = r.number();
      op.col = r.number();
      op.value = r.text();
      return EditOp{std::move(op)};
    }
    case 10: {
      EditOp::Item op{r.id(), 0, {}};
      op.n = r.number();
      op.value = r.text();
      return EditOp{std::move(op)};
    }
    default: {
      EditOp::CellKind op{r.id(), 0, 0, {}};
      op.row = r.number();
      op.col = r.number();
      op.kind = CellKind(static_cast<CellKind::Value>(r.byte()));
      return EditOp{op};
    }
  }
}

// The records that are no group, in the order a revert of the whole
// reverses; no recursion for groups inside groups.
std::vector<const UndoRecord*> members(const UndoRecord& record) {
  std::vector<const UndoRecord*> out;
  std::vector<const UndoRecord*> pending{&record};
  while (!pending.empty()) {
    const UndoRecord* r = pending.back();
    pending.pop_back();
    if (auto* g = std::get_if<UndoRecord::Group>(&r->record)) {
      for (auto it = g->records.rbegin(); it != g->records.rend(); ++it) pending.push_back(&*it);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// At least the bytes write_member writes.
size_t member_bound(const UndoRecord& record) {
  size_t n = 1 + 4 * max_number;
  if (auto* c = std::get_if<UndoRecord::Children>(&record.record)) n += c->taken.size() * max_number;
  if (auto* a = std::get_if<UndoRecord::Attribute>(&record.record)) n += a->name.size() + (a->old ? a->old->size() : 0);
  if (auto* r = std::get_if<UndoRecord::Rename>(&record.record)) n += r->old.size();
  return n;
}

void write_member(Writer& w, const UndoRecord& record) {
  if (auto* c = std::get_if<UndoRecord::Children>(&record.record)) {
    w.byte(children_tag);
    w.ref(c->parent);
    w.number(c->begin);
    w.number(c->inserted);
    w.number(c->taken.size());
    for (NodeRef r : c->taken) w.ref(r);
  } else if (auto* a = std::get_if<UndoRecord::Attribute>(&record.record)) {
    w.byte(attribute_tag | (a->removed ? removed_flag : 0));
    w.ref(a->element);
    w.text(a->name);
    w.number(a->index ? *a->index + 1 : 0);
    w.optional_text(a->old);
  } else if (auto* n = std::get_if<UndoRecord::Rename>(&record.record)) {
    w.byte(rename_tag);
    w.ref(n->element);
    w.text(n->old);
  }
}

UndoRecord read_member(Reader& r) {
  const uint8_t tag = r.byte();
  switch (tag & 0x0F) {
    case children_tag: {
      UndoRecord::Children c;
      c.parent = r.ref();
      c.begin = r.size();
      c.inserted = r.size();
      c.taken.resize(r.size());
      for (NodeRef& n : c.taken) n = r.ref();
      return UndoRecord{std::move(c)};
    }
    case attribute_tag: {
      UndoRecord::Attribute a;
      a.element = r.ref();
      a.name = r.text();
      if (const size_t index = r.size(); index > 0) a.index = index - 1;
      a.old = r.optional_text();
      a.removed = (tag & removed_flag) != 0;
      return UndoRecord{std::move(a)};
    }
    default: {
      UndoRecord::Rename n;
      n.element = r.ref();
      n.old = r.text();
      return UndoRecord{std::move(n)};
    }
  }
}

}  // namespace

void UndoStack::push(const EditOp& edit, const UndoRecord& record, NodeId target) {
  // The record's members, in the order a revert of the whole reverses. A
  // group with a group among its parts is written flattened even when that
  // leaves no member at all: a group has no bytes of its own, so written
  // part by part it would count parts that are not there.
  const auto* group = std::get_if<UndoRecord::Group>(&record.record);
  std::vector<const UndoRecord*> nested;
  std::span<const UndoRecord> parts(&record, 1);
  bool has_groups = false;
  if (group) {
    parts = group->records;
    auto is_group = [](const UndoRecord& r) { return std::holds_alternative<UndoRecord::Group>(r.record); };
    has_groups = std::ranges::any_of(parts, is_group);
    if (has_groups) nested = members(record);
  }
  size_t bound = edit_bound(edit) + 3 * max_number;
  if (!has_groups) {
    for (const UndoRecord& part : parts) bound += member_bound(part);
  } else {
    for (const UndoRecord* part : nested) bound += member_bound(*part);
  }

  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < bound) {
    if (spare_.bytes && bound <= spare_.capacity) {
      chunks_.push_back(std::move(spare_));
      spare_ = Chunk{};
    } else {
      // An entry larger than a chunk gets one of its own size.
      const size_t capacity = std::max(chunk_size, bound);
      chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
    }
  }
  Chunk& top = chunks_.back();
  char* const start = top.bytes.get() + top.used;
  Writer w(start);
  const bool first = target == first_id(edit);
  w.byte(static_cast<uint8_t>(edit.value.index() | (first ? target_is_first : 0)));
  // The member count, and whether the record was a group, so that a group
  // of one stays one.
  if (!has_groups) {
    w.number(parts.size() * 2 + (group ? 1 : 0));
    for (const UndoRecord& part : parts) write_member(w, part);
  } else {
    w.number(nested.size() * 2 + 1);
    for (const UndoRecord* part : nested) write_member(w, *part);
  }
  write_edit(w, edit);
  if (!first) w.id(target);
  // The length last, its lowest seven bits at the very end.
  uint8_t length[max_number];
  size_t digits = 0;
  for (uint64_t n = static_cast<uint64_t>(w.at() - start);; n >>= 7) {
    length[digits++] = static_cast<uint8_t>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  while (digits > 0) w.byte(length[--digits]);
  top.used += static_cast<size_t>(w.at() - start);
  ++count_;
}

std::string_view UndoStack::top() const {
  const Chunk& top = chunks_.back();
  const char* end = top.bytes.get() + top.used;
  size_t payload = 0;
  size_t digits = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(*(end - 1 - digits++));
    payload |= static_cast<size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return std::string_view(end - payload - digits, payload + digits);
}

void UndoStack::drop(size_t length) {
  Chunk& top = chunks_.back();
  top.used -= length;
  --count_;
  if (top.used == 0) {
    // Pushes and pops at a chunk's edge reuse one chunk rather than
    // allocate each time; a chunk made for one large entry is let go.
    if (top.capacity == chunk_size) spare_ = std::move(top);
    chunks_.pop_back();
  }
}

namespace {

// The record of an entry, from a reader past its first byte.
UndoRecord read_record(Reader& r) {
  const size_t parts = r.size();
  const size_t count = parts / 2;
  if (parts % 2 == 0 && count == 1) return read_member(r);
  UndoRecord::Group group;
  group.records.reserve(count);
  for (size_t k = 0; k < count; ++k) group.records.push_back(read_member(r));
  return UndoRecord{std::move(group)};
}

}  // namespace

std::optional<UndoEntry> UndoStack::pop() {
  if (count_ == 0) return std::nullopt;
  const std::string_view entry = top();
  Reader r(entry);
  const uint8_t head = r.byte();
  UndoRecord record = read_record(r);
  EditOp edit = read_edit(r, head & ~target_is_first);
  const NodeId target = (head & target_is_first) ? first_id(edit) : r.id();
  drop(entry.size());
  return UndoEntry{std::move(edit), std::move(record), target};
}

std::optional<UndoRecord> UndoStack::pop_record() {
  if (count_ == 0) return std::nullopt;
  const std::string_view entry = top();
  Reader r(entry);
  r.byte();
  UndoRecord record = read_record(r);
  drop(entry.size());
  return record;
}

}  // namespace korvel::internal
