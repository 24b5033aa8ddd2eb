#include "korvel/tree/pages.h"

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"

namespace korvel {
namespace {

// Index of the root's first element child, or the number of children.
size_t first_element_index(const Element& e) {
  for (size_t i = 0; i < e.children.size(); ++i) {
    if (e.children[i].is_element()) return i;
  }
  return e.children.size();
}

uint32_t read_dimension(const Element& e, std::string_view attr) {
  if (auto v = e.attribute(attr)) {
    if (auto n = read_u32(*v)) return *n;
  }
  return 512;
}

}  // namespace

std::vector<PageRange> page_ranges(const Document& document) {
  const auto& children = document.root.children;
  size_t start = 0;
  size_t first = first_element_index(document.root);
  if (first < children.size() && kind_of_name(children[first].element()->name) == kind::head) {
    start = first + 1;
  }

  std::vector<PageRange> pages;
  for (size_t i = start; i < children.size(); ++i) {
    const Element* e = children[i].element();
    if (e && kind_of_name(e->name) == kind::page_break) {
      pages.push_back({start, i, pages.size() + 1});
      start = i + 1;
    }
  }
  pages.push_back({start, children.size(), pages.size() + 1});
  return pages;
}

DefaultResolution default_resolution(const Document& document) {
  const auto& children = document.root.children;
  size_t first = first_element_index(document.root);
  if (first == children.size()) return {};
  const Element& head = *children[first].element();
  if (kind_of_name(head.name) != kind::head) return {};
  for (const Node& n : head.children) {
    const Element* e = n.element();
    if (e && kind_of_name(e->name) == kind::default_resolution) {
      return {read_dimension(*e, "width"), read_dimension(*e, "height")};
    }
  }
  return {};
}

}  // namespace korvel
