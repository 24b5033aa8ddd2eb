// The in-memory model of one markup text: a Document with its root
// Element, five kinds of Node, Attributes, and the NodeId that names an
// element for the life of the process.
//
// Every piece a parse reads keeps its verbatim source (start tags, end tags
// that differ from the canonical form, text runs, prolog and epilog), so a
// parsed document writes back byte for byte. Nothing here recurses: trees
// of any depth are copied, walked and destroyed with explicit stacks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/text/str.h"

namespace korvel {

struct NodeId {
  uint64_t value = 0;

  // Hands out the process-wide counter's value (1 for the first element of
  // the process) and advances it.
  static NodeId next();

  friend bool operator==(NodeId, NodeId) = default;
  friend auto operator<=>(NodeId, NodeId) = default;
};

struct Attribute {
  Str name;   // prefix, ":" and local name when prefixed
  Str value;  // normalised and decoded
};

struct Node;

struct Element {
  Str name;
  std::vector<Attribute> attributes;
  std::vector<Node> children;
  // The verbatim start tag, "<" to ">" (or the whole empty-element tag).
  OptStr raw_start;
  // The verbatim end tag, only when it differs from "</" name ">".
  OptStr raw_end;
  NodeId id;

  // Defined out of line, where Node is complete (clang wants that).
  Element();
  Element(Str name, NodeId id);
  // Deep copies keep every NodeId of the subtree.
  Element(const Element& o);
  Element& operator=(const Element& o);
  Element(Element&&) noexcept = default;
  Element& operator=(Element&&) noexcept;
  ~Element();

  // ---- Queries.

  // Value of the first attribute with exactly this name.
  std::optional<std::string_view> attribute(std::string_view name) const;
  // Decoded text of every text node and CDATA section below, in order.
  std::string text() const;
  void append_text(std::string& out) const;
  // Pre-order search of this element and its descendants, self first.
  Element* find_mut(NodeId id);
  const Element* find(NodeId id) const;

  // ---- Mutations; each drops exactly the verbatim tags it makes stale.

  void set_attribute(Str name, Str value);
  std::optional<Attribute> remove_attribute(std::string_view name);
  void rename(Str name);
  void set_children(std::vector<Node> nodes);
  void insert_child(size_t index, Node node);
  Node remove_child(size_t index);

  // ---- Writing.
  void write_markup(std::string& out) const;
};

struct Text {
  Str text;    // decoded
  OptStr raw;  // verbatim source; absent for a run an edit created
};

struct CData {
  Str text;
};

struct Comment {
  Str text;
};

struct ProcessingInstruction {
  Str target;
  OptStr content;
};

struct Node : std::variant<Element, Text, CData, Comment, ProcessingInstruction> {
  using variant::variant;

  Element* element() { return std::get_if<Element>(this); }
  const Element* element() const { return std::get_if<Element>(this); }
  bool is_element() const { return index() == 0; }

  void write_markup(std::string& out) const;
};

// The element children of a child list, in order.
std::vector<const Element*> child_elements(const std::vector<Node>& nodes);
// Text of a run of sibling nodes: elements by Element::text, text nodes by
// their decoded text, CDATA by its content; comments and PIs add nothing.
std::string nodes_text(const Node* begin, const Node* end);

std::vector<Node> clone_nodes(const std::vector<Node>& nodes);
std::vector<Attribute> clone_attributes(const std::vector<Attribute>& attributes);

// Appends text with &amp; &lt; &gt; (and &quot; in attribute mode).
void escape_markup(std::string_view text, bool attribute_mode, std::string& out);

struct ParseError {
  enum class Kind : uint8_t { NotWellFormed, DoctypeNotAllowed, UndeclaredEntity, BadCharRef, NoRoot };
  Kind kind;
  std::string payload;

  std::string message() const;
};

// The result of decode_references: the input itself when it holds no "&".
std::expected<Str, ParseError> decode_references(const Str& text);
std::string normalize_attribute_value(std::string_view text);

class Elements;

struct Document {
  Str prolog;
  Element root;
  Str epilog;
  bool bom = false;

  static std::expected<Document, ParseError> parse(std::string_view text);
  // Same, taking over the bytes instead of copying them.
  static std::expected<Document, ParseError> parse(std::string&& text);
  static std::expected<Document, ParseError> parse(const char* text) { return parse(std::string_view(text)); }

  void write_markup(std::string& out) const;
  std::string markup() const;

  // Pre-order walk over every element, root first.
  Elements elements() const;

  const Element* element(NodeId id) const;
  Element* element_mut(NodeId id);
};

class Elements {
 public:
  explicit Elements(const Element& root) : stack_{&root} {}
  const Element* next();

 private:
  std::vector<const Element*> stack_;
};

}  // namespace korvel
