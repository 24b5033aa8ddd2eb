// How lists and tables are laid out, and text that stands before the
// property elements of an element head (or of a list item's or table
// cell's "virtual text" head).

#include <cstdint>

#include "korvel/text/text.h"
#include "korvel/validate/internal/rules.h"

namespace korvel {

std::string concat_trimmed_text(Children nodes) {
  std::string out;
  for (Node n : nodes) {
    if (n.type() != NodeType::Text) continue;
    std::string_view text = n.text();
    if (!is_blank(text)) out += trim_white_space(text);
  }
  return out;
}

void check_list_structure(RuleContext& context, const ElementVisit& visit) {
  if (!visit.first_body) return;
  const ChildElement& body = visit.children[*visit.first_body];
  if (body.kind == kind::ldiv) return;
  push_rules_finding(context, visit, "list-structure",
                     "list must have ldiv as first element after the optional element head; found " +
                         std::string(body.element(visit.element.document()).name()));
}

void check_table_structure(RuleContext& context, const ElementVisit& visit) {
  if (!visit.first_body) return;
  const ChildElement& body = visit.children[*visit.first_body];
  if (is_cell_start(body.kind)) return;
  push_rules_finding(context, visit, "table-structure",
                     "table and index must have a cell-starting token as first element after the optional "
                     "element head; found " +
                         std::string(body.element(visit.element.document()).name()));
}

void check_table_rectangular_grid(RuleContext& context, const ElementVisit& visit) {
  // Token counts per row; cells after the last nl close no row.
  size_t cells = 0;
  std::optional<size_t> first_row;
  bool uneven = false;
  for (const ChildElement& child : visit.children) {
    if (is_cell_start(child.kind)) {
      ++cells;
    } else if (child.kind == kind::nl) {
      if (!first_row) {
        first_row = cells;
      } else if (cells != *first_row) {
        uneven = true;
      }
      cells = 0;
    }
  }
  if (!uneven) return;
  push_rules_finding(context, visit, "table-rectangular-grid",
                     "table and index must follow the rectangular rule: all rows must have the same number of "
                     "cells; first row has " +
                         std::to_string(*first_row) +
                         " cells, but at least one other row has a different count");
}

void check_element_head_placement(RuleContext& context, const ElementVisit& visit) {
  ElementKind k = visit.kind;
  Children nodes = visit.nodes;
  size_t content_start = nodes.size();
  for (const ChildElement& child : visit.children) {
    bool starts = (k == kind::list && child.kind == kind::ldiv) ||
                  ((k == kind::table || k == kind::index) && is_otsl_token(child.kind));
    if (starts) {
      content_start = child.index;
      break;
    }
  }
  std::optional<size_t> last_head;
  size_t elements_before = 0;  // element children before the last head property
  for (size_t i = 0; i < visit.children.size(); ++i) {
    const ChildElement& child = visit.children[i];
    if (child.index >= content_start) break;
    if (is_head_property(child.kind)) {
      last_head = child.index;
      elements_before = i;
    }
  }
  // Nothing but elements before it: no text to find.
  if (!last_head || elements_before == *last_head) return;
  std::string text = concat_trimmed_text(nodes.slice(0, *last_head));
  if (text.empty()) return;
  push_rules_finding(context, visit, "element-head-placement",
                     "property elements in the element head must appear before any non-whitespace text content; "
                     "found text before element head: " +
                         quoted(text));
}

namespace {

// Reports text that stands before the element head of one list item or
// table cell: the children of the element from child index `start` on, up
// to the element `visit.children[last]` (or to the end when `last` is the
// size), where the elements from visit.children[first] on are the item's.
void check_virtual_text(RuleContext& context, const ElementVisit& visit, size_t first, size_t last, size_t start,
                        std::string_view rule, std::string_view holders) {
  for (size_t i = first; i < last; ++i) {
    if (!is_head_property(visit.children[i].kind)) continue;
    std::string text = concat_trimmed_text(visit.nodes.slice(start, visit.children[i].index));
    if (text.empty()) return;
    std::string message = "in ";
    message += holders;
    message +=
        " (virtual text), property elements in the element head must appear before any non-whitespace text "
        "content; found text before element head: ";
    message += quoted(text);
    push_rules_finding(context, visit, rule, std::move(message));
    return;
  }
}

}  // namespace

void check_list_virtual_text(RuleContext& context, const ElementVisit& visit) {
  // An item runs from just after its ldiv to the next ldiv.
  const ChildElements children = visit.children;
  size_t open = children.size();  // position of the open item's ldiv; none yet
  for (size_t i = 0; i <= children.size(); ++i) {
    if (i < children.size() && children[i].kind != kind::ldiv) continue;
    if (open < children.size()) {
      check_virtual_text(context, visit, open + 1, i, children[open].index + 1, "list-virtual-text-element-head",
                         "list items");
    }
    open = i;
  }
}

void check_table_virtual_text(RuleContext& context, const ElementVisit& visit) {
  // A cell runs from just after its cell-start token to the next OTSL token.
  const ChildElements children = visit.children;
  size_t open = children.size();  // position of the open cell's token; none
  for (size_t i = 0; i <= children.size(); ++i) {
    if (i < children.size() && !is_otsl_token(children[i].kind)) continue;
    if (open < children.size()) {
      check_virtual_text(context, visit, open + 1, i, children[open].index + 1, "table-virtual-text-element-head",
                         "table and index cells");
    }
    open = i < children.size() && is_cell_start(children[i].kind) ? i : children.size();
  }
}

}  // namespace korvel
