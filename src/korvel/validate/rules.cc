// The rules layer: thirteen rules that look across elements. Two passes:
// the first records every `thread` with its host type, so that the second,
// a pre-order walk handing each element to check_rules, can judge thread
// references and hosts against the whole document.
//
// Both passes keep their own stacks instead of recursing, so a document
// nested a million levels deep is walked like any other.

#include "korvel/validate/rules.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "korvel/validate/numbers.h"
#include "korvel/validate/schema.h"

namespace korvel {
namespace {

// Defaults the rules compare location values with, read from the first
// `default_resolution` of a `head` that is the root's first element child.
std::pair<double, double> default_resolution(const Element& root) {
  std::pair<double, double> out{512.0, 512.0};
  const Element* head = nullptr;
  for (const Node& n : root.children) {
    if (const Element* e = n.element()) {
      head = e;
      break;
    }
  }
  if (head == nullptr || head->name != "head") return out;
  for (const Node& n : head->children) {
    const Element* e = n.element();
    if (e == nullptr || e->name != "default_resolution") continue;
    if (auto w = e->attribute("width")) out.first = parse_real(*w);
    if (auto h = e->attribute("height")) out.second = parse_real(*h);
    break;
  }
  return out;
}

// Position of each element child among its same-named element siblings,
// counted from 1, appended to `out` in child order.
void append_name_positions(const Element& e, std::vector<uint32_t>& out) {
  size_t count = 0;
  for (const Node& n : e.children) count += n.is_element();
  if (count <= 16) {
    // Few children: comparing with the earlier ones beats hashing.
    std::array<std::string_view, 16> names;
    size_t seen = 0;
    for (const Node& n : e.children) {
      const Element* c = n.element();
      if (c == nullptr) continue;
      uint32_t pos = 1;
      for (size_t i = 0; i < seen; ++i) pos += names[i] == c->name.view();
      names[seen++] = c->name.view();
      out.push_back(pos);
    }
    return;
  }
  std::unordered_map<std::string_view, uint32_t> seen;
  seen.reserve(count);
  for (const Node& n : e.children) {
    if (const Element* c = n.element()) out.push_back(++seen[c->name.view()]);
  }
}

void append_path_step(std::string& path, std::string_view name, uint32_t position) {
  path += '/';
  path += name;
  path += '[';
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, position);
  (void)ec;
  path.append(digits, end);
  path += ']';
}

// Host type of a `thread` child of `parent`, given whether an `ldiv` or a
// cell-start token stands among the parent's element children before it.
std::string_view thread_host(const Element& parent, bool ldiv_before, bool cell_before) {
  std::string_view name = parent.name.view();
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) return name.substr(colon + 1);
  if (name == "list" && ldiv_before) return "list-item";
  if ((name == "table" || name == "index") && cell_before) return "table-cell";
  return name;
}

}  // namespace

bool ElementVisit::has_ancestor(ElementKind k) const {
  if (ancestor_counts != nullptr && k.value < ElementKind::count) return (*ancestor_counts)[k.value] > 0;
  for (ElementKind a : ancestor_kinds) {
    if (a == k) return true;
  }
  return false;
}

void validate_rules(const Document& document, std::vector<Finding>& findings) {
  const Element& root = document.root;
  if (root.name != "doclang") return;  // also rules out any prefixed name

  RuleContext context{findings, {}, 512.0, 512.0, {}, std::nullopt, {}};
  std::tie(context.default_x, context.default_y) = default_resolution(root);
  context.threads = collect_threads(document);
  context.thread_hosts = thread_host_map(context.threads);
  walk_rules(document, context);
}

std::vector<ElementKind> kinds_before(const Element& parent, const Element& child) {
  std::vector<ElementKind> out;
  for (const Node& n : parent.children) {
    const Element* e = n.element();
    if (e == nullptr) continue;
    if (e->id == child.id) break;
    if (ElementKind k = kind_of_name(e->name); !k.is_none()) out.push_back(k);
  }
  return out;
}

std::vector<ThreadRecord> collect_threads(const Document& document) {
  // Each frame walks one element's children and remembers, as it goes,
  // whether an ldiv or a cell-start token has passed: all a thread's host
  // needs to know of the siblings before it. Only a list's ldivs and a
  // table's or index's cells matter, so other parents skip the lookups.
  struct Frame {
    const Element* element;
    bool is_list = false;
    bool is_table = false;
    size_t next = 0;
    bool ldiv_seen = false;
    bool cell_seen = false;
  };
  auto frame = [](const Element& e) {
    return Frame{&e, e.name == "list", e.name == "table" || e.name == "index"};
  };
  std::vector<ThreadRecord> out;
  std::vector<Frame> stack{frame(document.root)};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::vector<Node>& children = f.element->children;
    while (f.next < children.size() && !children[f.next].is_element()) ++f.next;
    if (f.next == children.size()) {
      stack.pop_back();
      continue;
    }
    const Element& child = *children[f.next++].element();
    if (child.name == "thread") {
      out.push_back({child.attribute("thread_id").value_or(""), thread_host(*f.element, f.ldiv_seen, f.cell_seen)});
    }
    if (f.is_list && !f.ldiv_seen) f.ldiv_seen = child.name == "ldiv";
    if (f.is_table && !f.cell_seen) f.cell_seen = is_cell_start(kind_of_name(child.name));
    stack.push_back(frame(child));  // f is dangling from here on
  }
  return out;
}

void walk_rules(const Document& document, RuleContext& context) {
  // One path buffer grows and shrinks with the walk; a finding copies it.
  // Name positions of the children of every open element sit on one shared
  // stack, so nothing is allocated per level beyond the frame itself.
  struct Frame {
    const Element* element;
    size_t next = 0;             // next child index to look at
    size_t element_ordinal = 0;  // element children passed so far
    size_t path_len = 0;         // length of this element's path
    size_t positions_base = 0;   // where its children's positions start
    size_t locations_seen = 0;   // unprefixed location children passed so far
    bool kind_pushed = false;
  };
  std::string path = "/";
  path += document.root.name.view();
  std::vector<ElementKind> ancestors;
  KindCounts counts{};
  std::vector<uint32_t> positions;
  std::vector<Frame> stack;

  auto enter = [&](const Element& e, ElementKind k, const Element* parent, size_t locations_before) {
    check_rules(context, {e, path, ancestors, parent, &counts, locations_before, k});
    Frame f{&e};
    f.path_len = path.size();
    f.positions_base = positions.size();
    append_name_positions(e, positions);
    if (!k.is_none()) {
      ancestors.push_back(k);
      ++counts[k.value];
      f.kind_pushed = true;
    }
    stack.push_back(f);
  };

  enter(document.root, kind_of_name(document.root.name), nullptr, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::vector<Node>& children = f.element->children;
    while (f.next < children.size() && !children[f.next].is_element()) ++f.next;
    if (f.next == children.size()) {
      if (f.kind_pushed) {
        --counts[ancestors.back().value];
        ancestors.pop_back();
      }
      positions.resize(f.positions_base);
      stack.pop_back();
      continue;
    }
    const Element& child = *children[f.next++].element();
    uint32_t position = positions[f.positions_base + f.element_ordinal++];
    size_t locations_before = f.locations_seen;
    ElementKind child_kind = kind_of_name(child.name);
    if (child_kind == kind::location) ++f.locations_seen;
    path.resize(f.path_len);
    append_path_step(path, child.name.view(), position);
    enter(child, child_kind, f.element, locations_before);  // f is dangling from here on
  }
}

void push_rules_finding(std::vector<Finding>& findings, const ElementVisit& visit, std::string_view rule,
                        std::string message) {
  findings.push_back(Finding{std::string(visit.path), std::move(message), rule, visit.element.id, Layer::Rules});
}

void check_rules(RuleContext& context, const ElementVisit& visit) {
  const Element& e = visit.element;
  ElementKind k = visit.kind;
  if (k.is_none()) return;

  ElementChildren& children = context.scratch;
  fill_indexed_element_children(e.children, children.items);
  children.kinds.clear();
  children.first_body.reset();
  for (auto& [index, child] : children.items) {
    ElementKind ck = kind_of_name(child->name);
    if (!children.first_body && !is_head_property(ck)) children.first_body = children.kinds.size();
    children.kinds.push_back(ck);
  }

  auto is = [k](std::initializer_list<ElementKind> kinds) {
    for (ElementKind x : kinds) {
      if (k == x) return true;
    }
    return false;
  };
  bool table_like = is({kind::table, kind::index});

  if (k == kind::list) check_list_structure(context, visit, children);
  if (table_like) {
    check_table_structure(context, visit, children);
    check_table_rectangular_grid(context, visit, children);
  }
  if ((k.value >= kind::text.value && k.value <= kind::value.value) ||
      is({kind::caption, kind::description, kind::summary})) {
    check_element_head_placement(context, visit, children);
  }
  check_xref_href_exclusivity(context, visit, children);
  if (k == kind::xref) check_xref_thread_defined(context, visit);
  if (k == kind::location) check_location_value_range(context, visit);
  check_location_block_order(context, visit, children);

  if (k == kind::doclang) {
    check_thread_host_consistency(context, visit);
  } else if (k == kind::list) {
    check_list_virtual_text(context, visit, children);
  } else if (table_like) {
    check_table_virtual_text(context, visit, children);
  } else if (k == kind::picture) {
    check_picture_body(context, visit, children);
  } else if (is({kind::field_heading, kind::field_item, kind::key, kind::value})) {
    check_field_structure(context, visit, k);
  }
}

}  // namespace korvel
