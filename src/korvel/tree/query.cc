// Reading text out of subtrees, and changing a document: attributes,
// names, child runs, new nodes and copies. Trees may be nested a million
// levels deep, so every walk below is the tree's own, which keeps its
// stack off the call stack.
#include <algorithm>
#include <string>
#include <utility>

#include "korvel/tree/internal/storage.h"
#include "korvel/tree/internal/walk.h"
#include "korvel/tree/node.h"

namespace korvel {

using internal::DocumentStorage;
using internal::ElementRecord;
using internal::NodeRecord;

namespace {

// Appends the text of one node, or of a run of nodes, and their
// descendants in document order.
template <class Start>
void append_nodes_text(const DocumentStorage& s, Start start, std::string& out) {
  NodeWalk walk(start);
  for (NodeWalk::Event event; internal::next_node(walk, event);) {
    const NodeRef ref = event.node.ref();
    if (event.type == NodeType::Text) {
      const NodeRecord& n = s.node(ref);
      out += (n.flags & internal::decoded) ? s.decoded.find(ref.index) : s.main_slice(n);
    } else if (event.type == NodeType::CData) {
      out += s.main_slice(s.node(ref));
    }
  }
}

bool ends_empty(const DocumentStorage& s, NodeRef ref) {
  const NodeRecord& n = s.node(ref);
  return (n.flags & internal::has_raw_start) && (n.more & internal::empty_tag);
}

void drop_tags(DocumentStorage& s, NodeRef ref) {
  s.node(ref).flags &=
      static_cast<uint8_t>(~(internal::has_raw_start | internal::raw_start_apart | internal::has_raw_end));
}

// Sets or clears the attached flag on a subtree's nodes.
void mark_attached(const Document& d, DocumentStorage& s, NodeRef top, bool attached) {
  auto mark = [&](NodeRef ref) {
    NodeRecord& n = s.node(ref);
    if (attached) {
      n.flags |= internal::attached;
    } else {
      n.flags &= static_cast<uint8_t>(~internal::attached);
    }
  };
  // Most nodes an edit puts in or takes out are leaves or empty elements:
  // no walk (and no stack) for them.
  if (s.node(top).type != NodeType::Element || s.element_of(top).child_count == 0) {
    mark(top);
    return;
  }
  NodeWalk walk(d.node(top));
  for (NodeWalk::Event event; internal::next_node(walk, event);) {
    if (event.enter) mark(event.node.ref());
  }
}

// Gives an element's attribute run room for one more, moving it to the
// end of the table with spare room when it has none.
void reserve_attribute(DocumentStorage& s, NodeRef ref) {
  ElementRecord& e = s.element_of(ref);
  if (e.attr_count < s.capacity(s.attr_capacity, ref, e.attr_count)) return;
  // A run already at the table's end grows in place.
  if (e.attr_begin + e.attr_count == s.attributes.size()) {
    s.attributes.emplace_back();
    s.set_capacity(s.attr_capacity, ref, e.attr_count + 1);
    return;
  }
  // Doubling keeps the moves of a growing run logarithmic; most runs that
  // move get one attribute (and had none or one), so no room beyond that.
  const uint32_t room = std::max<uint32_t>(e.attr_count + 1, 2 * e.attr_count);
  const auto begin = static_cast<uint32_t>(s.attributes.size());
  s.attributes.resize(s.attributes.size() + room);
  std::copy_n(s.attributes.begin() + e.attr_begin, e.attr_count, s.attributes.begin() + begin);
  e.attr_begin = begin;
  s.set_capacity(s.attr_capacity, ref, room);
}

// A detached element without attributes or children, not yet named.
uint32_t new_element(DocumentStorage& s) {
  const uint32_t n = s.add_node(NodeType::Element, internal::none, 0);
  ElementRecord& e = s.element_of(NodeRef{n});
  e.attr_begin = static_cast<uint32_t>(s.attributes.size());
  e.child_begin = static_cast<uint32_t>(s.children.size());
  return n;
}

MutationError error(MutationError::Kind kind, size_t index = 0, size_t end = 0, size_t count = 0) {
  return MutationError{kind, index, end, count};
}

}  // namespace

std::string MutationError::message() const {
  switch (kind) {
    case Kind::NotElement:
      return "the node is not an element";
    case Kind::ParentNotElement:
      return "the parent is not an element";
    case Kind::NoSuchNode:
      return "no such node";
    case Kind::NotDetached:
      return "the node to insert is not detached";
    case Kind::InsertedTwice:
      return "a node is inserted twice";
    case Kind::IntoItself:
      return "a node cannot be inserted into itself";
    case Kind::RunOutOfRange:
      return "children " + std::to_string(index) + ".." + std::to_string(end) + " are out of range (the element has " +
             std::to_string(count) + ")";
    case Kind::ChildOutOfRange:
      return "child index " + std::to_string(index) + " is out of range (the element has " + std::to_string(count) +
             " children)";
    case Kind::AttributeOutOfRange:
      return "attribute index " + std::to_string(index) + " is out of range (the element has " +
             std::to_string(count) + " attributes)";
  }
  return "unknown mutation error";
}

std::string Element::text() const {
  std::string out;
  append_text(out);
  return out;
}

void Element::append_text(std::string& out) const { append_nodes_text(tables(), Node(*this), out); }

std::string nodes_text(Children run) {
  std::string out;
  if (!run.empty()) append_nodes_text(internal::storage_of(run[0].document()), run, out);
  return out;
}

// ---- Making nodes.

NodeRef Document::create_element(std::string_view name, NodeId id) {
  DocumentStorage& s = *storage_;
  const uint32_t n = new_element(s);
  s.set_element_name(n, name);
  s.add_element(n, id);
  return NodeRef{n};
}

NodeRef Document::create_element(ElementKind kind, NodeId id) {
  DocumentStorage& s = *storage_;
  const uint32_t n = new_element(s);
  NodeRecord& record = s.node(n);
  record.kind = kind;
  record.more |= internal::kind_named;
  s.add_element(n, id);
  return NodeRef{n};
}

NodeRef Document::create_text(std::string_view text) {
  DocumentStorage& s = *storage_;
  const uint32_t n = s.add_node(NodeType::Text, internal::none, 0);
  s.set_owned_slice(n, text);
  return NodeRef{n};
}

NodeRef Document::create_cdata(std::string_view text) {
  DocumentStorage& s = *storage_;
  const uint32_t n = s.add_node(NodeType::CData, internal::none, 0);
  s.set_owned_slice(n, text);
  return NodeRef{n};
}

NodeRef Document::import(Node node) {
  DocumentStorage& s = *storage_;
  KORVEL_CHECK(node, "a null node handle was imported");
  const DocumentStorage& from = internal::storage_of(node.document());
  const bool same = &from == &s;
  // A view into the source document: kept as it is when the document is
  // this one (its bytes live as long as the document), else copied.
  auto own = [&](std::string_view text) { return same ? text : s.blocks.copy(text); };

  // Copies one node without its children; an element gets a child run of
  // its final size, filled as its children are copied.
  auto copy = [&](NodeRef src, uint32_t parent) -> uint32_t {
    const uint8_t keep =
        from.node(src).flags & static_cast<uint8_t>(internal::has_raw | internal::decoded | internal::has_raw_start |
                                                    internal::has_raw_end | internal::has_content |
                                                    internal::raw_start_apart);
    const uint32_t n = s.add_node(from.node(src).type, parent, keep);  // may move the source's tables
    const NodeRecord& source = from.node(src);
    if (source.type == NodeType::Element) {
      const ElementRecord se = from.element_of(src);
      ElementRecord e;
      e.child_count = se.child_count;
      e.child_begin = static_cast<uint32_t>(s.children.size());
      e.attr_begin = static_cast<uint32_t>(s.attributes.size());
      e.attr_count = se.attr_count;
      const NodeId id = from.id(src);
      const ElementKind kind = source.kind;
      const uint8_t more = source.more;
      std::string_view name = from.name(src);
      if (source.flags & internal::raw_start_apart) {
        s.raw_starts.add(n, own(from.raw_start(src)));
        name = own(name);
      } else if (source.flags & internal::has_raw_start) {
        // The name stays a slice of the verbatim tag, one byte in.
        name = own(from.raw_start(src)).substr(1, name.size());
      } else {
        name = own(name);
      }
      if (source.flags & internal::has_raw_end) s.raw_ends.add(n, own(from.raw_ends.find(src.index)));
      for (uint32_t i = 0; i < se.attr_count; ++i) {
        const Attribute a = from.attributes[se.attr_begin + i];  // (the table may move when it is this one's)
        s.attributes.push_back(Attribute{own(a.name), own(a.value)});
      }
      s.children.resize(s.children.size() + e.child_count);
      s.element_of(NodeRef{n}) = e;
      NodeRecord& made = s.node(n);
      made.kind = kind;
      made.more = more & static_cast<uint8_t>(~internal::kind_named);  // the name is in views
      s.views.push_back(name);
      made.flags |= internal::indirect;
      made.offset = static_cast<uint32_t>(s.views.size() - 1);
      s.add_element(n, id);
      return n;
    }
    const std::string_view main = from.main_slice(source);
    std::string_view decoded_text;
    if (source.flags & internal::decoded) decoded_text = from.decoded.find(src.index);
    std::string_view content_text;
    if (source.flags & internal::has_content) content_text = from.content.find(src.index);
    s.views.push_back(own(main));
    NodeRecord& made = s.node(n);
    made.flags |= internal::indirect;
    made.offset = static_cast<uint32_t>(s.views.size() - 1);
    made.size = static_cast<uint32_t>(main.size());
    if (made.flags & internal::decoded) s.decoded.add(n, own(decoded_text));
    if (made.flags & internal::has_content) s.content.add(n, own(content_text));
    return n;
  };

  const uint32_t top = copy(node.ref(), internal::none);
  if (s.node(top).type != NodeType::Element || s.element_of(NodeRef{top}).child_count == 0) return NodeRef{top};
  // Per open copy, its node and the position its next child takes.
  struct Made {
    uint32_t node;
    uint32_t next;
  };
  std::vector<Made> open;
  NodeWalk walk(node);
  NodeWalk::Event event;
  internal::next_node(walk, event);  // the top, copied above
  open.push_back({top, 0});
  while (internal::next_node(walk, event)) {
    if (!event.enter) {
      open.pop_back();
      continue;
    }
    const uint32_t parent = open.back().node;
    const uint32_t i = open.back().next++;
    const uint32_t n = copy(event.node.ref(), parent);  // may move the tables
    s.children[s.element_of(NodeRef{parent}).child_begin + i] = NodeRef{n};
    if (event.type == NodeType::Element) open.push_back({n, 0});
  }
  return NodeRef{top};
}

// ---- Attributes and names.

std::expected<AttributeChange, MutationError> Document::set_attribute(NodeRef element, std::string_view name,
                                                                     std::string_view value) {
  DocumentStorage& s = *storage_;
  if (!s.is_element(element)) return std::unexpected(error(MutationError::Kind::NotElement));
  drop_tags(s, element);
  ElementRecord& e = s.element_of(element);
  for (uint32_t i = 0; i < e.attr_count; ++i) {
    Attribute& a = s.attributes[e.attr_begin + i];
    if (a.name == name) {
      AttributeChange change{i, std::string(a.value)};
      a.value = s.blocks.copy_short(value);
      return change;
    }
  }
  const size_t index = e.attr_count;
  if (auto put = insert_attribute(element, index, name, value); !put) return std::unexpected(put.error());
  return AttributeChange{index, std::nullopt};
}

std::expected<std::optional<std::pair<size_t, std::string>>, MutationError> Document::remove_attribute(
    NodeRef element, std::string_view name) {
  DocumentStorage& s = *storage_;
  if (!s.is_element(element)) return std::unexpected(error(MutationError::Kind::NotElement));
  const std::span<const Attribute> attrs = s.attribute_run(element);
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (attrs[i].name == name) {
      std::pair<size_t, std::string> removed{i, std::string(attrs[i].value)};
      if (auto out = erase_attribute(element, i); !out) return std::unexpected(out.error());
      return removed;
    }
  }
  return std::nullopt;
}

std::expected<void, MutationError> Document::insert_attribute(NodeRef element, size_t index, std::string_view name,
                                                              std::string_view value) {
  DocumentStorage& s = *storage_;
  if (!s.is_element(element)) return std::unexpected(error(MutationError::Kind::NotElement));
  if (const uint32_t count = s.element_of(element).attr_count; index > count) {
    return std::unexpected(error(MutationError::Kind::AttributeOutOfRange, index, 0, count));
  }
  drop_tags(s, element);
  reserve_attribute(s, element);
  ElementRecord& e = s.element_of(element);
  auto run = s.attributes.begin() + e.attr_begin;
  std::copy_backward(run + static_cast<ptrdiff_t>(index), run + e.attr_count, run + e.attr_count + 1);
  run[static_cast<ptrdiff_t>(index)] = Attribute{s.blocks.copy_short(name), s.blocks.copy_short(value)};
  ++e.attr_count;
  return {};
}

std::expected<void, MutationError> Document::erase_attribute(NodeRef element, size_t index) {
  DocumentStorage& s = *storage_;
  if (!s.is_element(element)) return std::unexpected(error(MutationError::Kind::NotElement));
  ElementRecord& e = s.element_of(element);
  if (index >= e.attr_count) {
    return std::unexpected(error(MutationError::Kind::AttributeOutOfRange, index, 0, e.attr_count));
  }
  drop_tags(s, element);
  if (!s.capacity_listed(s.attr_capacity, element)) s.set_capacity(s.attr_capacity, element, e.attr_count);
  auto run = s.attributes.begin() + e.attr_begin;
  std::copy(run + static_cast<ptrdiff_t>(index) + 1, run + e.attr_count, run + static_cast<ptrdiff_t>(index));
  --e.attr_count;
  return {};
}

std::expected<void, MutationError> Document::rename(NodeRef element, std::string_view name) {
  DocumentStorage& s = *storage_;
  if (!s.is_element(element)) return std::unexpected(error(MutationError::Kind::NotElement));
  drop_tags(s, element);
  s.set_element_name(element.index, name);
  return {};
}

// ---- Child runs.

std::expected<std::vector<NodeRef>, MutationError> Document::replace_children(NodeRef parent, size_t begin,
                                                                              size_t end,
                                                                              std::span<const NodeRef> nodes) {
  DocumentStorage& s = *storage_;
  if (!s.is_element(parent)) return std::unexpected(error(MutationError::Kind::ParentNotElement));
  const size_t count = s.element_of(parent).child_count;
  if (begin > end || end > count) return std::unexpected(error(MutationError::Kind::RunOutOfRange, begin, end, count));
  // Every new node must be detached, given once, and must not hold the
  // parent (which, when the parent is attached, none of them can).
  const bool parent_attached = s.node(parent).flags & internal::attached;
  {
    // A node given twice is found by a mark on its record, set on the way
    // through and cleared on the way back, so that the check is linear.
    size_t checked = 0;
    MutationError::Kind refused = MutationError::Kind::NoSuchNode;
    for (; checked < nodes.size(); ++checked) {
      const NodeRef n = nodes[checked];
      if (!s.valid(n)) {
        refused = MutationError::Kind::NoSuchNode;
        break;
      }
      NodeRecord& record = s.node(n);
      if (record.parent != internal::none || n.index == s.root || n == parent) {
        refused = MutationError::Kind::NotDetached;
        break;
      }
      if (record.more & internal::listed) {
        refused = MutationError::Kind::InsertedTwice;
        break;
      }
      record.more |= internal::listed;
    }
    for (size_t i = 0; i < checked; ++i) s.node(nodes[i]).more &= static_cast<uint8_t>(~internal::listed);
    if (checked != nodes.size()) return std::unexpected(error(refused));
  }
  if (!parent_attached && !nodes.empty()) {
    uint32_t top = parent.index;
    while (s.node(top).parent != internal::none) top = s.node(top).parent;
    if (std::find(nodes.begin(), nodes.end(), NodeRef{top}) != nodes.end()) {
      return std::unexpected(error(MutationError::Kind::IntoItself));
    }
  }

  std::vector<NodeRef> removed;
  {
    const std::span<const NodeRef> run = s.child_refs(parent);
    removed.assign(run.begin() + static_cast<ptrdiff_t>(begin), run.begin() + static_cast<ptrdiff_t>(end));
  }
  const size_t new_count = count - (end - begin) + nodes.size();
  ElementRecord* e = &s.element_of(parent);
  const bool listed = s.capacity_listed(s.child_capacity, parent);
  const size_t capacity = s.capacity(s.child_capacity, parent, static_cast<uint32_t>(count));
  if (new_count > capacity) {
    // Moved to the table's end with room to spare, so that a run that keeps
    // growing moves a logarithmic number of times.
    const size_t room = std::max<size_t>({4, new_count, 2 * capacity});
    const auto at = static_cast<uint32_t>(s.children.size());
    s.children.resize(s.children.size() + room);
    std::copy_n(s.children.begin() + e->child_begin, e->child_count, s.children.begin() + at);
    e->child_begin = at;
    s.set_capacity(s.child_capacity, parent, static_cast<uint32_t>(room));
  } else if (!listed && new_count < count) {
    s.set_capacity(s.child_capacity, parent, static_cast<uint32_t>(count));
  }
  auto run = s.children.begin() + e->child_begin;
  const auto tail_from = static_cast<ptrdiff_t>(end);
  const auto tail_to = static_cast<ptrdiff_t>(begin + nodes.size());
  if (tail_to > tail_from) {
    std::copy_backward(run + tail_from, run + static_cast<ptrdiff_t>(count), run + static_cast<ptrdiff_t>(new_count));
  } else if (tail_to < tail_from) {
    std::copy(run + tail_from, run + static_cast<ptrdiff_t>(count), run + tail_to);
  }
  std::copy(nodes.begin(), nodes.end(), run + static_cast<ptrdiff_t>(begin));
  e->child_count = static_cast<uint32_t>(new_count);

  for (NodeRef r : removed) {
    s.node(r).parent = internal::none;
    if (parent_attached) mark_attached(*this, s, r, false);
  }
  for (NodeRef n : nodes) {
    s.node(n).parent = parent.index;
    if (parent_attached) mark_attached(*this, s, n, true);
  }
  if (new_count != 0 && ends_empty(s, parent)) {
    s.node(parent).flags &= static_cast<uint8_t>(~(internal::has_raw_start | internal::raw_start_apart));
  }
  return removed;
}

std::expected<void, MutationError> Document::insert_child(NodeRef parent, size_t index, NodeRef node) {
  if (!storage_->is_element(parent)) return std::unexpected(error(MutationError::Kind::ParentNotElement));
  const size_t count = storage_->element_of(parent).child_count;
  if (index > count) return std::unexpected(error(MutationError::Kind::ChildOutOfRange, index, 0, count));
  auto done = replace_children(parent, index, index, std::span<const NodeRef>(&node, 1));
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<NodeRef, MutationError> Document::remove_child(NodeRef parent, size_t index) {
  if (!storage_->is_element(parent)) return std::unexpected(error(MutationError::Kind::ParentNotElement));
  const size_t count = storage_->element_of(parent).child_count;
  if (index >= count) return std::unexpected(error(MutationError::Kind::ChildOutOfRange, index, 0, count));
  auto removed = replace_children(parent, index, index + 1, {});
  if (!removed) return std::unexpected(removed.error());
  return removed->front();
}

}  // namespace korvel
