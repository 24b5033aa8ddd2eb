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
//
// Handles come only from the document (its root, its lookups, a walk, a
// node's children and parent), so a handle that names something names a
// node of its document's table, and an Element names an element. Asking a
// handle that names nothing, or asking for a child past the end of a run,
// is a fault of the calling code: it stops the program (see check.h) rather
// than read outside a table. A mutation refuses what the document's state
// makes impossible with a MutationError and changes nothing.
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

#include "korvel/text/check.h"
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
class Walk;

namespace internal {
struct DocumentStorage;
struct StorageAccess;
struct WalkStep;
}  // namespace internal

struct Attribute {
  std::string_view name;   // prefix, ":" and local name when prefixed
  std::string_view value;  // normalised and decoded
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// One node of a document. A default-constructed Node names nothing: it
// converts to false, its ref() is none, and every other question put to
// it stops the program.
class Node {
 public:
  Node() = default;

  explicit operator bool() const { return static_cast<bool>(ref_); }
  NodeRef ref() const { return ref_; }
  const Document& document() const {
    KORVEL_CHECK(document_ != nullptr, "the document of a null node handle was asked for");
    return *document_;
  }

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
  // `ref` is none or a node of the document's table.
  Node(const Document* document, NodeRef ref) : document_(document), ref_(ref) {}
  // The document's tables, for a handle that names a node.
  const internal::DocumentStorage& tables() const;

  const Document* document_ = nullptr;
  NodeRef ref_;

 private:
  friend class Document;
  friend class Children;
  friend class Element;
  friend struct internal::StorageAccess;
  friend struct internal::WalkStep;
};

// An element node. A default-constructed Element names nothing, as a
// default Node does.
class Element : public Node {
 public:
  Element() = default;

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

 private:
  // `ref` is none or an element of the document's table.
  Element(const Document* document, NodeRef ref) : Node(document, ref) {}

  friend class Node;
  friend class Document;
  friend class Walk;
  friend struct internal::StorageAccess;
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
    iterator(const Document* d, const NodeRef* p) : document_(d), p_(p) {}
    friend class Children;

    const Document* document_ = nullptr;
    const NodeRef* p_ = nullptr;
  };

  Children() = default;

  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  Node operator[](size_t i) const {
    KORVEL_CHECK(i < refs_.size(), "a child past the end of a run was asked for");
    return Node(document_, refs_[i]);
  }
  iterator begin() const { return iterator(document_, refs_.data()); }
  iterator end() const { return iterator(document_, refs_.data() + refs_.size()); }
  // The run [begin, end) of this run; both within size().
  Children slice(size_t begin, size_t end) const {
    KORVEL_CHECK(begin <= end && end <= refs_.size(), "a run past the end of a run was asked for");
    return Children(document_, refs_.subspan(begin, end - begin));
  }
  std::span<const NodeRef> refs() const { return refs_; }

 private:
  // `refs` is a child run of the document.
  Children(const Document* d, std::span<const NodeRef> refs) : document_(d), refs_(refs) {}
  friend class Element;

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
  // An element that the markup of a failed parse leaves open, for a caller
  // that wraps a fragment in an element of its own and names what the
  // fragment did not close. It is the element closed by the first end tag
  // that names another one (the parse does not compare those names), or
  // else the innermost element still open where the markup ends or stops
  // being well-formed. A document type or a reference that stops the parse
  // does not stop this search: the markup is read on to its end.
  struct Unclosed {
    std::string local;         // its local name; empty: none is left open
    size_t depth = 0;          // elements open there, itself included (the root is 1)
    bool end_tag_misnamed = false;
  };

  Kind kind;
  std::string payload;
  Unclosed unclosed;  // empty for a parse that never read the markup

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

// Why a mutation changed nothing.
struct MutationError {
  enum class Kind : uint8_t {
    NotElement,           // the node to change is not an element
    ParentNotElement,     // the node whose children change is not an element
    NoSuchNode,           // a node to insert is not in the document's table
    NotDetached,          // a node to insert has a parent, or is the root
    InsertedTwice,        // a node is among the nodes to insert twice
    IntoItself,           // a node to insert holds the parent
    RunOutOfRange,        // payload: begin, end, count
    ChildOutOfRange,      // payload: index, count
    AttributeOutOfRange,  // payload: index, count
  };
  Kind kind;
  size_t index = 0;  // the position asked for; for a run, its begin
  size_t end = 0;    // for a run, its end
  size_t count = 0;  // how many children or attributes the element has

  std::string message() const;
  friend bool operator==(const MutationError&, const MutationError&) = default;
};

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

  // The node of a NodeRef this document handed out; null for none. A ref
  // past the end of the table stops the program, and so does, for
  // element(), a ref that names a node of another kind.
  Node node(NodeRef ref) const;
  Element element(NodeRef ref) const;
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
  // Each fails, changing nothing, when the node it changes is not an
  // element, and as said below.

  // Changes the first attribute of that name in place, else appends one.
  // Drops both verbatim tags.
  [[nodiscard]] std::expected<AttributeChange, MutationError> set_attribute(NodeRef element, std::string_view name,
                                                                           std::string_view value);
  // Takes out the first attribute of that name and gives its position and
  // value; none when there is none. Drops both verbatim tags when there was
  // one.
  [[nodiscard]] std::expected<std::optional<std::pair<size_t, std::string>>, MutationError> remove_attribute(
      NodeRef element, std::string_view name);
  // Puts an attribute at a position of the list (at most its size), or
  // takes the one at a position (below its size) out; undo's counterparts
  // of the two above. Both drop the verbatim tags.
  [[nodiscard]] std::expected<void, MutationError> insert_attribute(NodeRef element, size_t index,
                                                                    std::string_view name, std::string_view value);
  [[nodiscard]] std::expected<void, MutationError> erase_attribute(NodeRef element, size_t index);
  // Sets the name (and its kind); drops both verbatim tags, also when the
  // name does not change.
  [[nodiscard]] std::expected<void, MutationError> rename(NodeRef element, std::string_view name);

  // Replaces the children [begin, end) of `parent` with `nodes` (detached
  // nodes, in order) and returns the nodes taken out, now detached. Drops a
  // raw_start ending in "/>" when the element has children afterwards;
  // raw_end is never touched. Fails when the run is out of bounds or a node
  // is not detached.
  [[nodiscard]] std::expected<std::vector<NodeRef>, MutationError> replace_children(NodeRef parent, size_t begin,
                                                                                    size_t end,
                                                                                    std::span<const NodeRef> nodes);
  // Inserts a detached node at a child index (at most the child count);
  // drops a raw_start ending in "/>".
  [[nodiscard]] std::expected<void, MutationError> insert_child(NodeRef parent, size_t index, NodeRef node);
  // Takes out the child at an index below the child count, detached.
  [[nodiscard]] std::expected<NodeRef, MutationError> remove_child(NodeRef parent, size_t index);

  // What the document's tables hold, for measurements. Room reserved and
  // never written is not counted.
  struct Footprint {
    size_t nodes = 0;       // elements included
    size_t elements = 0;
    size_t attributes = 0;  // attribute records, those of detached elements included
    size_t bytes = 0;       // of the tables and of the text the document wrote itself
  };
  Footprint footprint() const;

 private:
  // Only the tree's own code reaches the tables (through
  // internal::StorageAccess); everyone else goes through the handles.
  friend struct internal::StorageAccess;

  std::unique_ptr<internal::DocumentStorage> storage_;
};

// Pre-order walk over every node of a subtree (or of a run of siblings):
// an element has an event on entering it and one on leaving it, once every
// descendant has been seen; a leaf (text, CDATA, comment, processing
// instruction) has one event, an enter. Keeps its own stack, so trees of
// any depth are walked; the frames are node positions, read again from the
// document's tables at every step, so a walk may go on while the document
// gets new nodes (as a copy does), though not while the walked nodes move.
class NodeWalk {
 public:
  struct Event {
    Node node;
    NodeType type = NodeType::Element;
    bool enter = true;  // false: an element all of whose descendants have been seen
    size_t depth = 0;   // 0 for the node (or the nodes of the run) the walk started from
  };

  explicit NodeWalk(Node start);
  // Each node of the run in turn, with its descendants; the run is read
  // where it lies, so the element that holds it must not change meanwhile.
  explicit NodeWalk(Children run);
  std::optional<Event> next();
  // Passes over what is left of the children of the innermost open element:
  // right after an element's enter event, all of its children; after a
  // leaf or a leave event, the rest of the siblings. That element's leave
  // event comes next.
  void skip_children() {
    if (!leave_next_ && !open_.empty()) open_.back().next = UINT32_MAX;
  }

 private:
  friend struct internal::WalkStep;

  const Document* document_ = nullptr;
  const internal::DocumentStorage* storage_ = nullptr;  // read at every step
  // The top-level run: one node, or the run given.
  const NodeRef* run_ = nullptr;
  uint32_t run_size_ = 0;
  uint32_t run_next_ = 0;
  NodeRef start_;
  // Per open element, the position of its next child. An element without
  // children gets no frame: its leave event is the next one.
  struct Frame {
    NodeRef element;
    uint32_t next = 0;
  };
  std::vector<Frame> open_;
  NodeRef leave_next_;
  size_t leave_depth_ = 0;
};

// The element events of a NodeWalk: the same walk, with every leaf passed
// over.
class Walk {
 public:
  struct Event {
    Element element;
    bool enter = true;  // false: every descendant has been seen
    size_t depth = 0;   // 0 for the element the walk started from
  };

  explicit Walk(Element start) : nodes_(start) {}
  std::optional<Event> next();

 private:
  NodeWalk nodes_;
};

}  // namespace korvel
