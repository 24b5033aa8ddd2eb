// The schema layer's checks of one element, shared by its walk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"
#include "korvel/validate/validate.h"

namespace korvel {

// An element child and its index among all children of its parent.
using IndexedChildren = std::vector<std::pair<size_t, const Element*>>;

// Fills `out` (cleared first) as indexed_element_children does, so a walk
// can keep one buffer instead of allocating per element.
void fill_indexed_element_children(const std::vector<Node>& children, IndexedChildren& out);

// An element child as the checks see it: its name and kind are looked up
// once per element, not once per check.
struct SchemaChild {
  std::string_view name;
  ElementKind kind;  // none for prefixed and unknown names
  const Element* element;
};
using SchemaChildren = std::vector<SchemaChild>;

// Fills `out` (cleared first) with the element children in order, so a walk
// can keep one buffer instead of allocating per element.
void fill_schema_children(const std::vector<Node>& children, SchemaChildren& out);

enum class ValueKind : uint8_t { OneOf = 0, NonNegativeInteger = 1, PositiveInteger = 2, Text = 3 };

struct AttributeSpec {
  std::string_view name;
  bool required = false;
  ValueKind kind = ValueKind::Text;
  std::span<const std::string_view> values;  // OneOf only, in order
};

// The attributes a kind takes, in the order missing required ones are
// reported; empty for kinds that take none.
std::span<const AttributeSpec> attribute_specs(ElementKind kind);

// Appends one schema finding against `element` at `path`.
void push_schema_finding(std::vector<Finding>& findings, std::string_view path, const Element& element,
                         std::string message);

void check_attributes(const Element& element, ElementKind kind, std::string_view path,
                      std::vector<Finding>& findings);

// `children` is the element's own indexed element children.
void check_content(const Element& element, ElementKind kind, std::string_view path,
                   const SchemaChildren& children, std::vector<Finding>& findings);
void check_content(const Element& element, ElementKind kind, std::string_view path,
                   std::vector<Finding>& findings);

// Checks the element head that starts at `start` in `children` and returns
// the position just after it.
size_t check_element_head(const Element& element, const SchemaChildren& children, size_t start,
                          std::string_view path, std::vector<Finding>& findings);

}  // namespace korvel
