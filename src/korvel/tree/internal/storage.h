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
// order through the slot of every 64th element and a short scan.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
  size_t allocated() const { return allocated_; }

 private:
  static constexpr size_t block_size = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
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
  // While no edit has changed the tree and every processing instruction in
  // it is written as its source reads, the markup is the buffer itself.
  bool edited = false;
  bool pis_verbatim = true;

  std::vector<Slot> slots;
  // Elements are numbered (their ordinal) in the order they were made,
  // which is also the order of their slots; the slot of every 64th is kept.
  uint32_t element_count = 0;
  std::vector<uint32_t> element_checkpoints;
  std::vector<NodeRef> children;
  std::vector<Attribute> attributes;
  std::vector<std::string_view> views;  // indirect main slices
  SideTable decoded;                    // texts whose decoded form differs
  SideTable content;                    // processing instruction content
  SideTable raw_ends;
  // Start tags whose name does not follow the "<" (an empty prefix).
  SideTable raw_starts;
  TextBlocks blocks;
  // Room of child and attribute runs that edits have moved to the table's
  // end, by element slot; a run not listed has exactly its size.
  std::unordered_map<uint32_t, uint32_t> child_capacity;
  std::unordered_map<uint32_t, uint32_t> attr_capacity;

  // By ordinal. The runs [0, sorted_runs) have increasing NodeIds, each
  // above all before it; the elements of later runs are found through
  // late_ids.
  std::vector<IdRun> id_runs;
  size_t sorted_runs = 0;
  std::unordered_multimap<uint64_t, uint32_t> late_ids;  // id -> ordinal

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

  static constexpr uint32_t checkpoint_shift = 6;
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
  // The attached element with this NodeId, or none.
  uint32_t find_id(NodeId id) const;
};

// The document's own code changes its tables through this; everyone else
// reads them through Document::storage.
inline DocumentStorage& mutable_storage(Document& document) {
  return const_cast<DocumentStorage&>(document.storage());
}

}  // namespace korvel::internal
