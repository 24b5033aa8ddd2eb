// Label, layer and bounds edits: where a new property element goes, which
// white space is reused or dropped, and what is replaced.

#include <string>
#include <vector>

#include "korvel/session/internal/edits.h"
#include "korvel/text/check.h"
#include "korvel/text/text.h"

namespace korvel::internal {

namespace {

// The element-head order; none for elements that are no head property.
std::optional<int> head_rank(ElementKind k) {
  if (k == kind::label) return 0;
  if (k == kind::thread) return 1;
  if (k == kind::xref || k == kind::href) return 2;
  if (k == kind::layer) return 3;
  if (k == kind::location) return 4;
  if (k == kind::caption) return 5;
  if (k == kind::description) return 6;
  if (k == kind::summary) return 7;
  if (k == kind::custom) return 8;
  return std::nullopt;
}

// Element::kind is none for prefixed names, so this is a property child of
// kind k exactly when it matches.
bool is_child_of_kind(Node n, ElementKind k) { return n.is_element() && n.element().kind() == k; }

// Where a new label or layer goes: after the leading head properties that
// rank before it, before any other node.
size_t property_position(Element element, int rank) {
  size_t pos = 0;
  const Children children = element.children();
  for (size_t i = 0; i < children.size(); ++i) {
    Node n = children[i];
    if (!n.is_element()) continue;
    auto r = head_rank(n.element().kind());
    if (!r || *r >= rank) break;
    pos = i + 1;
  }
  return pos;
}

// Where new locations go when there are none: after the leading label,
// thread, xref, href, location and layer elements.
size_t location_position(Element element) {
  size_t pos = 0;
  const Children children = element.children();
  for (size_t i = 0; i < children.size(); ++i) {
    Node n = children[i];
    if (!n.is_element()) continue;
    ElementKind k = n.element().kind();
    if (k != kind::label && k != kind::thread && k != kind::xref && k != kind::href && k != kind::location &&
        k != kind::layer) {
      break;
    }
    pos = i + 1;
  }
  return pos;
}

NodeRef new_property(Document& document, ElementKind k, std::string_view value) {
  NodeRef e = document.create_element(k, NodeId::next());
  const auto set = document.set_attribute(e, "value", value);
  KORVEL_CHECK(set, "a new element's value could not be set");
  return e;
}

}  // namespace

bool is_blank_text(Node node) { return node.type() == NodeType::Text && is_all_white_space(node.text()); }

std::expected<UndoRecord::Children, EditError> set_head_property(Document& document, Element element,
                                                                 ElementKind k,
                                                                 const std::optional<std::string>& value) {
  const NodeRef parent = element.ref();
  const Children children = element.children();
  std::optional<size_t> found;
  for (size_t i = 0; i < children.size() && !found; ++i) {
    if (is_child_of_kind(children[i], k)) found = i;
  }
  if (found) {
    if (!value) return remove_node(document, parent, *found);
    // The child is replaced by a changed copy (same NodeId), so that an
    // undo puts back the child itself with its verbatim tags.
    NodeRef copy = document.import(children[*found]);
    const auto set = document.set_attribute(copy, "value", *value);
    KORVEL_CHECK(set, "the value of a property's copy could not be set");
    return replace_run(document, parent, *found, *found + 1, {&copy, 1});
  }
  if (!value) return UndoRecord::Children{parent, 0, 0, {}};
  const size_t pos = property_position(element, *head_rank(k));
  NodeRef created = new_property(document, k, *value);
  return insert_node(document, parent, pos, created);
}

std::expected<UndoRecord::Children, EditError> set_bounds(Document& document, Element element,
                                                          const std::optional<std::array<uint32_t, 4>>& value) {
  const NodeRef parent = element.ref();
  const Children children = element.children();
  std::optional<size_t> first;
  size_t last = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    if (!is_child_of_kind(children[i], kind::location)) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first && !value) return UndoRecord::Children{parent, 0, 0, {}};

  size_t begin = 0;
  size_t end = 0;
  std::optional<std::string> separator;
  if (first) {
    begin = *first;
    end = last + 1;
    if (last > *first && is_blank_text(children[*first + 1])) separator = std::string(children[*first + 1].text());
    if (!value && *first > 0 && is_blank_text(children[*first - 1])) --begin;
  } else {
    begin = end = location_position(element);
  }

  std::vector<NodeRef> nodes;
  if (value) {
    for (size_t k = 0; k < 4; ++k) {
      if (k > 0 && separator) nodes.push_back(document.create_text(*separator));
      nodes.push_back(new_property(document, kind::location, std::to_string((*value)[k])));
    }
  }
  return replace_run(document, parent, begin, end, nodes);
}

}  // namespace korvel::internal
