// Inline markup typed into a text, cell or item edit: a fragment such as
// "Say <italic>bye</italic>" read into nodes, refused when it holds anything
// but text and attribute-free inline formatting, and, when it does not
// parse, named by the innermost element it left open.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/tree/node.h"

namespace korvel {

struct InlineError {
  struct Xml { std::string message; bool operator==(const Xml&) const = default; };  // the parse error's text
  struct NeverClosed { std::string name; bool operator==(const NeverClosed&) const = default; };  // a local name
  // The name as written, or "![CDATA[", "!--", "?" and the target.
  struct NotInline { std::string name; bool operator==(const NotInline&) const = default; };
  struct HasAttributes { std::string name; bool operator==(const HasAttributes&) const = default; };
  std::variant<Xml, NeverClosed, NotInline, HasAttributes> error;

  std::string message() const;
  bool operator==(const InlineError&) const = default;
};

// The fragment parsed into a document of its own, whose root is the
// wrapper element the value was parsed inside; its children are the
// fragment's nodes. The parse takes a NodeId for every start tag, the
// wrapper's first, also when the fragment is then refused.
std::expected<Document, InlineError> parse_inline_markup(std::string_view value);

// The first node, in document order (an element before its children), that
// a fragment may not hold; none when every node is text or inline
// formatting without attributes.
std::optional<InlineError> check_inline_nodes(Children nodes);

// Text, or an unprefixed inline formatting element without attributes whose
// children are all inline-only.
bool is_inline_only(Node node);

}  // namespace korvel
