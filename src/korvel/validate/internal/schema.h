// The schema layer's checks of one element, called by the validation walk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"
#include "korvel/validate/internal/element_facts.h"
#include "korvel/validate/validate.h"

namespace korvel {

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

// Appends one schema finding against `element`.
void push_schema_finding(std::vector<Finding>& findings, Element element, std::string message);

// The root's namespace and name; false when the root is not <doclang> and
// nothing below it is to be checked.
bool check_root(Element root, std::vector<Finding>& findings);

// `attributes` are the element's; `location` holds the numbers read for a
// location element, none for any other kind.
void check_attributes(Element element, ElementKind kind, std::span<const Attribute> attributes,
                      const LocationNumbers* location, std::vector<Finding>& findings);

// `nodes` are all the element's children, `children` the elements among them.
void check_content(Element element, ElementKind kind, Children nodes, ChildElements children,
                   std::vector<Finding>& findings);

// Checks the element head that starts at `start` in `children` and returns
// the position just after it.
size_t check_element_head(Element element, ChildElements children, size_t start, std::vector<Finding>& findings);

}  // namespace korvel
