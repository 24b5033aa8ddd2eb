// What the validation walk gathers once per element and hands to both
// layers: the element children with their kinds, and the numbers of a
// `location`, each read from its text exactly once.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"

namespace korvel {

// An element child, its index among all children of its parent, and its
// kind (none for prefixed and unknown names).
struct ChildElement {
  NodeRef ref;
  uint32_t index = 0;
  ElementKind kind;

  Element element(const Document& document) const { return document.element(ref); }
};
using ChildElements = std::span<const ChildElement>;

// Appends the element children among `nodes` (an element's children) to
// `out`, so a walk can keep one buffer instead of allocating per element.
void append_child_elements(Children nodes, std::vector<ChildElement>& out);

// The `value` and `resolution` of a location: the first attribute of each
// name, read once for the schema layer's integer check and the rules
// layer's arithmetic alike.
struct LocationNumbers {
  static constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

  const Attribute* value_attribute = nullptr;       // none when absent
  const Attribute* resolution_attribute = nullptr;  // none when absent
  double value = not_a_number;                      // NaN when absent or not a number
  double resolution = not_a_number;                 // only with a resolution attribute
  bool value_non_negative_integer = false;
  bool resolution_positive_integer = false;
};

LocationNumbers read_location(std::span<const Attribute> attributes);

// True when the text is all white space (or empty). Most blank runs are
// ASCII line breaks and indentation, which are told apart without decoding.
inline bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return is_all_white_space(text);
  }
  return true;
}

}  // namespace korvel
