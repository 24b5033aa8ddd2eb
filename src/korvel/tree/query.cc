// Reading elements and changing them. Trees may be nested a million levels
// deep, so every walk below keeps its own stack instead of recursing.
#include <cassert>
#include <utility>

#include "korvel/tree/node.h"

namespace korvel {
namespace {

bool is_empty_element_tag(const OptStr& raw_start) {
  return raw_start && raw_start->view().ends_with("/>");
}

void drop_tags(Element& e) {
  e.raw_start.reset();
  e.raw_end.reset();
}

// Pre-order search, self first, stopping at the first match. Works for both
// const and non-const elements.
template <typename E>
E* find_in(E& start, NodeId id) {
  std::vector<E*> stack{&start};
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (e->id == id) return e;
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) {
      if (auto* child = it->element()) stack.push_back(child);
    }
  }
  return nullptr;
}

// Appends the text of one node and its descendants in document order.
void append_node_text(const Node& node, std::string& out) {
  struct Frame {
    const std::vector<Node>* nodes;
    size_t next;
  };
  if (const Element* e = node.element()) {
    std::vector<Frame> stack{{&e->children, 0}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.nodes->size()) {
        stack.pop_back();
        continue;
      }
      const Node& child = (*top.nodes)[top.next++];
      if (const Element* ce = child.element()) {
        if (!ce->children.empty()) stack.push_back({&ce->children, 0});  // invalidates top
      } else if (const Text* t = std::get_if<Text>(&child)) {
        out += t->text.view();
      } else if (const CData* c = std::get_if<CData>(&child)) {
        out += c->text.view();
      }
    }
  } else if (const Text* t = std::get_if<Text>(&node)) {
    out += t->text.view();
  } else if (const CData* c = std::get_if<CData>(&node)) {
    out += c->text.view();
  }
}

}  // namespace

std::optional<std::string_view> Element::attribute(std::string_view attr_name) const {
  for (const Attribute& a : attributes) {
    if (a.name == attr_name) return a.value.view();
  }
  return std::nullopt;
}

std::string Element::text() const {
  std::string out;
  append_text(out);
  return out;
}

void Element::append_text(std::string& out) const {
  for (const Node& child : children) append_node_text(child, out);
}

Element* Element::find_mut(NodeId wanted) { return find_in(*this, wanted); }

const Element* Element::find(NodeId wanted) const { return find_in(*this, wanted); }

const Element* Document::element(NodeId wanted) const { return root.find(wanted); }

Element* Document::element_mut(NodeId wanted) { return root.find_mut(wanted); }

void Element::set_attribute(Str attr_name, Str value) {
  drop_tags(*this);
  for (Attribute& a : attributes) {
    if (a.name == attr_name) {
      a.value = std::move(value);
      return;
    }
  }
  attributes.push_back(Attribute{std::move(attr_name), std::move(value)});
}

std::optional<Attribute> Element::remove_attribute(std::string_view attr_name) {
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    if (it->name == attr_name) {
      Attribute removed = std::move(*it);
      attributes.erase(it);
      drop_tags(*this);
      return removed;
    }
  }
  return std::nullopt;
}

void Element::rename(Str new_name) {
  name = std::move(new_name);
  drop_tags(*this);
}

void Element::set_children(std::vector<Node> nodes) {
  if (!nodes.empty() && is_empty_element_tag(raw_start)) raw_start.reset();
  // The old list dies here; element destructors take it apart without recursion.
  children = std::move(nodes);
}

void Element::insert_child(size_t index, Node node) {
  assert(index <= children.size());
  if (is_empty_element_tag(raw_start)) raw_start.reset();
  if (index > children.size()) index = children.size();
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(index), std::move(node));
}

Node Element::remove_child(size_t index) {
  assert(index < children.size());
  Node removed = std::move(children[index]);
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

std::vector<const Element*> child_elements(const std::vector<Node>& nodes) {
  std::vector<const Element*> out;
  for (const Node& n : nodes) {
    if (const Element* e = n.element()) out.push_back(e);
  }
  return out;
}

std::string nodes_text(const Node* begin, const Node* end) {
  std::string out;
  for (const Node* n = begin; n != end; ++n) append_node_text(*n, out);
  return out;
}

}  // namespace korvel
