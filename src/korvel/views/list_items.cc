/*
 * Splits a list element's children into items at `ldiv` dividers and reads each divider's marker.
 * divider_positions scans from the caller's body_start. list_item_ranges ends each item at the
 * next divider or the child count, and skips head properties directly behind the divider.
 * item_marker returns the first marker child's text, collapsed and trimmed.
 */
#include "korvel/views/list_items.h"

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"
#include "korvel/views/blocks.h"

namespace korvel {

namespace {

bool is_kind(Node node, ElementKind k) {
  Element e = node.element();
  return e && e.kind() == k;
}

bool is_head_property(Node node) {
  Element e = node.element();
  if (!e) return false;
  ElementKind k = e.kind();
  // Kinds that are none are excluded before their category is asked for.
  return !k.is_none() && k.category() == ElementCategory::HeadProperty;
}

}  // namespace

std::vector<uint64_t> divider_positions(Element list, uint64_t body_start) {
  std::vector<uint64_t> out;
  Children children = list.children();
  for (uint64_t i = body_start; i < children.size(); ++i) {
    if (is_kind(children[i], kind::ldiv)) out.push_back(i);
  }
  return out;
}

std::vector<ListItemRange> list_item_ranges(Element list, uint64_t body_start) {
  std::vector<uint64_t> dividers = divider_positions(list, body_start);
  Children children = list.children();
  std::vector<ListItemRange> out;
  out.reserve(dividers.size());
  for (size_t k = 0; k < dividers.size(); ++k) {
    uint64_t d = dividers[k];
    // With dividers at 1 and 3 among 5 children, the ranges end at 3 and 5.
    uint64_t end = k + 1 < dividers.size() ? dividers[k + 1] : children.size();
    // Skipping stops at the first non-head-property node, so a line feed right after the divider
    // keeps later properties in the content.
    uint64_t start = d + 1;
    while (start < end && is_head_property(children[start])) ++start;
    out.push_back({children[d].element().id(), start, end});
  }
  return out;
}

std::optional<std::string> item_marker(Element divider) {
  for (Node child : divider.children()) {
    if (!is_kind(child, kind::marker)) continue;
    std::string text = collapse_whitespace(child.element().text());
    // Collapsed white space is a plain space, so only spaces can be left
    // at the ends.
    size_t first = text.find_first_not_of(' ');
    // A blank first marker gives none even if a later marker has text.
    if (first == std::string::npos) return std::nullopt;
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
  }
  return std::nullopt;
}

}  // namespace korvel
