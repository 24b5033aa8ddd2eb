// The tables behind a Document's handles.
//
// Every node is a 16-byte record in one table of slots, addressed by its
// NodeRef; an element takes the slot after its record too, for its child
// and attribute runs. An element's children are one contiguous run of
// NodeRefs in the children table, and its attributes one contiguous run of
// the attribute table. Texts are slices of the source the document took
// over, or of text blocks the document writes for decoded values and
// edits; a block never moves, so a view into one lives as long as the
// document. What few nodes need (a text's decoded form when it differs
// from its source, a processing instruction's content, a verbatim end tag)
// sits in small side tables keyed by node index. NodeIds are kept as runs
// of consecutive identities over the elements in the order they were made
// (for a parse, one run); an element is found from its number in that
// order through the slot of every 8th element and a short scan.
//
// Invariants. Every function that changes the tables keeps all of them;
// the handles' accessors rely on them and check nothing else.
//
// Slots and references
// - A node is never removed and never moves: its index, given out as a
//   NodeRef, names it for the document's life. A NodeRef names a node's
//   first slot, never an element's second one.
// - `root` is none or an element; the root has no parent.
// - A node's `parent` is none or an element, and the node then stands
//   exactly once in that element's child run; a node in a child run has
//   that element as its parent. Detached nodes (made, imported or taken
//   out, not yet put in) have no parent and are no one's child.
// - The `attached` flag is set exactly on the root and the nodes below
//   it. `listed` is clear outside Document::replace_children.
//
// Runs
// - An element's child run [child_begin, child_begin + child_count) lies
//   in the children table, and its attribute run likewise in the attribute
//   table. An element whose entry in child_capacity (attr_capacity) is
//   listed (in the table and not 0) owns that much room from its run's
//   begin, at least its count; else it owns exactly its count. No two
//   elements' rooms overlap.
//
// Elements, ordinals and NodeIds
// - Elements are numbered 0 .. element_count - 1 in the order of their
//   slots (their ordinal, kept in the record's `size`);
//   element_checkpoints[k] is the slot of element 8k.
// - id_runs cover the ordinals in order, without gap or overlap.
//   sorted_runs lists, by index and ascending first_id, the runs whose
//   NodeIds are above those of every run listed before them; late_ids
//   holds every element of the other runs.
//
// Texts
// - A node's main slice is views[offset] when `indirect`, else the
//   source bytes at `offset` (`size` long; for an element, up to the first
//   byte that ends a name). An element that is `kind_named` takes its name
//   from its kind instead.
// - has_raw only on text nodes; has_raw_start only on elements, with the
//   tag's "<" right before the bytes of the name, unless raw_start_apart,
//   whose tag is in raw_starts. empty_tag counts only with has_raw_start.
// - A node with decoded, has_content, has_raw_end or raw_start_apart set
//   has its key in that side table (an entry outlives a flag an edit
//   clears); the side tables are sorted by key.
// - `buffer` is never changed after the parse and text blocks are never
//   freed or moved, so every view handed out lives as long as the document.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/tree/internal/table.h"
#include "korvel/tree/node.h"

namespace korvel::internal {

inline constexpr uint32_t none = UINT32_MAX;

// Takes `count` consecutive NodeIds from the process-wide counter at once
// and returns the first; NodeId::next takes one.
uint64_t take_node_ids(uint64_t count);

enum NodeFlag : uint8_t {
  attached = 1,          // reachable from the root
  indirect = 2,          // the main slice is views[offset], not a source slice
  has_raw = 4,           // text: the main slice is the verbatim source
  decoded = 8,           // text: its decoded form is in the decoded side table
  has_raw_start = 16,    // element: raw_start runs from 1 byte before the name
  has_raw_end = 32,      // element: raw_end is in the raw_ends side table
  has_content = 64,      // processing instruction: content in its side table
  raw_start_apart = 128,  // element: raw_start is in its side table
};

enum MoreFlag : uint8_t {
  empty_tag = 1,  // element: raw_start ends with "/>"
  listed = 2,     // set only while Document::replace_children checks its nodes
  kind_named = 4,  // element: named by an edit with its kind's own name
};

// The main slice: an element's name (from the offset to the first byte
// that cannot be part of a name, unless indirect), a text run (verbatim
// when has_raw, else the text an edit made), a CDATA section's or comment's
// content, a processing instruction's target.
struct NodeRecord {
  uint32_t parent = none;  // element node, or none
  uint32_t offset = 0;     // into the source, or into views when indirect
  uint32_t size = 0;       // slice length; elements: their ordinal
  NodeType type = NodeType::Text;
  uint8_t flags = 0;
  ElementKind kind;
  uint8_t more = 0;
};

// The slot after an element's record.
struct ElementRecord {
  uint32_t attr_begin = 0;
  uint32_t attr_count = 0;
  uint32_t child_begin = 0;
  uint32_t child_count = 0;
};

union Slot {
  Slot() : node() {}
  NodeRecord node;
  ElementRecord element;
};
static_assert(sizeof(Slot) == 16);

// Consecutive NodeIds of consecutive elements (by ordinal).
struct IdRun {
  uint64_t first_id = 0;
  uint32_t first_ordinal = 0;
  uint32_t count = 0;
};

// NodeId -> element ordinal, for several entries of one NodeId too: open
// addressing in one table that doubles when half full, so that adding an
// entry costs no allocation of its own and a lookup no pointer chase.
// Most NodeIds looked up have no entry: eight bits per entry slot, each
// set for the NodeIds of one hash value, answer nearly all of those from a
// table a sixteenth of the size.
class IdTable {
 public:
  void add(uint64_t id, uint32_t ordinal) {
    if (2 * (count_ + 1) > entries_.size()) grow();
    place(id, ordinal);
    ++count_;
  }
  template <class F>
  void each(uint64_t id, F&& f) const {
    if (entries_.empty() || !may_hold(id)) return;
    const size_t mask = entries_.size() - 1;
    for (size_t i = hash(id) & mask; entries_[i].ordinal != none; i = (i + 1) & mask) {
      if (entries_[i].id == id) f(entries_[i].ordinal);
    }
  }
  size_t size() const { return count_; }

 private:
  struct Entry {
    uint64_t id = 0;
    uint32_t ordinal = none;
  };
  static size_t hash(uint64_t id) {
    const uint64_t h = id * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  // Another hash than the table's, so that NodeIds that share a probe run
  // do not share a bit.
  size_t filter_bit(uint64_t id) const {
    return static_cast<size_t>((id * 0xC2B2AE3D27D4EB4Full) >> 32) & (8 * entries_.size() - 1);
  }
  bool may_hold(uint64_t id) const {
    const size_t bit = filter_bit(id);
    return (filter_[bit / 64] >> (bit % 64)) & 1;
  }
  void place(uint64_t id, uint32_t ordinal) {
    const size_t mask = entries_.size() - 1;
    size_t i = hash(id) & mask;
    while (entries_[i].ordinal != none) i = (i + 1) & mask;
    entries_[i] = Entry{id, ordinal};
    const size_t bit = filter_bit(id);
    filter_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  void grow() {
    std::vector<Entry> old(std::max<size_t>(64, 2 * entries_.size()));
    old.swap(entries_);
    filter_.assign(entries_.size() / 8, 0);
    for (const Entry& e : old) {
      if (e.ordinal != none) place(e.id, e.ordinal);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> filter_;  // eight bits per entry slot
  size_t count_ = 0;
};

// Views keyed by node index, kept in increasing key order: a parse adds
// keys in order (and sorts the one table it fills out of order once at its
// end), and nodes made later have larger indexes than every earlier node.
class SideTable {
 public:
  void add(uint32_t key, std::string_view value) { entries_.emplace_back(key, value); }
  void sort() {
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::string_view find(uint32_t key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& e, uint32_t k) { return e.first < k; });
    return it != entries_.end() && it->first == key ? it->second : std::string_view();
  }
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return entries_.capacity(); }

 private:
  std::vector<std::pair<uint32_t, std::string_view>> entries_;
};

// Bytes written by the document itself, in blocks that are never moved or
// freed before the document.
class TextBlocks {
 public:
  std::string_view copy(std::string_view text);
  // A copy of a short text, shared with the last copy of the same text
  // when it is still remembered: edits give millions of attributes the
  // same few names and values.
  std::string_view copy_short(std::string_view text) {
    if (text.empty() || text.size() > 16) return copy(text);
    const size_t at = (text.size() * 31 + static_cast<unsigned char>(text.front()) * 7 +
                       static_cast<unsigned char>(text.back())) %
                      recent_.size();
    if (recent_[at] != text) recent_[at] = copy(text);
    return recent_[at];
  }
  size_t allocated() const { return allocated_; }

 private:
  static constexpr size_t block_size = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::array<std::string_view, 61> recent_{};
  char* at_ = nullptr;
  size_t left_ = 0;
  size_t allocated_ = 0;
};

// Bytes that end an element name in a start tag.
inline constexpr bool ends_name(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>';
}

struct DocumentStorage {
  std::string buffer;          // the bytes taken over, byte-order mark included
  const char* base = nullptr;  // the source: buffer after the byte-order mark
  size_t source_size = 0;
  size_t prolog_end = 0;
  size_t epilog_begin = 0;
  bool bom = false;
  uint32_t root = none;

  Table<Slot> slots;
  // Elements are numbered (their ordinal) in the order they were made,
  // which is also the order of their slots; the slot of every 8th is kept.
  uint32_t element_count = 0;
  std::vector<uint32_t> element_checkpoints;
  Table<NodeRef> children;
  Table<Attribute> attributes;
  Table<std::string_view> views;  // indirect main slices
  SideTable decoded;                    // texts whose decoded form differs
  SideTable content;                    // processing instruction content
  SideTable raw_ends;
  // Start tags whose name does not follow the "<" (an empty prefix).
  SideTable raw_starts;
  TextBlocks blocks;
  // Room of child and attribute runs that edits have shrunk or moved to
  // the table's end, by element ordinal; a run whose entry is 0 or past the
  // end has exactly its size. Filled only once an edit needs them.
  std::vector<uint32_t> child_capacity;
  std::vector<uint32_t> attr_capacity;

  // By ordinal. A run whose NodeIds are all above those of the runs before
  // it in sorted_runs (a parse's, and those of elements edits make, whose
  // NodeIds are new) is listed there by its index; the elements of the
  // others (copies, which keep their originals' NodeIds) are in late_ids.
  struct SortedRun {
    uint64_t first_id;
    uint32_t run;  // index in id_runs
  };
  std::vector<IdRun> id_runs;
  std::vector<SortedRun> sorted_runs;
  IdTable late_ids;
  // The last NodeId find_id looked up that a sorted run lists and late_ids
  // does not: while late_ids keeps its size, that element is the only one
  // that carries it, found again when it is still attached. Edits look
  // one element up several times in a row. (Documents are used by one
  // thread at a time, lookups included.)
  struct LastLookup {
    uint64_t id = 0;
    uint32_t slot = none;
    size_t late_count = SIZE_MAX;
  };
  mutable LastLookup last_lookup;

  // ---- Reading.
  const NodeRecord& node(NodeRef ref) const { return slots[ref.index].node; }
  NodeRecord& node(NodeRef ref) { return slots[ref.index].node; }
  const NodeRecord& node(uint32_t index) const { return slots[index].node; }
  NodeRecord& node(uint32_t index) { return slots[index].node; }
  const ElementRecord& element_of(NodeRef ref) const { return slots[ref.index + 1].element; }
  ElementRecord& element_of(NodeRef ref) { return slots[ref.index + 1].element; }
  bool valid(NodeRef ref) const { return ref.index < slots.size(); }
  bool is_element(NodeRef ref) const { return valid(ref) && node(ref).type == NodeType::Element; }

  std::string_view main_slice(const NodeRecord& n) const {
    if (n.flags & indirect) return views[n.offset];
    return {base + n.offset, n.size};
  }
  std::string_view name(NodeRef ref) const {
    const NodeRecord& n = node(ref);
    if (n.more & kind_named) return n.kind.name();
    if (n.flags & indirect) return views[n.offset];
    const char* begin = base + n.offset;
    const char* end = base + source_size;
    const char* at = begin;
    while (at != end && !ends_name(static_cast<unsigned char>(*at))) ++at;
    return {begin, static_cast<size_t>(at - begin)};
  }
  // From the "<" before the name to the ">" that ends the tag, outside the
  // quoted values.
  std::string_view raw_start(NodeRef ref) const {
    const NodeRecord& n = node(ref);
    if (n.flags & raw_start_apart) return raw_starts.find(ref.index);
    const std::string_view tag_name = name(ref);
    const char* begin = tag_name.data() - 1;
    const char* at = tag_name.data() + tag_name.size();
    while (*at != '>') {
      if (*at == '"' || *at == '\'') {
        const char quote = *at;
        do ++at;
        while (*at != quote);
      }
      ++at;
    }
    return {begin, static_cast<size_t>(at + 1 - begin)};
  }
  std::span<const NodeRef> child_refs(NodeRef ref) const {
    const ElementRecord& e = element_of(ref);
    return {children.data() + e.child_begin, e.child_count};
  }
  std::span<const Attribute> attribute_run(NodeRef ref) const {
    const ElementRecord& e = element_of(ref);
    return {attributes.data() + e.attr_begin, e.attr_count};
  }
  NodeId id(NodeRef ref) const {
    const uint32_t ordinal = node(ref).size;
    auto run = id_runs.size() == 1 ? id_runs.begin()
                                   : std::upper_bound(id_runs.begin(), id_runs.end(), ordinal,
                                                      [](uint32_t o, const IdRun& r) { return o < r.first_ordinal; }) -
                                         1;
    return NodeId{run->first_id + (ordinal - run->first_ordinal)};
  }

  static constexpr uint32_t checkpoint_shift = 3;
  uint32_t slot_of_ordinal(uint32_t ordinal) const {
    uint32_t slot = element_checkpoints[ordinal >> checkpoint_shift];
    for (uint32_t left = ordinal & ((1u << checkpoint_shift) - 1); left != 0; --left) {
      slot += 2;  // past this element's two slots
      while (node(slot).type != NodeType::Element) ++slot;
    }
    return slot;
  }
  // Numbers a new element (whose slots are the last ones).
  uint32_t next_ordinal(uint32_t slot) {
    const uint32_t ordinal = element_count++;
    if ((ordinal & ((1u << checkpoint_shift) - 1)) == 0) element_checkpoints.push_back(slot);
    node(slot).size = ordinal;
    return ordinal;
  }

  // A run's room under one of the capacity tables.
  uint32_t capacity(const std::vector<uint32_t>& table, NodeRef ref, uint32_t count) const {
    const uint32_t ordinal = node(ref).size;
    return ordinal < table.size() && table[ordinal] != 0 ? table[ordinal] : count;
  }
  bool capacity_listed(const std::vector<uint32_t>& table, NodeRef ref) const {
    const uint32_t ordinal = node(ref).size;
    return ordinal < table.size() && table[ordinal] != 0;
  }
  void set_capacity(std::vector<uint32_t>& table, NodeRef ref, uint32_t room) {
    const uint32_t ordinal = node(ref).size;
    if (ordinal >= table.size()) table.resize(element_count);
    table[ordinal] = room;
  }

  // ---- Building.
  // A node's record (and, for an element, its second slot), detached
  // unless the flags say otherwise.
  uint32_t add_node(NodeType type, uint32_t parent, uint8_t flags) {
    const auto index = static_cast<uint32_t>(slots.size());
    NodeRecord& n = slots.emplace_back().node;
    n.type = type;
    n.parent = parent;
    n.flags = flags;
    if (type == NodeType::Element) slots.emplace_back().element = ElementRecord{};
    return index;
  }
  // Gives an element slot its ordinal and NodeId.
  void add_element(uint32_t slot, NodeId id);
  // Makes the node's main slice a text of the document's own.
  void set_owned_slice(uint32_t node, std::string_view text);
  // Names an element an edit makes or renames; the name of a kind costs
  // no text of its own (edits make millions of labels and locations).
  void set_element_name(uint32_t element, std::string_view name);
  // The attached element with this NodeId, or none.
  uint32_t find_id(NodeId id) const;
};

// The tree's own way to the tables behind a document, and to handles that
// skip the checks of Document::node and Document::element: their callers
// hold a ref they read from the tables.
struct StorageAccess {
  static const DocumentStorage& of(const Document& document) { return *document.storage_; }
  static DocumentStorage& of(Document& document) { return *document.storage_; }
  static Node node(const Document& document, NodeRef ref) { return Node(&document, ref); }
  // `ref` names an element (or is none).
  static Element element(const Document& document, NodeRef ref) { return Element(&document, ref); }
};

inline const DocumentStorage& storage_of(const Document& document) { return StorageAccess::of(document); }
inline DocumentStorage& mutable_storage(Document& document) { return StorageAccess::of(document); }

}  // namespace korvel::internal
