// How lists and tables are laid out, and text that stands before the
// property elements of an element head (or of a list item's or table
// cell's "virtual text" head).

#include "korvel/text/text.h"
#include "korvel/validate/rules.h"

namespace korvel {
namespace {

std::span<const Node> node_run(const Element& e, size_t begin, size_t end) {
  return std::span<const Node>(e.children).subspan(begin, end - begin);
}

}  // namespace

std::string concat_trimmed_text(std::span<const Node> nodes) {
  std::string out;
  for (const Node& n : nodes) {
    if (const Text* t = std::get_if<Text>(&n)) out += trim_white_space(t->text.view());
  }
  return out;
}

std::optional<std::string> text_before_first_head(std::span<const Node> nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Element* e = nodes[i].element();
    if (e == nullptr || !is_head_property(kind_of_name(e->name))) continue;
    std::string text = concat_trimmed_text(nodes.first(i));
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

void check_list_structure(RuleContext& context, const ElementVisit& visit, const ElementChildren& children) {
  if (!children.first_body) return;
  size_t body = *children.first_body;
  if (children.kinds[body] == kind::ldiv) return;
  push_rules_finding(context.findings, visit, "list-structure",
                     "list must have ldiv as first element after the optional element head; found " +
                         children.items[body].second->name.str());
}

void check_table_structure(RuleContext& context, const ElementVisit& visit, const ElementChildren& children) {
  if (!children.first_body) return;
  size_t body = *children.first_body;
  if (is_cell_start(children.kinds[body])) return;
  push_rules_finding(context.findings, visit, "table-structure",
                     "table and index must have a cell-starting token as first element after the optional "
                     "element head; found " +
                         children.items[body].second->name.str());
}

void check_table_rectangular_grid(RuleContext& context, const ElementVisit& visit,
                                  const ElementChildren& children) {
  // Token counts per row; cells after the last nl close no row.
  size_t cells = 0;
  std::optional<size_t> first_row;
  bool uneven = false;
  for (ElementKind k : children.kinds) {
    if (is_cell_start(k)) {
      ++cells;
    } else if (k == kind::nl) {
      if (!first_row) {
        first_row = cells;
      } else if (cells != *first_row) {
        uneven = true;
      }
      cells = 0;
    }
  }
  if (!uneven) return;
  push_rules_finding(context.findings, visit, "table-rectangular-grid",
                     "table and index must follow the rectangular rule: all rows must have the same number of "
                     "cells; first row has " +
                         std::to_string(*first_row) +
                         " cells, but at least one other row has a different count");
}

void check_element_head_placement(RuleContext& context, const ElementVisit& visit,
                                  const ElementChildren& children) {
  const Element& e = visit.element;
  ElementKind k = visit.kind;
  size_t content_start = e.children.size();
  for (size_t i = 0; i < children.items.size(); ++i) {
    ElementKind ck = children.kinds[i];
    bool starts = (k == kind::list && ck == kind::ldiv) ||
                  ((k == kind::table || k == kind::index) && is_otsl_token(ck));
    if (starts) {
      content_start = children.items[i].first;
      break;
    }
  }
  std::optional<size_t> last_head;
  for (size_t i = 0; i < children.items.size() && children.items[i].first < content_start; ++i) {
    if (is_head_property(children.kinds[i])) last_head = children.items[i].first;
  }
  if (!last_head) return;
  std::string text = concat_trimmed_text(node_run(e, 0, *last_head));
  if (text.empty()) return;
  push_rules_finding(context.findings, visit, "element-head-placement",
                     "property elements in the element head must appear before any non-whitespace text content; "
                     "found text before element head: " +
                         quoted(text));
}

namespace {

// Reports text that stands before the element head of one list item or
// table cell: the children of the element from `start` to `end`.
void check_virtual_text(RuleContext& context, const ElementVisit& visit, size_t start, size_t end,
                        std::string_view rule, std::string_view holders) {
  auto text = text_before_first_head(node_run(visit.element, start, end));
  if (!text) return;
  std::string message = "in ";
  message += holders;
  message +=
      " (virtual text), property elements in the element head must appear before any non-whitespace text "
      "content; found text before element head: ";
  message += quoted(*text);
  push_rules_finding(context.findings, visit, rule, std::move(message));
}

}  // namespace

void check_list_virtual_text(RuleContext& context, const ElementVisit& visit, const ElementChildren& children) {
  std::optional<size_t> item_start;  // child index after the open item's ldiv
  auto close_item = [&](size_t end) {
    if (item_start) check_virtual_text(context, visit, *item_start, end, "list-virtual-text-element-head", "list items");
  };
  for (size_t i = 0; i < children.items.size(); ++i) {
    if (children.kinds[i] != kind::ldiv) continue;
    close_item(children.items[i].first);
    item_start = children.items[i].first + 1;
  }
  close_item(visit.element.children.size());
}

void check_table_virtual_text(RuleContext& context, const ElementVisit& visit, const ElementChildren& children) {
  std::optional<size_t> cell_start;  // child index after the open cell's token
  auto close_cell = [&](size_t end) {
    if (cell_start) {
      check_virtual_text(context, visit, *cell_start, end, "table-virtual-text-element-head",
                         "table and index cells");
    }
    cell_start.reset();
  };
  for (size_t i = 0; i < children.items.size(); ++i) {
    ElementKind k = children.kinds[i];
    if (!is_otsl_token(k)) continue;
    close_cell(children.items[i].first);
    if (is_cell_start(k)) cell_start = children.items[i].first + 1;
  }
  close_cell(visit.element.children.size());
}

}  // namespace korvel
