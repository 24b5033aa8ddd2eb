// Validation of a parsed document in two layers: the schema layer (root,
// attributes, content model, element-head order) and the rules layer
// (thirteen cross-element rules). Never fails; never changes the document.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"

namespace korvel {

enum class Layer : uint8_t { Schema = 0, Rules = 1 };
std::string_view layer_name(Layer layer);  // "schema" or "rules"

// A finding's message text. Copies share the one text: the thread host-type
// finding lists every mixed id of the document and is reported again at
// every nested `doclang`, so each copy of its own would make the findings
// grow with the square of the document.
class Message {
 public:
  Message() = default;
  explicit Message(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT: read as a text wherever one is taken

  friend bool operator==(const Message& a, const Message& b) { return a.view() == b.view(); }
  friend bool operator==(const Message& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Message& message);

 private:
  std::shared_ptr<const std::string> text_;
};

// A finding names its element; the element's path is written only when the
// finding is printed (PathWriter), so findings cost memory in proportion to
// their messages, not to the depth of their elements.
struct Finding {
  NodeRef element;
  Message message;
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
