// The blocks a document pane draws: one Block per element, its text as
// runs of styled Spans, and the blocks nested in it.
//
// Blocks are plain values built afresh on every call; they name elements by
// NodeId and hold nothing of the tree. Markup may nest without limit, so
// building, copying, comparing and destroying blocks never recurse over the
// nesting depth: a page nested a million levels deep costs memory in
// proportion to its size and nothing of the call stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"
#include "korvel/views/otsl.h"

namespace korvel {

struct SpanStyle {
  // The eight inline-formatting kinds, in their order, then text taken
  // verbatim from a `content` element.
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  bool superscript = false;
  bool subscript = false;
  bool handwriting = false;
  bool rtl = false;
  bool content = false;

  // This style with the flag of an inline-formatting kind set; other kinds
  // leave it as it is.
  SpanStyle with(ElementKind formatting) const;

  friend bool operator==(const SpanStyle&, const SpanStyle&) = default;
};

struct Span {
  std::string text;
  SpanStyle style;

  friend bool operator==(const Span&, const Span&) = default;
};

struct Block;
struct ListItemRange;

struct TableCell {
  std::vector<Span> spans;
  std::vector<Block> blocks;
  uint64_t row = 0;
  uint64_t col = 0;
  uint64_t rowspan = 1;
  uint64_t colspan = 1;
  CellKind kind;

  // The cell's body (from cell_body_start to its content end) as spans and
  // blocks in the plain style, with the grid cell's position, spans and kind.
  static TableCell from_grid_cell(Element table, const GridCell& cell);
};

struct ListItem {
  std::vector<Span> spans;
  std::vector<Block> blocks;
  std::optional<std::string> marker;
  NodeId divider;

  static ListItem from_range(Element list, const ListItemRange& range);
};

struct Block {
  struct Heading {
    std::vector<Span> spans;
    NodeId node;
    uint32_t level = 1;
  };
  struct Paragraph {
    std::vector<Span> spans;
    std::vector<Block> blocks;
    NodeId node;
    ElementKind kind;
  };
  struct List {
    std::vector<ListItem> items;
    NodeId node;
    bool ordered = false;
  };
  struct Table {
    // In row-major order of their first positions, one per position, as
    // the grid opens them.
    std::vector<TableCell> cells;
    std::optional<std::vector<Span>> caption;
    NodeId node;
    uint64_t rows = 0;
    uint64_t cols = 0;
    ElementKind kind;
  };
  struct Picture {
    std::vector<Block> blocks;
    std::optional<std::string> class_;  // the `class` attribute
    std::optional<std::string> src;
    std::optional<std::vector<Span>> caption;
    NodeId node;
  };
  struct Code {
    std::string text;
    std::optional<std::string> label;
    NodeId node;
  };
  struct Formula {
    std::string text;
    NodeId node;
  };
  struct Container {
    std::vector<Block> blocks;
    NodeId node;
    ElementKind kind;
  };
  struct PageBreak {};
  struct Other {
    std::string name;  // as written, prefix included
    std::vector<Span> spans;
    NodeId node;
  };

  using Variant =
      std::variant<Heading, Paragraph, List, Table, Picture, Code, Formula, Container, PageBreak, Other>;
  Variant value;

  // A page break: the one variant without fields.
  Block() : value(std::in_place_type<PageBreak>) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, Block>)
  Block(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a variant is its block
  Block(const Block& o);
  Block& operator=(const Block& o);
  Block(Block&& o) noexcept = default;
  Block& operator=(Block&& o) noexcept;
  ~Block();

  static Block from_element(Element element);

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const Block& a, const Block& b);
};

// Every nested-block comparison goes through Block's own, which walks
// without recursion.
bool operator==(const TableCell& a, const TableCell& b);
bool operator==(const ListItem& a, const ListItem& b);

struct InlineContent {
  std::vector<Span> spans;
  std::vector<Block> blocks;
};

// One page's blocks: Block::from_element of each element of the run, in
// order; text and other nodes at page level are left out.
std::vector<Block> page_blocks(Children run);

// Text and inline formatting of a run of siblings as styled spans, and the
// elements among them that draw as blocks of their own.
InlineContent inline_spans(Children run, SpanStyle style);

// Every maximal run of white space becomes one space; nothing is trimmed.
std::string collapse_whitespace(std::string_view text);

// Text of the run as written, without the line breaks at its two ends.
std::string raw_text(Children run);

// Block::from_element of each element of the run but an unprefixed `src`.
std::vector<Block> picture_body_blocks(Children run);

}  // namespace korvel
