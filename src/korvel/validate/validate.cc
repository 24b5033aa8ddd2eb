#include "korvel/validate/validate.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"
#include "korvel/tree/paths.h"
#include "korvel/validate/schema.h"

namespace korvel {

std::string_view layer_name(Layer layer) { return layer == Layer::Schema ? "schema" : "rules"; }

std::vector<Finding> validate_document(const Document& document) {
  std::vector<Finding> findings;
  validate_schema(document, findings);
  validate_rules(document, findings);
  return findings;
}

void fill_indexed_element_children(const std::vector<Node>& children, IndexedChildren& out) {
  out.clear();
  for (size_t i = 0; i < children.size(); ++i) {
    if (const Element* e = children[i].element()) out.emplace_back(i, e);
  }
}

std::vector<std::pair<size_t, const Element*>> indexed_element_children(const std::vector<Node>& children) {
  IndexedChildren out;
  fill_indexed_element_children(children, out);
  return out;
}

void push_schema_finding(std::vector<Finding>& findings, std::string_view path, const Element& element,
                         std::string message) {
  findings.push_back(Finding{std::string(path), std::move(message), "xsd", element.id, Layer::Schema});
}

namespace {

// Numbers each element child by its position among the siblings of exactly
// the same name, appending them to `positions` in child order.
class SiblingCounter {
 public:
  void append_positions(const IndexedChildren& children, std::vector<size_t>& positions) {
    if (children.size() <= small) {
      // Few children: comparing with the earlier ones is cheaper than hashing.
      for (size_t i = 0; i < children.size(); ++i) {
        size_t position = 1;
        for (size_t j = 0; j < i; ++j) {
          if (children[j].second->name == children[i].second->name) ++position;
        }
        positions.push_back(position);
      }
      return;
    }
    for (const auto& [index, child] : children) positions.push_back(++counts_[child->name.view()]);
    // Erased key by key: clearing would cost the whole bucket array, which
    // keeps the size of the largest sibling list ever seen.
    for (const auto& [index, child] : children) counts_.erase(child->name.view());
  }

 private:
  static constexpr size_t small = 16;
  std::unordered_map<std::string_view, size_t> counts_;
};

// Pre-order over every element below the root with an explicit stack; one
// path buffer grows on the way down and is cut back on the way up.
void walk_schema(const Element& root, std::vector<Finding>& findings) {
  struct Frame {
    const Element* element;
    size_t next_child;     // index into element->children
    size_t element_count;  // element children visited so far
    size_t path_length;    // length of this element's path
    size_t positions_base; // where its children's positions start
  };
  std::string path = "/";
  path += root.name.view();
  std::vector<Frame> stack;
  std::vector<size_t> positions;
  IndexedChildren children;
  SiblingCounter counter;

  auto enter = [&](const Element& e) {
    fill_indexed_element_children(e.children, children);
    ElementKind k = kind_of_name(e.name);
    if (!k.is_none()) {
      check_attributes(e, k, path, findings);
      check_content(e, k, path, children, findings);
    }
    size_t base = positions.size();
    counter.append_positions(children, positions);
    stack.push_back(Frame{&e, 0, 0, path.size(), base});
  };

  enter(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::vector<Node>& nodes = top.element->children;
    while (top.next_child < nodes.size() && !nodes[top.next_child].is_element()) ++top.next_child;
    if (top.next_child == nodes.size()) {
      positions.resize(top.positions_base);
      stack.pop_back();
      continue;
    }
    const Element& child = *nodes[top.next_child].element();
    ++top.next_child;
    size_t position = positions[top.positions_base + top.element_count++];
    path.resize(top.path_length);
    append_path_step(path, child.name, position);
    enter(child);  // may reallocate the stack: `top` is not used after this
  }
}

}  // namespace

void validate_schema(const Document& document, std::vector<Finding>& findings) {
  const Element& root = document.root;
  std::string root_path = "/";
  root_path += root.name.view();
  for (const Attribute& a : root.attributes) {
    if (a.name != "xmlns") continue;
    if (a.value != doclang_namespace) {
      std::string message = "root element is in namespace ";
      append_quoted(message, a.value);
      message += ", not ";
      message += doclang_namespace;
      push_schema_finding(findings, root_path, root, std::move(message));
    }
    break;
  }
  if (is_prefixed(root.name) || root.name != "doclang") {
    push_schema_finding(findings, root_path, root,
                        "root element is <" + root.name.str() + ">, not <doclang>");
    return;
  }
  walk_schema(root, findings);
}

}  // namespace korvel
