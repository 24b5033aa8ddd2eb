#include "korvel/views/list_items.h"

#include <algorithm>

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"
#include "korvel/views/blocks.h"

namespace korvel {

namespace {

bool is_kind(const Node& node, ElementKind k) {
  const Element* e = node.element();
  return e && kind_of_name(e->name) == k;
}

bool is_head_property(const Node& node) {
  const Element* e = node.element();
  if (!e) return false;
  ElementKind k = kind_of_name(e->name);
  return !k.is_none() && k.category() == ElementCategory::HeadProperty;
}

}  // namespace

std::vector<uint64_t> divider_positions(const Element& list, uint64_t body_start) {
  std::vector<uint64_t> out;
  for (uint64_t i = body_start; i < list.children.size(); ++i) {
    if (is_kind(list.children[i], kind::ldiv)) out.push_back(i);
  }
  return out;
}

std::vector<ListItemRange> list_item_ranges(const Element& list, uint64_t body_start) {
  std::vector<uint64_t> dividers = divider_positions(list, body_start);
  std::vector<ListItemRange> out;
  out.reserve(dividers.size());
  for (size_t k = 0; k < dividers.size(); ++k) {
    uint64_t d = dividers[k];
    uint64_t end = k + 1 < dividers.size() ? dividers[k + 1] : list.children.size();
    uint64_t start = d + 1;
    while (start < end && is_head_property(list.children[start])) ++start;
    out.push_back({list.children[d].element()->id, start, end});
  }
  return out;
}

std::optional<std::string> item_marker(const Element& divider) {
  for (const Node& child : divider.children) {
    if (!is_kind(child, kind::marker)) continue;
    std::string text = collapse_whitespace(child.element()->text());
    // Collapsed white space is a plain space, so only spaces can be left
    // at the ends.
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
  }
  return std::nullopt;
}

ListItem ListItem::from_range(const Element& list, const ListItemRange& range) {
  ListItem item;
  item.divider = range.divider;
  for (const Node& child : list.children) {
    const Element* e = child.element();
    if (e && e->id == range.divider) {
      item.marker = item_marker(*e);
      break;
    }
  }
  // A range from another state of the list must not lead out of it.
  uint64_t end = std::min<uint64_t>(range.end, list.children.size());
  uint64_t start = std::min(range.content_start, end);
  InlineContent content = inline_spans(std::span<const Node>(list.children).subspan(start, end - start), SpanStyle{});
  item.spans = std::move(content.spans);
  item.blocks = std::move(content.blocks);
  return item;
}

}  // namespace korvel
