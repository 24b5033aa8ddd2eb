/*
 * Reads a typed fragment by wrapping it in one element and parsing the result as a whole document,
 * then walks the nodes in document order and refuses the first that is not text or inline
 * formatting without attributes. refusal_of_leaf judges a node by its type and refusal_of_element
 * judges an element by its name and attributes; check_inline_nodes reports the refusal and
 * is_inline_only only answers yes or no. When the parse fails, the parser's record of what was
 * left open decides whether an element is named or the parser's own message is passed on.
 */
#include "korvel/session/inline.h"

#include <utility>
#include <vector>

namespace korvel {

namespace {

// The wrapper gives text and several sibling elements a single root. Its eight bytes shift every
// column in a parse message, so column 3 of the value is column 11.
constexpr std::string_view wrapper_start = "<inline>";
constexpr std::string_view wrapper_end = "</inline>";

bool is_inline_formatting(std::string_view name) {
  ElementKind kind = kind_of_name(name);
  return !kind.is_none() && kind.category() == ElementCategory::InlineFormatting;
}

// Text and elements pass here, and an element's name and attributes are judged separately. The
// other kinds are refused under how they begin, so a processing instruction reads as "?" and its
// target, e.g. "<?pi".
std::optional<InlineError> refusal_of_leaf(Node node) {
  switch (node.type()) {
    case NodeType::Text:
    case NodeType::Element:
      return std::nullopt;
    case NodeType::CData:
      return InlineError{InlineError::NotInline{"![CDATA["}};
    case NodeType::Comment:
      return InlineError{InlineError::NotInline{"!--"}};
    case NodeType::ProcessingInstruction:
      return InlineError{InlineError::NotInline{"?" + std::string(node.text())}};
  }
  return std::nullopt;
}

// The name is judged before the attributes, so "<b class='x'>" is refused as not inline, not as
// carrying attributes.
std::optional<InlineError> refusal_of_element(Element e) {
  if (!is_inline_formatting(e.name())) return InlineError{InlineError::NotInline{std::string(e.name())}};
  if (!e.attributes().empty()) return InlineError{InlineError::HasAttributes{std::string(e.name())}};
  return std::nullopt;
}

}  // namespace

std::string InlineError::message() const {
  struct Text {
    std::string operator()(const Xml& e) const { return e.message; }
    std::string operator()(const NeverClosed& e) const { return "<" + e.name + "> is never closed"; }
    std::string operator()(const NotInline& e) const {
      return "<" + e.name +
             "> is not inline formatting; only bold, italic, underline, strikethrough, superscript, subscript, "
             "handwriting and rtl can be typed here";
    }
    std::string operator()(const HasAttributes& e) const { return "<" + e.name + "> cannot carry attributes"; }
  };
  return std::visit(Text{}, error);
}

std::optional<InlineError> check_inline_nodes(Children nodes) {
  // In document order: an element is judged before its children, and a
  // refused node ends the check.
  for (NodeWalk walk(nodes); const std::optional<NodeWalk::Event> event = walk.next();) {
    // Leave events are skipped, so each node is judged once, on entry.
    if (!event->enter) continue;
    if (auto refused = refusal_of_leaf(event->node)) return refused;
    if (event->type != NodeType::Element) continue;
    if (auto refused = refusal_of_element(event->node.element())) return refused;
  }
  return std::nullopt;
}

// Uses the same element rule as the check but names no node, so for a single node it agrees with
// check_inline_nodes.
bool is_inline_only(Node node) {
  for (NodeWalk walk(node); const std::optional<NodeWalk::Event> event = walk.next();) {
    if (!event->enter) continue;
    switch (event->type) {
      case NodeType::Text:
        break;
      case NodeType::Element:
        if (refusal_of_element(event->node.element())) return false;
        break;
      case NodeType::CData:
      case NodeType::Comment:
      case NodeType::ProcessingInstruction:
        return false;
    }
  }
  return true;
}

std::expected<Document, InlineError> parse_inline_markup(std::string_view value) {
  std::string wrapped;
  // Reserved to the exact length, so the three appends below do not reallocate.
  wrapped.reserve(wrapper_start.size() + value.size() + wrapper_end.size());
  wrapped += wrapper_start;
  wrapped += value;
  wrapped += wrapper_end;
  auto parsed = Document::parse(std::move(wrapped));
  if (!parsed) {
    // The wrapper left open alone names nothing the user typed; the wrapper
    // closed by an end tag of another name does.
    const ParseError::Unclosed& open = parsed.error().unclosed;
    // A depth of 2 or more means an element inside the wrapper is still open, and its local name
    // is reported: "<x:bold>y" gives "<bold>". A misnamed end tag closing the wrapper, as in
    // "x</bold>", reports "<inline>".
    if (open.end_tag_misnamed || open.depth >= 2) {
      return std::unexpected(InlineError{InlineError::NeverClosed{open.local}});
    }
    // Otherwise the parser's message, such as "undeclared entity &nbsp;", is passed on.
    return std::unexpected(InlineError{InlineError::Xml{parsed.error().message()}});
  }
  // A fragment that parses is still refused when any node fails the check, and the parsed document
  // is dropped.
  if (auto refused = check_inline_nodes(parsed->root().children())) return std::unexpected(std::move(*refused));
  return std::move(*parsed);
}

}  // namespace korvel
