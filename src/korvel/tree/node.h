// The in-memory model of one markup text: a Document that owns every node
// of its tree in a few flat tables, and small handles (Node, Element) that
// name one node of one document.
//
// Every piece a parse reads keeps its verbatim source (start tags, end tags
// that differ from the canonical form, text runs, prolog and epilog), so a
// parsed document writes back byte for byte. Text is never copied out of the
// source: names, values and runs are slices of the buffer the document took
// over, and only what an edit writes gets bytes of its own. Nodes are never
// allocated one by one and never freed one by one: a node taken out of the
// tree by an edit stays in the tables, detached, so an undo can put it back
// as it was, with its NodeId and its verbatim pieces. Nothing here recurses:
// trees of any depth are parsed, walked, written, copied and destroyed in
// bounded stack.
//
// Handles are two words and are passed by value. They stay valid for the
// life of the document. The text views they hand out (names, values, text,
// verbatim pieces) stay valid for the life of the document too, edits
// included: an edit writes new bytes and never moves or frees old ones. The
// spans (attribute lists, child runs) stay valid until the next mutation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tree/kinds.h"

namespace korvel {

struct NodeId {
  uint64_t value = 0;

  // Hands out the process-wide counter's value (1 for the first element of
  // the process) and advances it.
  static NodeId next();

  friend bool operator==(NodeId, NodeId) = default;
  friend auto operator<=>(NodeId, NodeId) = default;
};

enum class NodeType : uint8_t { Element, Text, CData, Comment, ProcessingInstruction };

// A node's index in its document's node table. Stable for the document's
// life, whatever edits do.
struct NodeRef {
  static constexpr uint32_t none_index = UINT32_MAX;
  uint32_t index = none_index;

  explicit operator bool() const { return index != none_index; }
  friend bool operator==(NodeRef, NodeRef) = default;
};

class Document;
class Element;
class Children;

struct Attribute {
  std::string_view name;   // prefix, ":" and local name when prefixed
  std::string_view value;  // normalised and decoded
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// One node of a document. A default-constructed Node names nothing.
class Node {
 public:
  Node() = default;
  Node(const Document* document, NodeRef ref) : document_(document), ref_(ref) {}

  explicit operator bool() const { return static_cast<bool>(ref_); }
  NodeRef ref() const { return ref_; }
  const Document& document() const { return *document_; }

  NodeType type() const;
  bool is_element() const { return type() == NodeType::Element; }
  // The element this node is; a null Element when it is another kind.
  Element element() const;

  // Text: the decoded text; CDATA and comments: their content; a
  // processing instruction: its target.
  std::string_view text() const;
  // Text only: the verbatim source; none for a run an edit created.
  std::optional<std::string_view> raw() const;
  // Processing instructions only: the content after the target, if any.
  std::optional<std::string_view> content() const;

  // The element whose child list holds this node; null for the root and for
  // a detached node.
  Element parent() const;

  void write_markup(std::string& out) const;

  friend bool operator==(const Node& a, const Node& b) { return a.document_ == b.document_ && a.ref_ == b.ref_; }

 protected:
  const Document* document_ = nullptr;
  NodeRef ref_;
};

// An element node. A default-constructed Element names nothing.
class Element : public Node {
 public:
  Element() = default;
  Element(const Document* document, NodeRef ref) : Node(document, ref) {}

  std::string_view name() const;
  // Looked up once, when the element was made or renamed; none for a
  // prefixed or unknown name.
  ElementKind kind() const;
  NodeId id() const;
  std::optional<std::string_view> raw_start() const;
  std::optional<std::string_view> raw_end() const;
  // raw_start is present and ends with "/>".
  bool is_empty_element_tag() const;

  std::span<const Attribute> attributes() const;
  // Value of the first attribute with exactly this name.
  std::optional<std::string_view> attribute(std::string_view name) const;

  Children children() const;
  size_t child_count() const;
  Node child(size_t index) const;
  // This node's index in its parent's child list (O(siblings)); none for the
  // root and for a detached element.
  std::optional<size_t> index_in_parent() const;
  // The smallest child position with exactly `count` element children
  // before it; none when there are fewer element children than that.
  std::optional<size_t> position_after_elements(uint64_t count) const;

  // Decoded text of every text node and CDATA section below, in order.
  std::string text() const;
  void append_text(std::string& out) const;

  void write_markup(std::string& out) const;
};

// A run of one element's children, [begin, end) in its child list.
class Children {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    using reference = Node;
    using pointer = void;

    iterator() = default;
    iterator(const Document* d, const NodeRef* p) : document_(d), p_(p) {}
    Node operator*() const { return Node(document_, *p_); }
    Node operator[](difference_type n) const { return Node(document_, p_[n]); }
    iterator& operator++() { ++p_; return *this; }
    iterator operator++(int) { iterator t = *this; ++p_; return t; }
    iterator& operator--() { --p_; return *this; }
    iterator operator--(int) { iterator t = *this; --p_; return t; }
    iterator& operator+=(difference_type n) { p_ += n; return *this; }
    iterator& operator-=(difference_type n) { p_ -= n; return *this; }
    friend iterator operator+(iterator i, difference_type n) { return i += n; }
    friend iterator operator+(difference_type n, iterator i) { return i += n; }
    friend iterator operator-(iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(iterator a, iterator b) { return a.p_ - b.p_; }
    friend bool operator==(iterator a, iterator b) { return a.p_ == b.p_; }
    friend auto operator<=>(iterator a, iterator b) { return a.p_ <=> b.p_; }

   private:
    const Document* document_ = nullptr;
    const NodeRef* p_ = nullptr;
  };

  Children() = default;
  Children(const Document* d, std::span<const NodeRef> refs) : document_(d), refs_(refs) {}

  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  Node operator[](size_t i) const { return Node(document_, refs_[i]); }
  iterator begin() const { return iterator(document_, refs_.data()); }
  iterator end() const { return iterator(document_, refs_.data() + refs_.size()); }
  // The run [begin, end) of this run; both within size().
  Children slice(size_t begin, size_t end) const { return Children(document_, refs_.subspan(begin, end - begin)); }
  std::span<const NodeRef> refs() const { return refs_; }

 private:
  const Document* document_ = nullptr;
  std::span<const NodeRef> refs_;
};

// Text of a run of sibling nodes: elements by Element::text, text nodes by
// their decoded text, CDATA by its content; comments and PIs add nothing.
std::string nodes_text(Children run);

// Appends text with &amp; &lt; &gt; (and, in attribute mode, &quot; and
// &#9; &#10; &#13; for TAB, LF and CR, which a parse would make spaces).
void escape_markup(std::string_view text, bool attribute_mode, std::string& out);

struct ParseError {
  enum class Kind : uint8_t { NotWellFormed, DoctypeNotAllowed, UndeclaredEntity, BadCharRef, NoRoot };
  Kind kind;
  std::string payload;

  std::string message() const;
};

// decode_references appends the decoded text to `out`; it reports whether
// the text held a reference at all (false: `out` is unchanged and the text
// is its own decoding).
std::expected<bool, ParseError> decode_references(std::string_view text, std::string& out);
std::string normalize_attribute_value(std::string_view text);

// What an attribute edit replaced or took out, so that an undo can put back
// exactly that attribute at exactly its place.
struct AttributeChange {
  size_t index = 0;                       // position in the attribute list
  std::optional<std::string> old_value;   // none: the attribute was appended
};

namespace internal {
struct DocumentStorage;
}

// Passed to Document::parse by a caller that has already checked that the
// text is valid UTF-8, so the parse does not check it again.
struct Utf8Checked {
  explicit Utf8Checked() = default;
};
inline constexpr Utf8Checked utf8_checked{};

class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // Takes over the bytes: the tree's text is slices of them.
  static std::expected<Document, ParseError> parse(std::string&& text);
  static std::expected<Document, ParseError> parse(std::string_view text) { return parse(std::string(text)); }
  static std::expected<Document, ParseError> parse(const char* text) { return parse(std::string(text)); }
  // Same, for text the caller has already found to be valid UTF-8.
  static std::expected<Document, ParseError> parse(std::string&& text, Utf8Checked);

  // The bytes a parse of this markup may need at most, the markup included:
  // a loader compares it with the memory available before parsing.
  static uint64_t memory_estimate(std::string_view markup);

  std::string_view prolog() const;
  std::string_view epilog() const;
  bool bom() const;
  Element root() const;

  Node node(NodeRef ref) const { return Node(this, ref); }
  Element element(NodeRef ref) const { return Element(this, ref); }
  // The attached element with this NodeId (O(1) or O(log n)); null when no
  // element of the tree carries it.
  Element element(NodeId id) const;

  void write_markup(std::string& out) const;
  std::string markup() const;
  // The markup write_markup would write, compared with a text without
  // being written: the length of their common prefix, and whether they are
  // equal.
  struct MarkupComparison {
    uint64_t common = 0;
    bool equal = false;
  };
  MarkupComparison compare_markup(std::string_view text) const;

  // The bytes the document was parsed from, byte-order mark included;
  // empty for a document not made by a parse. Edits never change them, so
  // when the parse writes back byte for byte they are the markup the
  // document had before any edit.
  std::string_view source() const;

  // ---- Making nodes. New nodes are detached until inserted.

  // An element with no attributes, no children and no verbatim tags.
  NodeRef create_element(std::string_view name, NodeId id);
  // The same, named with the name of a kind (not none).
  NodeRef create_element(ElementKind kind, NodeId id);
  // A text run without a verbatim source, written escaped.
  NodeRef create_text(std::string_view text);
  // A CDATA section holding the text.
  NodeRef create_cdata(std::string_view text);
  // A deep copy of a node of another document (or of this one), keeping
  // every NodeId and verbatim piece; the copy is detached.
  NodeRef import(Node node);

  // ---- Mutations; each drops exactly the verbatim tags it makes stale.

  // Changes the first attribute of that name in place, else appends one.
  // Drops both verbatim tags.
  AttributeChange set_attribute(NodeRef element, std::string_view name, std::string_view value);
  // Takes out the first attribute of that name; drops both verbatim tags
  // when there was one.
  std::optional<std::pair<size_t, std::string>> remove_attribute(NodeRef element, std::string_view name);
  // Puts an attribute at a position of the list (at most its size), or
  // takes the one at a position out; undo's counterparts of the two above.
  // Both drop the verbatim tags.
  void insert_attribute(NodeRef element, size_t index, std::string_view name, std::string_view value);
  void erase_attribute(NodeRef element, size_t index);
  void set_attribute_value(NodeRef element, size_t index, std::string_view value);
  // Sets the name (and its kind); drops both verbatim tags, also when the
  // name does not change.
  void rename(NodeRef element, std::string_view name);

  // Replaces the children [begin, end) of `parent` with `nodes` (detached
  // nodes, in order) and returns the nodes taken out, now detached. Drops a
  // raw_start ending in "/>" when the element has children afterwards;
  // raw_end is never touched. Fails (changing nothing) when the run is out
  // of bounds or a node is not detached.
  std::expected<std::vector<NodeRef>, std::string> replace_children(NodeRef parent, size_t begin, size_t end,
                                                                    std::span<const NodeRef> nodes);
  // Inserts a detached node at a child index (at most the child count);
  // drops a raw_start ending in "/>".
  std::expected<void, std::string> insert_child(NodeRef parent, size_t index, NodeRef node);
  // Takes out the child at an index below the child count, detached.
  std::expected<NodeRef, std::string> remove_child(NodeRef parent, size_t index);

  // The store behind the handles.
  const internal::DocumentStorage& storage() const { return *storage_; }

 private:
  std::unique_ptr<internal::DocumentStorage> storage_;
};

// Pre-order walk over the elements of a subtree, root first, with an event
// on entering and on leaving each element. Keeps its own stack: any depth.
class Walk {
 public:
  struct Event {
    Element element;
    bool enter = true;  // false: every descendant has been seen
    size_t depth = 0;   // 0 for the element the walk started from
  };

  explicit Walk(Element start);
  std::optional<Event> next();
  // After an enter event: do not descend into that element (its leave
  // event still comes next).
  void skip_children();
  // The elements entered and not yet left, outermost first.
  std::span<const NodeRef> open() const { return open_; }

 private:
  struct Frame {
    NodeRef element;
    size_t next_child;
  };
  const Document* document_;
  std::vector<Frame> stack_;
  std::vector<NodeRef> open_;
  NodeRef start_;
  bool started_ = false;
  bool skip_ = false;
};

}  // namespace korvel
