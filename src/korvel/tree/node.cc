// Handles over a document's tables, the document's own bytes, and the walks.
#include "korvel/tree/node.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "korvel/tree/internal/storage.h"
#include "korvel/tree/internal/walk.h"

namespace korvel {

using internal::DocumentStorage;
using internal::NodeRecord;

namespace internal {

// Hands out count consecutive NodeIds and returns the first one. The atomic fetch_add gives
// concurrent callers disjoint ranges: starting from 1, calls for 3 and then 2 return 1 and 4.
uint64_t take_node_ids(uint64_t count) {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(count, std::memory_order_relaxed);
}

// A bump allocator over fixed blocks. An empty text takes no space and yields an empty view; any
// other text gets a view of its copy that stays valid while the block list lives.
std::string_view TextBlocks::copy(std::string_view text) {
  if (text.empty()) return {};
  // When the text does not fit, the rest of the current block is left unused, unless the text is
  // large enough to get a block of its own.
  if (text.size() > left_) {
    // A text longer than a block gets a block of its own; the current block
    // stays current for the small texts that follow.
    if (text.size() > block_size / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      allocated_ += text.size();
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return {blocks_.back().get(), text.size()};
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
    allocated_ += block_size;
    at_ = blocks_.back().get();
    left_ = block_size;
  }
  std::memcpy(at_, text.data(), text.size());
  std::string_view out(at_, text.size());
  at_ += text.size();
  left_ -= text.size();
  return out;
}

// Copies the text into the blocks and appends a view of it to views; the node's offset then
// becomes an index into views, and the indirect flag says to read it there. Only non-elements have
// their size set from the text.
void DocumentStorage::set_owned_slice(uint32_t index, std::string_view text) {
  NodeRecord& n = node(index);
  views.push_back(blocks.copy(text));
  n.flags |= indirect;
  n.offset = static_cast<uint32_t>(views.size() - 1);
  if (n.type != NodeType::Element) n.size = static_cast<uint32_t>(text.size());
}

// A DocLang name is kept only as its kind and the kind_named flag. Any other name clears that flag
// and stores a copy of its text.
void DocumentStorage::set_element_name(uint32_t index, std::string_view name) {
  NodeRecord& n = node(index);
  n.kind = kind_of_name(name);
  if (!n.kind.is_none()) {
    n.more |= kind_named;
    return;
  }
  n.more &= static_cast<uint8_t>(~kind_named);
  set_owned_slice(index, name);
}

// Records which element ordinal holds a NodeId as runs of consecutive ordinals with consecutive
// ids. Example: a parse giving ids 1 to 1000 to ordinals 0 to 999 makes one run; a copy added next
// with id 5 at ordinal 1000 starts a run that is out of order.
void DocumentStorage::add_element(uint32_t slot, NodeId id) {
  const uint32_t ordinal = next_ordinal(slot);
  if (!id_runs.empty()) {
    IdRun& last = id_runs.back();
    if (last.first_ordinal + last.count == ordinal && last.first_id + last.count == id.value) {
      ++last.count;
      // A run that joined late lists each of its ids in late_ids, since binary search over
      // sorted_runs cannot find it.
      if (sorted_runs.empty() || sorted_runs.back().run != id_runs.size() - 1) late_ids.add(id.value, ordinal);
      return;
    }
  }
  bool in_order = true;
  if (!sorted_runs.empty()) {
    const IdRun& top = id_runs[sorted_runs.back().run];
    // A new run is in order only if its id is at or past the end of the highest sorted run, so
    // sorted_runs stays ascending and no two of its runs overlap.
    in_order = top.first_id + top.count <= id.value;
  }
  id_runs.push_back({id.value, ordinal, 1});
  if (in_order) {
    sorted_runs.push_back({id.value, static_cast<uint32_t>(id_runs.size() - 1)});
  } else {
    late_ids.add(id.value, ordinal);
  }
}

namespace {

// Whether the attached node a comes before the attached node b in
// pre-order: below the deepest ancestor they share, the child run of that
// ancestor holds the branch of a first.
bool precedes(const DocumentStorage& s, uint32_t a, uint32_t b) {
  // Each chain runs from the node up to the root, so the shared ancestors sit at the ends of both
  // chains and are stripped from there.
  std::vector<uint32_t> up_a, up_b;
  for (uint32_t at = a; at != none; at = s.node(at).parent) up_a.push_back(at);
  for (uint32_t at = b; at != none; at = s.node(at).parent) up_b.push_back(at);
  size_t i = up_a.size(), j = up_b.size();
  while (i != 0 && j != 0 && up_a[i - 1] == up_b[j - 1]) {
    --i;
    --j;
  }
  // All of a's chain is shared, so a is b itself or one of b's ancestors, and comes first in
  // pre-order.
  if (i == 0) return true;  // a is b or holds it
  if (j == 0) return false;
  // up_a[i] is the deepest shared ancestor; whichever of the two branches comes first among its
  // children decides the order.
  for (NodeRef child : s.child_refs(NodeRef{up_a[i]})) {
    if (child.index == up_a[i - 1]) return true;
    if (child.index == up_b[j - 1]) return false;
  }
  return false;
}

}  // namespace

// Returns the attached element holding id, or none. The cached answer is used only while no late
// id has been added since it was stored, and only if that element is still attached.
uint32_t DocumentStorage::find_id(NodeId id) const {
  if (id.value == last_lookup.id && late_ids.size() == last_lookup.late_count) {
    return (node(last_lookup.slot).flags & attached) ? last_lookup.slot : none;
  }
  // Identities are unique in a document unless a copy of an element was
  // put in beside it; then the first in pre-order is the one.
  uint32_t found = none;
  auto consider = [&](uint32_t slot) {
    if (!(node(slot).flags & attached)) return;
    if (found == none || precedes(*this, slot, found)) found = slot;
  };
  // Most NodeIds asked for are the parse's, in the first run: no search.
  uint32_t listed_slot = none;
  auto in_run = [&](const IdRun& run) {
    // Unsigned subtraction: an id below first_id wraps to a huge value and fails the count test.
    if (id.value - run.first_id >= run.count) return false;
    listed_slot = slot_of_ordinal(run.first_ordinal + static_cast<uint32_t>(id.value - run.first_id));
    consider(listed_slot);
    return true;
  };
  // The first sorted run is tried first. Otherwise upper_bound finds the first run starting above
  // id, and the run before it is the only one that can hold id. Example: run starts 1, 2000 and
  // 5000 with id 3000 select the run at 2000.
  if (!sorted_runs.empty() && id.value >= sorted_runs.front().first_id && !in_run(id_runs[sorted_runs.front().run])) {
    auto listed = std::upper_bound(sorted_runs.begin() + 1, sorted_runs.end(), id.value,
                                   [](uint64_t v, const SortedRun& r) { return v < r.first_id; });
    in_run(id_runs[(--listed)->run]);
  }
  bool copies = false;
  // Every late listing of the id is checked; any one of them marks the id as copied and keeps the
  // answer out of the cache.
  late_ids.each(id.value, [&](uint32_t ordinal) {
    copies = true;
    consider(slot_of_ordinal(ordinal));
  });
  // Held by one element only, the NodeId can name no other until an
  // element that keeps an older NodeId is added: new sorted runs hold
  // NodeIds above every listed one.
  if (listed_slot != none && !copies) last_lookup = {id.value, listed_slot, late_ids.size()};
  return found;
}

}  // namespace internal

NodeId NodeId::next() { return NodeId{internal::take_node_ids(1)}; }

// ---- Node.

const DocumentStorage& Node::tables() const {
  // A null handle stops here, before any table is read.
  KORVEL_CHECK(ref_, "a null node handle was read");
  return internal::storage_of(*document_);
}

NodeType Node::type() const { return tables().node(ref_).type; }

Element Node::element() const {
  if (!is_element()) return Element();
  return Element(document_, ref_);
}

std::string_view Node::text() const {
  const DocumentStorage& s = tables();
  const NodeRecord& n = s.node(ref_);
  if (n.type == NodeType::Element) return {};
  // Decoded text lives in a separate map keyed by node index; only when the flag is clear is the
  // node's own slice the text.
  if (n.flags & internal::decoded) return s.decoded.find(ref_.index);
  return s.main_slice(n);
}

std::optional<std::string_view> Node::raw() const {
  const DocumentStorage& s = tables();
  const NodeRecord& n = s.node(ref_);
  // Returns the same slice text() gives for an undecoded node, so raw and text differ only for
  // decoded text.
  if (n.type != NodeType::Text || !(n.flags & internal::has_raw)) return std::nullopt;
  return s.main_slice(n);
}

std::optional<std::string_view> Node::content() const {
  const DocumentStorage& s = tables();
  const NodeRecord& n = s.node(ref_);
  if (!(n.flags & internal::has_content)) return std::nullopt;
  return s.content.find(ref_.index);
}

Element Node::parent() const {
  const uint32_t p = tables().node(ref_).parent;
  return p == internal::none ? Element() : Element(document_, NodeRef{p});
}

// ---- Element.

std::string_view Element::name() const { return tables().name(ref_); }

ElementKind Element::kind() const { return tables().node(ref_).kind; }

NodeId Element::id() const { return tables().id(ref_); }

std::optional<std::string_view> Element::raw_start() const {
  const DocumentStorage& s = tables();
  if (!(s.node(ref_).flags & internal::has_raw_start)) return std::nullopt;
  return s.raw_start(ref_);
}

std::optional<std::string_view> Element::raw_end() const {
  const DocumentStorage& s = tables();
  if (!(s.node(ref_).flags & internal::has_raw_end)) return std::nullopt;
  return s.raw_ends.find(ref_.index);
}

// The empty-tag bit is reported only while the element keeps its raw start tag.
bool Element::is_empty_element_tag() const {
  const internal::NodeRecord& n = tables().node(ref_);
  return (n.flags & internal::has_raw_start) && (n.more & internal::empty_tag);
}

std::span<const Attribute> Element::attributes() const { return tables().attribute_run(ref_); }

// A linear scan that returns the value of the first attribute whose name matches exactly.
std::optional<std::string_view> Element::attribute(std::string_view attr_name) const {
  for (const Attribute& a : attributes()) {
    if (a.name == attr_name) return a.value;
  }
  return std::nullopt;
}

Children Element::children() const { return Children(document_, tables().child_refs(ref_)); }

size_t Element::child_count() const { return tables().element_of(ref_).child_count; }

Node Element::child(size_t index) const {
  const std::span<const NodeRef> kids = tables().child_refs(ref_);
  KORVEL_CHECK(index < kids.size(), "a child past the end of an element was asked for");
  return Node(document_, kids[index]);
}

// Found by a linear search of the parent's children, so the cost grows with the number of
// siblings.
std::optional<size_t> Element::index_in_parent() const {
  const DocumentStorage& s = tables();
  const uint32_t p = s.node(ref_).parent;
  if (p == internal::none) return std::nullopt;
  std::span<const NodeRef> siblings = s.child_refs(NodeRef{p});
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i] == ref_) return i;
  }
  return std::nullopt;
}

// The child index just past the count-th element child. Example: children text, element, comment,
// element with count 2 give 4. A count of 0 gives 0, and fewer elements than count give nullopt.
std::optional<size_t> Element::position_after_elements(uint64_t count) const {
  if (count == 0) return 0;
  // A tight loop over the records, so that the reads of children far apart
  // in the table overlap: a root child of a large document is a cache miss.
  const DocumentStorage& s = tables();
  const std::span<const NodeRef> kids = s.child_refs(ref_);
  uint64_t seen = 0;
  for (size_t i = 0; i < kids.size(); ++i) {
    // The comparison adds 1 for an element child and 0 for any other node.
    seen += s.node(kids[i]).type == NodeType::Element;
    if (seen == count) return i + 1;
  }
  return std::nullopt;
}

// ---- Document.

Document::Document() : storage_(std::make_unique<DocumentStorage>()) {}
// A moved-from Document has a null storage_, which is why the accessors below test it before
// reading.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Both prolog and epilog are empty when there is no storage or no base pointer.
std::string_view Document::prolog() const {
  if (!storage_ || !storage_->base) return {};
  return {storage_->base, storage_->prolog_end};
}

std::string_view Document::epilog() const {
  if (!storage_ || !storage_->base) return {};
  return {storage_->base + storage_->epilog_begin, storage_->source_size - storage_->epilog_begin};
}

bool Document::bom() const { return storage_ && storage_->bom; }

std::string_view Document::source() const { return storage_ ? std::string_view(storage_->buffer) : std::string_view(); }

Element Document::root() const {
  if (!storage_ || storage_->root == internal::none) return Element();
  return Element(this, NodeRef{storage_->root});
}

Node Document::node(NodeRef ref) const {
  // A null ref passes the check and gives a null Node; any other ref must be within the table.
  KORVEL_CHECK(!ref || (storage_ && storage_->valid(ref)), "a node past the end of the table was asked for");
  return Node(this, ref);
}

Element Document::element(NodeRef ref) const {
  KORVEL_CHECK(!ref || (storage_ && storage_->is_element(ref)),
               "an element was asked for by the ref of another kind of node");
  return Element(this, ref);
}

Element Document::element(NodeId id) const {
  if (!storage_) return Element();
  // A NodeId no attached element holds gives a null Element.
  const uint32_t node = storage_->find_id(id);
  return node == internal::none ? Element() : Element(this, NodeRef{node});
}

Document::Footprint Document::footprint() const {
  Footprint f;
  if (!storage_) return f;
  const DocumentStorage& s = *storage_;
  f.elements = s.element_count;
  // Every node is counted once: with 10 elements and 5 other nodes there are 25 slots, so nodes is
  // 15.
  f.nodes = s.slots.size() - s.element_count;  // an element takes two slots
  f.attributes = s.attributes.size();
  f.bytes = s.slots.size() * sizeof(internal::Slot) + s.element_checkpoints.size() * sizeof(uint32_t) +
            s.children.size() * sizeof(NodeRef) + s.attributes.size() * sizeof(Attribute) + s.blocks.allocated() +
            s.views.size() * sizeof(std::string_view) +
            (s.decoded.size() + s.content.size() + s.raw_ends.size() + s.raw_starts.size()) *
                sizeof(std::pair<uint32_t, std::string_view>);
  return f;
}

// ---- Walks.

NodeWalk::NodeWalk(Node start)
    : document_(start ? &start.document() : nullptr),
      storage_(start ? &internal::storage_of(start.document()) : nullptr),
      run_size_(start ? 1 : 0),
      start_(start.ref()) {}

// The walk reads its start nodes through run_; an empty run leaves storage_ null, since no
// document can be reached from it.
NodeWalk::NodeWalk(Children run)
    : document_(run.empty() ? nullptr : &run[0].document()),
      storage_(run.empty() ? nullptr : &internal::storage_of(run[0].document())),
      run_(run.refs().data()),
      run_size_(static_cast<uint32_t>(run.size())) {}

// The out-of-line form of the step that next_node inlines; it yields enter and leave events for
// every node.
std::optional<NodeWalk::Event> NodeWalk::next() {
  Event event;
  if (!internal::WalkStep::next<false>(*this, event)) return std::nullopt;
  return event;
}

// With elements_only set, the step skips every non-element node, so each event here can be
// rewrapped as an Element.
std::optional<Walk::Event> Walk::next() {
  NodeWalk::Event event;
  if (!internal::WalkStep::next<true>(nodes_, event)) return std::nullopt;
  return Event{Element(&event.node.document(), event.node.ref()), event.enter, event.depth};
}

}  // namespace korvel
