#include "korvel/tree/node.h"

#include <atomic>
#include <utility>

namespace korvel {

NodeId NodeId::next() {
  static std::atomic<uint64_t> counter{1};
  return NodeId{counter.fetch_add(1, std::memory_order_relaxed)};
}

namespace {

// Everything of an element but its children.
Element shallow_copy(const Element& e) {
  Element out(e.name, e.id);
  out.attributes = e.attributes;
  out.raw_start = e.raw_start;
  out.raw_end = e.raw_end;
  return out;
}

// Copies src's children into dst (which has none yet) and, level by level,
// theirs: a pending list of (source, copy) pairs stands in for recursion.
void copy_children(const Element& src, Element& dst) {
  std::vector<std::pair<const Element*, Element*>> pending{{&src, &dst}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    // Reserved exactly, so the addresses of copied elements stay put.
    to->children.reserve(from->children.size());
    for (const Node& child : from->children) {
      if (const Element* e = child.element()) {
        to->children.emplace_back(shallow_copy(*e));
        if (!e->children.empty()) pending.emplace_back(e, to->children.back().element());
      } else {
        std::visit(
            [&](const auto& leaf) {
              using T = std::decay_t<decltype(leaf)>;
              if constexpr (!std::is_same_v<T, Element>) to->children.emplace_back(leaf);
            },
            static_cast<const Node::variant&>(child));
      }
    }
  }
}

}  // namespace

Element::Element() = default;
Element::Element(Str name, NodeId id) : name(std::move(name)), id(id) {}

Element::Element(const Element& o)
    : name(o.name), attributes(o.attributes), raw_start(o.raw_start), raw_end(o.raw_end), id(o.id) {
  copy_children(o, *this);
}

Element& Element::operator=(const Element& o) {
  if (this != &o) {
    Element copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Element& Element::operator=(Element&& o) noexcept {
  if (this != &o) {
    // The old children go through the flat teardown below.
    Element old(std::move(*this));
    name = std::move(o.name);
    attributes = std::move(o.attributes);
    children = std::move(o.children);
    raw_start = std::move(o.raw_start);
    raw_end = std::move(o.raw_end);
    id = o.id;
  }
  return *this;
}

namespace {
// How many element destructors are running inside one another. Ordinary
// documents are torn down by plain recursion, which is fast; below this
// depth the rest of a subtree is flattened instead, so no document can
// exhaust the stack.
thread_local unsigned destroy_depth = 0;
constexpr unsigned max_destroy_depth = 256;
}  // namespace

Element::~Element() {
  if (children.empty()) return;
  if (destroy_depth < max_destroy_depth) {
    ++destroy_depth;
    children.clear();
    --destroy_depth;
    return;
  }
  // Take each descendant's children away before it dies, so no destructor
  // down here ever finds children to recurse into.
  std::vector<Node> pending = std::move(children);
  while (!pending.empty()) {
    Node node = std::move(pending.back());
    pending.pop_back();
    if (Element* e = node.element()) {
      for (Node& child : e->children) pending.push_back(std::move(child));
      e->children.clear();
    }
  }
}

std::vector<Node> clone_nodes(const std::vector<Node>& nodes) {
  std::vector<Node> out;
  out.reserve(nodes.size());
  for (const Node& n : nodes) out.push_back(n);
  return out;
}

std::vector<Attribute> clone_attributes(const std::vector<Attribute>& attributes) {
  return attributes;
}

const Element* Elements::next() {
  if (stack_.empty()) return nullptr;
  const Element* top = stack_.back();
  stack_.pop_back();
  for (auto it = top->children.rbegin(); it != top->children.rend(); ++it) {
    if (const Element* e = it->element()) stack_.push_back(e);
  }
  return top;
}

Elements Document::elements() const { return Elements(root); }

}  // namespace korvel
