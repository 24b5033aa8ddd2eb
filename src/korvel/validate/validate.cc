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

void fill_schema_children(const std::vector<Node>& children, SchemaChildren& out) {
  out.clear();
  for (const Node& node : children) {
    if (const Element* e = node.element()) {
      std::string_view name = e->name;
      // No DocLang name holds a colon, so the exact lookup already gives
      // none for prefixed names.
      out.push_back(SchemaChild{name, ElementKind::from_name(name), e});
    }
  }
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

// An element still to visit: its name, kind and position among the
// siblings of exactly the same name.
struct Pending {
  SchemaChild child;
  size_t position;
};

// Each DocLang name has its own kind, so the names need comparing only
// when neither is one.
bool same_name(const SchemaChild& a, const SchemaChild& b) {
  if (a.kind != b.kind) return false;
  return !a.kind.is_none() || a.name == b.name;
}

// Appends the children to `pending`, each numbered among its siblings of
// the same name.
class SiblingCounter {
 public:
  void append(const SchemaChildren& children, std::vector<Pending>& pending) {
    if (children.size() <= small) {
      // Few children: comparing with the earlier ones is cheaper than hashing.
      for (size_t i = 0; i < children.size(); ++i) {
        size_t position = 1;
        for (size_t j = 0; j < i; ++j) {
          if (same_name(children[j], children[i])) ++position;
        }
        pending.push_back(Pending{children[i], position});
      }
      return;
    }
    for (const SchemaChild& child : children) pending.push_back(Pending{child, ++counts_[child.name]});
    // Erased key by key: clearing would cost the whole bucket array, which
    // keeps the size of the largest sibling list ever seen.
    for (const SchemaChild& child : children) counts_.erase(child.name);
  }

 private:
  static constexpr size_t small = 16;
  std::unordered_map<std::string_view, size_t> counts_;
};

// Pre-order over every element below the root with an explicit stack; one
// path buffer grows on the way down and is cut back on the way up.
void walk_schema(const Element& root, std::vector<Finding>& findings) {
  // The children of the elements on the path from the root, each frame
  // owning the run [next, end) of `pending` that it has yet to visit.
  struct Frame {
    size_t begin;
    size_t next;
    size_t end;
    size_t path_length;
  };
  std::string path = "/";
  path += root.name.view();
  std::vector<Frame> stack;
  std::vector<Pending> pending;
  SchemaChildren children;
  SiblingCounter counter;

  auto enter = [&](const Element& e, ElementKind k) {
    fill_schema_children(e.children, children);
    if (!k.is_none()) {
      check_attributes(e, k, path, findings);
      check_content(e, k, path, children, findings);
    }
    size_t begin = pending.size();
    counter.append(children, pending);
    stack.push_back(Frame{begin, begin, pending.size(), path.size()});
  };

  enter(root, ElementKind::from_name(root.name));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      // Deeper frames have already given their runs back, so this run is
      // the last one in `pending`.
      pending.resize(top.begin);
      stack.pop_back();
      continue;
    }
    const Pending next = pending[top.next++];
    path.resize(top.path_length);
    append_path_step(path, next.child.name, next.position);
    enter(*next.child.element, next.child.kind);  // may reallocate `stack` and `pending`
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
