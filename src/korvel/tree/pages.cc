/*
 * Splits the root's children into numbered pages at top-level page_break elements, and reads a
 * default resolution from the head; both count the head only when it is the root's first element
 * child.
 */
#include "korvel/tree/pages.h"

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"

namespace korvel {
namespace {

// Index of the root's first element child, or the number of children.
size_t first_element_index(Children children) {
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].is_element()) return i;
  }
  return children.size();
}

uint32_t read_dimension(Element e, std::string_view attr) {
  if (auto v = e.attribute(attr)) {
    if (auto n = read_u32(*v)) return *n;
  }
  // The DefaultResolution member default, used when the attribute is missing or read_u32 rejects
  // its value.
  return 512;
}

}  // namespace

std::vector<PageRange> page_ranges(const Document& document) {
  const Children children = document.root().children();
  size_t start = 0;
  size_t first = first_element_index(children);
  // Any children before the head are skipped along with it.
  if (first < children.size() && children[first].element().kind() == kind::head) {
    start = first + 1;
  }

  std::vector<PageRange> pages;
  for (size_t i = start; i < children.size(); ++i) {
    const Element e = children[i].element();
    if (e && e.kind() == kind::page_break) {
      pages.push_back({start, i, pages.size() + 1});
      start = i + 1;
    }
  }
  // Pushed unconditionally, so the result is never empty and a trailing break leaves an empty last
  // page.
  pages.push_back({start, children.size(), pages.size() + 1});
  return pages;
}

DefaultResolution default_resolution(const Document& document) {
  const Children children = document.root().children();
  size_t first = first_element_index(children);
  if (first == children.size()) return {};
  const Element head = children[first].element();
  if (head.kind() != kind::head) return {};
  for (Node n : head.children()) {
    const Element e = n.element();
    if (e && e.kind() == kind::default_resolution) {
      return {read_dimension(e, "width"), read_dimension(e, "height")};
    }
  }
  return {};
}

}  // namespace korvel
