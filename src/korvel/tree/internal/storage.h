// The tables behind a Document's handles.
//
// Every node is a 16-byte record in one table, addressed by its NodeRef.
// Elements have a second record in the element table; an element's
// children are one contiguous run of NodeRefs in the children table, and
// its attributes one contiguous run of the attribute table. Texts are
// slices of the source the document took over, or of text blocks the
// document writes for decoded values and edits; a block never moves, so a
// view into one lives as long as the document. What few nodes need (a
// text's decoded form when it differs from its source, a processing
// instruction's content, a verbatim end tag) sits in small side tables
// keyed by node index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/tree/node.h"

namespace korvel::internal {

inline constexpr uint32_t none = UINT32_MAX;

enum NodeFlag : uint8_t {
  attached = 1,       // reachable from the root
  indirect = 2,       // the main slice is views[offset], not a source slice
  has_raw = 4,        // text: the main slice is the verbatim source
  decoded = 8,        // text: its decoded form is in the decoded side table
  has_raw_start = 16,  // element: raw_start is the name's bytes from 1 before
  has_raw_end = 32,   // element: raw_end is in the raw_ends side table
  has_content = 64,   // processing instruction: content in its side table
  raw_start_apart = 128,  // element: raw_start is in its side table
};

// The main slice: an element's name (its length in the element record), a
// text run (verbatim when has_raw, else the text an edit made), a CDATA
// section's or comment's content, a processing instruction's target.
struct NodeRecord {
  uint32_t parent = none;  // element node, or none
  uint32_t offset = 0;     // into the source, or into views when indirect
  uint32_t size = 0;       // slice length; elements: their element index
  NodeType type = NodeType::Text;
  uint8_t flags = 0;
  ElementKind kind;
  uint8_t spare = 0;
};
static_assert(sizeof(NodeRecord) == 16);

struct ElementRecord {
  uint64_t id = 0;
  uint32_t node = none;
  uint32_t name_size = 0;
  uint32_t raw_start_size = 0;  // starts 1 byte before the name
  uint32_t attr_begin = 0;
  uint32_t attr_count = 0;
  uint32_t child_begin = 0;
  uint32_t child_count = 0;
  uint32_t child_capacity = 0;  // room of the run at child_begin
};
static_assert(sizeof(ElementRecord) == 40);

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

struct DocumentStorage {
  std::string buffer;          // the bytes taken over, byte-order mark included
  const char* base = nullptr;  // the source: buffer after the byte-order mark
  size_t source_size = 0;
  size_t prolog_end = 0;
  size_t epilog_begin = 0;
  bool bom = false;
  uint32_t root = none;

  std::vector<NodeRecord> nodes;
  std::vector<ElementRecord> elements;
  std::vector<NodeRef> children;
  std::vector<Attribute> attributes;
  std::vector<std::string_view> views;  // indirect main slices
  SideTable decoded;                    // texts whose decoded form differs
  SideTable content;                    // processing instruction content
  SideTable raw_ends;
  // Start tags whose name does not follow the "<" (an empty prefix).
  SideTable raw_starts;
  TextBlocks blocks;
  // Room of attribute runs that edits have moved to the table's end.
  std::unordered_map<uint32_t, uint32_t> attr_capacity;

  // The elements [0, ids_sorted) have increasing NodeIds; the others are
  // found through late_ids.
  size_t ids_sorted = 0;
  std::unordered_multimap<uint64_t, uint32_t> late_ids;  // id -> element index

  // ---- Reading.
  const NodeRecord& node(NodeRef ref) const { return nodes[ref.index]; }
  const ElementRecord& element_of(NodeRef ref) const { return elements[nodes[ref.index].size]; }
  ElementRecord& element_of(NodeRef ref) { return elements[nodes[ref.index].size]; }
  bool valid(NodeRef ref) const { return ref.index < nodes.size(); }
  bool is_element(NodeRef ref) const { return valid(ref) && nodes[ref.index].type == NodeType::Element; }

  std::string_view main_slice(const NodeRecord& n) const {
    if (n.flags & indirect) return views[n.offset];
    return {base + n.offset, n.size};
  }
  std::string_view name(NodeRef ref) const {
    const NodeRecord& n = nodes[ref.index];
    if (n.flags & indirect) return views[n.offset];
    return {base + n.offset, elements[n.size].name_size};
  }
  std::string_view raw_start(NodeRef ref) const {
    if (nodes[ref.index].flags & raw_start_apart) return raw_starts.find(ref.index);
    return {name(ref).data() - 1, element_of(ref).raw_start_size};
  }
  std::span<const NodeRef> child_refs(NodeRef ref) const {
    const ElementRecord& e = element_of(ref);
    return {children.data() + e.child_begin, e.child_count};
  }
  std::span<const Attribute> attribute_run(NodeRef ref) const {
    const ElementRecord& e = element_of(ref);
    return {attributes.data() + e.attr_begin, e.attr_count};
  }

  // ---- Building.
  uint32_t add_node(NodeType type, uint32_t parent, uint8_t flags) {
    NodeRecord& n = nodes.emplace_back();
    n.type = type;
    n.parent = parent;
    n.flags = flags;
    return static_cast<uint32_t>(nodes.size() - 1);
  }
  // Makes the node's main slice a text of the document's own.
  void set_owned_slice(uint32_t node, std::string_view text);
  // Records an element made after the parse in the NodeId index.
  void index_id(uint32_t element);
  // The attached element with this NodeId, or none.
  uint32_t find_id(NodeId id) const;
};

// The document's own code changes its tables through this; everyone else
// reads them through Document::storage.
inline DocumentStorage& mutable_storage(Document& document) {
  return const_cast<DocumentStorage&>(document.storage());
}

}  // namespace korvel::internal
