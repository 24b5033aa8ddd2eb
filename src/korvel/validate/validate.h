// Validation of a parsed document in two layers: the schema layer (root,
// attributes, content model, element-head order) and the rules layer
// (thirteen cross-element rules). Never fails; never changes the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"

namespace korvel {

enum class Layer : uint8_t { Schema = 0, Rules = 1 };
std::string_view layer_name(Layer layer);  // "schema" or "rules"

// A finding names its element; the element's path is written only when the
// finding is printed (PathWriter), so findings cost memory in proportion to
// their messages, not to the depth of their elements.
struct Finding {
  NodeRef element;
  std::string message;
  std::string_view rule;  // "xsd", or the rule's id; always a fixed text
  NodeId node;
  Layer layer = Layer::Schema;
};

// Schema layer, then rules layer, into one list.
std::vector<Finding> validate_document(const Document& document);
void validate_schema(const Document& document, std::vector<Finding>& findings);
void validate_rules(const Document& document, std::vector<Finding>& findings);

// Every element child with its index in the whole child list.
std::vector<std::pair<size_t, Element>> indexed_element_children(Children children);

}  // namespace korvel
