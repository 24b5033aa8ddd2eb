#include "korvel/views/blocks.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "korvel/text/text.h"
#include "korvel/tree/head.h"
#include "korvel/views/list_items.h"

namespace korvel {

SpanStyle SpanStyle::with(ElementKind formatting) const {
  SpanStyle s = *this;
  if (formatting == kind::bold) s.bold = true;
  else if (formatting == kind::italic) s.italic = true;
  else if (formatting == kind::underline) s.underline = true;
  else if (formatting == kind::strikethrough) s.strikethrough = true;
  else if (formatting == kind::superscript) s.superscript = true;
  else if (formatting == kind::subscript) s.subscript = true;
  else if (formatting == kind::handwriting) s.handwriting = true;
  else if (formatting == kind::rtl) s.rtl = true;
  return s;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    if (is_white_space(next_char(text, i))) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      // The bytes as they were, also where they are not UTF-8.
      out.append(text, start, i - start);
      in_space = false;
    }
  }
  return out;
}

std::string raw_text(Children run) {
  std::string out;
  for (Node node : run) {
    NodeType type = node.type();
    if (type == NodeType::Element) {
      node.element().append_text(out);
    } else if (type == NodeType::Text || type == NodeType::CData) {
      out += node.text();
    }
  }
  size_t first = out.find_first_not_of("\r\n");
  if (first == std::string::npos) return {};
  size_t last = out.find_last_not_of("\r\n");
  out.resize(last + 1);
  out.erase(0, first);
  return out;
}

// ---- Blocks as values: nested blocks are copied and compared by a walk
// that keeps its own stack, and taken apart from a work list, never by
// recursion.

namespace {

// The number of lists of nested blocks a block holds, and one of them by
// its number: a list's items and a table's cells in their order.
size_t nested_count(const Block& block) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Block::Paragraph> || std::is_same_v<T, Block::Picture> ||
                      std::is_same_v<T, Block::Container>) {
          return 1;
        } else if constexpr (std::is_same_v<T, Block::List>) {
          return v.items.size();
        } else if constexpr (std::is_same_v<T, Block::Table>) {
          return v.cells.size();
        } else {
          return 0;
        }
      },
      block.value);
}

template <class B>
auto& nested_list(B& block, size_t number) {
  using List = std::conditional_t<std::is_const_v<B>, const std::vector<Block>, std::vector<Block>>;
  return *std::visit(
      [number](auto& v) -> List* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Block::Paragraph> || std::is_same_v<T, Block::Picture> ||
                      std::is_same_v<T, Block::Container>) {
          return &v.blocks;
        } else if constexpr (std::is_same_v<T, Block::List>) {
          return &v.items[number].blocks;
        } else if constexpr (std::is_same_v<T, Block::Table>) {
          return &v.cells[number].blocks;
        } else {
          return nullptr;  // never: no list to ask for
        }
      },
      block.value);
}

// Pre-order walk over blocks and every block nested in them, with an event
// on entering and on leaving each block. Keeps its own stack: any depth.
// The blocks must not change meanwhile.
class BlockWalk {
 public:
  struct Event {
    const Block* block;
    bool enter;
    size_t depth;  // 0 for the blocks the walk started from
    size_t list;   // entering a nested block: which list of its parent's holds it
  };

  explicit BlockWalk(const Block& top) : run_(&top), run_size_(1) {}
  explicit BlockWalk(const std::vector<Block>& run) : run_(run.data()), run_size_(run.size()) {}

  std::optional<Event> next() {
    if (open_.empty()) {
      if (run_next_ == run_size_) return std::nullopt;
      const Block* block = &run_[run_next_++];
      open_.push_back({block, 0, 0});
      return Event{block, true, 0, 0};
    }
    // A copy, written back: the push below moves the frames.
    const size_t top = open_.size() - 1;
    Frame frame = open_[top];
    for (const size_t lists = nested_count(*frame.block); frame.list < lists; ++frame.list, frame.next = 0) {
      const std::vector<Block>& list = nested_list(*frame.block, frame.list);
      if (frame.next < list.size()) {
        const Block* block = &list[frame.next++];
        open_[top] = frame;
        open_.push_back({block, 0, 0});
        return Event{block, true, top + 1, frame.list};
      }
    }
    open_.pop_back();
    return Event{frame.block, false, top, 0};
  }

 private:
  struct Frame {
    const Block* block;
    size_t list;  // the nested list being walked
    size_t next;  // in it
  };
  const Block* run_;
  size_t run_size_;
  size_t run_next_ = 0;
  std::vector<Frame> open_;
};

bool has_nested(const Block& block) {
  for (size_t i = 0, lists = nested_count(block); i < lists; ++i) {
    if (!nested_list(block, i).empty()) return true;
  }
  return false;
}

// The block without any of its nested blocks.
Block::Variant shallow_copy(const Block::Variant& value) {
  return std::visit(
      [](const auto& v) -> Block::Variant {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Block::Paragraph>) {
          return Block::Paragraph{v.spans, {}, v.node, v.kind};
        } else if constexpr (std::is_same_v<T, Block::Picture>) {
          return Block::Picture{{}, v.class_, v.src, v.caption, v.node};
        } else if constexpr (std::is_same_v<T, Block::Container>) {
          return Block::Container{{}, v.node, v.kind};
        } else if constexpr (std::is_same_v<T, Block::List>) {
          Block::List out{{}, v.node, v.ordered};
          out.items.reserve(v.items.size());
          for (const ListItem& item : v.items) {
            out.items.push_back(ListItem{item.spans, {}, item.marker, item.divider});
          }
          return out;
        } else if constexpr (std::is_same_v<T, Block::Table>) {
          Block::Table out{{}, v.caption, v.node, v.rows, v.cols, v.kind};
          out.cells.reserve(v.cells.size());
          for (const TableCell& cell : v.cells) {
            out.cells.push_back(TableCell{cell.spans, {}, cell.row, cell.col, cell.rowspan, cell.colspan, cell.kind});
          }
          return out;
        } else {
          return v;
        }
      },
      value);
}

// Everything but the nested blocks.
bool shallow_equal(const Block& a, const Block& b) {
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, Block::Heading>) {
          return x.spans == y.spans && x.node == y.node && x.level == y.level;
        } else if constexpr (std::is_same_v<T, Block::Paragraph>) {
          return x.spans == y.spans && x.blocks.size() == y.blocks.size() && x.node == y.node && x.kind == y.kind;
        } else if constexpr (std::is_same_v<T, Block::List>) {
          if (x.node != y.node || x.ordered != y.ordered || x.items.size() != y.items.size()) return false;
          for (size_t i = 0; i < x.items.size(); ++i) {
            const ListItem& p = x.items[i];
            const ListItem& q = y.items[i];
            if (p.spans != q.spans || p.blocks.size() != q.blocks.size() || p.marker != q.marker ||
                p.divider != q.divider) {
              return false;
            }
          }
          return true;
        } else if constexpr (std::is_same_v<T, Block::Table>) {
          if (x.caption != y.caption || x.node != y.node || x.rows != y.rows || x.cols != y.cols ||
              x.kind != y.kind || x.cells.size() != y.cells.size()) {
            return false;
          }
          for (size_t i = 0; i < x.cells.size(); ++i) {
            const TableCell& p = x.cells[i];
            const TableCell& q = y.cells[i];
            if (p.spans != q.spans || p.blocks.size() != q.blocks.size() || p.row != q.row || p.col != q.col ||
                p.rowspan != q.rowspan || p.colspan != q.colspan || p.kind != q.kind) {
              return false;
            }
          }
          return true;
        } else if constexpr (std::is_same_v<T, Block::Picture>) {
          return x.blocks.size() == y.blocks.size() && x.class_ == y.class_ && x.src == y.src &&
                 x.caption == y.caption && x.node == y.node;
        } else if constexpr (std::is_same_v<T, Block::Code>) {
          return x.text == y.text && x.label == y.label && x.node == y.node;
        } else if constexpr (std::is_same_v<T, Block::Formula>) {
          return x.text == y.text && x.node == y.node;
        } else if constexpr (std::is_same_v<T, Block::Container>) {
          return x.blocks.size() == y.blocks.size() && x.node == y.node && x.kind == y.kind;
        } else if constexpr (std::is_same_v<T, Block::PageBreak>) {
          return true;
        } else {
          return x.name == y.name && x.spans == y.spans && x.node == y.node;
        }
      },
      a.value);
}

// The two walks keep step: shallow_equal compares the lengths of every
// nested list before the walks go down into them.
bool equal_walks(BlockWalk a, BlockWalk b) {
  for (;;) {
    const std::optional<BlockWalk::Event> x = a.next();
    const std::optional<BlockWalk::Event> y = b.next();
    if (!x || !y) return !x && !y;
    if (x->enter && !shallow_equal(*x->block, *y->block)) return false;
  }
}

bool equal_lists(const std::vector<Block>& a, const std::vector<Block>& b) {
  return a.size() == b.size() && equal_walks(BlockWalk(a), BlockWalk(b));
}

// Gives each nested list of a shallow copy the room of the original's, so
// that copies pushed into it stay where they are.
void reserve_like(Block& copy, const Block& original) {
  for (size_t i = 0, lists = nested_count(original); i < lists; ++i) {
    nested_list(copy, i).reserve(nested_list(original, i).size());
  }
}

}  // namespace

Block::Block(const Block& o) : value(shallow_copy(o.value)) {
  if (!has_nested(o)) return;
  reserve_like(*this, o);
  // The copy of each block the walk has open; a block's copy goes into the
  // list of the same number in its parent's copy, reserved beforehand.
  std::vector<Block*> copies;
  for (BlockWalk walk(o); const std::optional<BlockWalk::Event> event = walk.next();) {
    if (!event->enter) {
      copies.pop_back();
      continue;
    }
    if (event->depth == 0) {
      copies.push_back(this);
      continue;
    }
    std::vector<Block>& list = nested_list(*copies[event->depth - 1], event->list);
    list.push_back(Block(shallow_copy(event->block->value)));
    reserve_like(list.back(), *event->block);
    copies.push_back(&list.back());
  }
}

Block& Block::operator=(const Block& o) {
  if (this != &o) {
    Block copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Block& Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    // The old nested blocks go through the flat teardown of ~Block.
    Block old(std::move(*this));
    value = std::move(o.value);
  }
  return *this;
}

namespace {

// Tearing blocks down. A block's lists of nested blocks are its slots: one
// for paragraphs, pictures and containers, one per item of a list and per
// cell of a table.

// Slot 0, where a block keeps its way back up while the walk of ~Block is
// below it; none for a list without items, a table without cells, and the
// variants without nested blocks.
std::vector<Block>* first_slot(Block::Variant& value) {
  return std::visit(
      [](auto& v) -> std::vector<Block>* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Block::Paragraph> || std::is_same_v<T, Block::Picture> ||
                      std::is_same_v<T, Block::Container>) {
          return &v.blocks;
        } else if constexpr (std::is_same_v<T, Block::List>) {
          return v.items.empty() ? nullptr : &v.items.front().blocks;
        } else if constexpr (std::is_same_v<T, Block::Table>) {
          return v.cells.empty() ? nullptr : &v.cells.front().blocks;
        } else {
          return nullptr;
        }
      },
      value);
}

// A slot that still holds blocks: slot 0 first, then the last of the rest.
// Items and cells after the first that hold none are dropped on the way, so
// that each is looked at once however often this is asked.
template <class Parts>
std::vector<Block>* full_part_slot(std::vector<Parts>& parts) {
  if (parts.empty()) return nullptr;
  if (!parts.front().blocks.empty()) return &parts.front().blocks;
  while (parts.size() > 1 && parts.back().blocks.empty()) parts.pop_back();
  return parts.size() > 1 ? &parts.back().blocks : nullptr;
}

std::vector<Block>* full_slot(Block::Variant& value) {
  return std::visit(
      [](auto& v) -> std::vector<Block>* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Block::Paragraph> || std::is_same_v<T, Block::Picture> ||
                      std::is_same_v<T, Block::Container>) {
          return v.blocks.empty() ? nullptr : &v.blocks;
        } else if constexpr (std::is_same_v<T, Block::List>) {
          return full_part_slot(v.items);
        } else if constexpr (std::is_same_v<T, Block::Table>) {
          return full_part_slot(v.cells);
        } else {
          return nullptr;
        }
      },
      value);
}

}  // namespace

// A destructor may run while a shortage of memory unwinds, so this one asks
// for none; nor may it recurse over the nesting depth. It walks the nested
// blocks depth first and keeps its way back in the blocks themselves: going
// down into a slot of a block, the block moves into that slot, in place of
// the block taken apart next and then to the slot's front, and keeps the
// level it leaves in its own slot 0. Standing first, it comes out last,
// once the rest of the slot is gone, and hands that level back. A block is
// freed only when all its slots are empty, so no destructor below finds
// anything nested, and every step costs the same.
Block::~Block() {
  if (!has_nested(*this)) return;
  Variant held = std::move(value);  // the block being taken apart
  std::vector<Block> level;         // its siblings still to be taken apart
  size_t depth = 0;
  bool back_up = false;  // `held` is the block `level` was taken from
  for (;;) {
    if (back_up) {
      // Its slot 0 holds the level it came from, which is left as it was.
      std::vector<Block>* up = first_slot(held);
      level = std::move(*up);
      up->clear();
      --depth;
    }
    std::vector<Block>* down = full_slot(held);
    if (down == nullptr) {
      held.emplace<PageBreak>();  // nothing nested is left to free with it
      if (level.empty()) break;
      held = std::move(level.back().value);
      level.pop_back();
      // The block a level was taken from stands first in it, so it comes
      // last: then the level is done.
      back_up = level.empty() && depth > 0;
      continue;
    }
    // Down into the slot: the slot's last block becomes the one taken
    // apart, and `held` takes its place there, moved to the front, with the
    // level it leaves in its slot 0 (now empty).
    std::vector<Block> below = std::move(*down);
    down->clear();
    *first_slot(held) = std::move(level);
    Variant next = std::move(below.back().value);
    below.back().value = std::move(held);
    if (below.size() > 1) std::swap(below.front().value, below.back().value);
    level = std::move(below);
    held = std::move(next);
    ++depth;
    back_up = false;
  }
}

bool operator==(const Block& a, const Block& b) { return equal_walks(BlockWalk(a), BlockWalk(b)); }

bool operator==(const TableCell& a, const TableCell& b) {
  return a.spans == b.spans && a.row == b.row && a.col == b.col && a.rowspan == b.rowspan &&
         a.colspan == b.colspan && a.kind == b.kind && equal_lists(a.blocks, b.blocks);
}

bool operator==(const ListItem& a, const ListItem& b) {
  return a.spans == b.spans && a.marker == b.marker && a.divider == b.divider && equal_lists(a.blocks, b.blocks);
}

// ---- Building blocks.
//
// Block::from_element and inline_spans call each other once per level of
// nesting. Here that mutual recursion runs on an explicit stack of frames:
// a RunFrame walks a run of sibling nodes with the tree's walk (the work of
// inline_spans, going into formatting elements, or the element-only walk
// of containers and pictures), an ElementFrame builds one block from the
// runs it hands out. An element that makes a block of its own is passed
// over by the run's walk and built on a frame above it.
//
// Spans and blocks gathered along the way live in two pools as linked
// lists, so that handing a nested run's result to the run around it costs
// the same however long the result is; only a finished block copies them
// out into its vectors. Deep nesting of formatting elements, each passing
// every span below it up, would otherwise cost time quadratic in the depth.

namespace {

constexpr size_t nil = SIZE_MAX;

struct SpanNode {
  Span span;
  size_t prev = nil;
  size_t next = nil;
  size_t next_empty = nil;  // chain of the empty content spans of one run
  bool linked = true;
};

struct BlockNode {
  Block block;
  size_t next = nil;
};

struct SpanList {
  size_t head = nil;
  size_t tail = nil;
};

struct BlockList {
  size_t head = nil;
  size_t tail = nil;
};

struct RunResult {
  SpanList spans;
  BlockList blocks;
};

enum class RunMode : uint8_t {
  Inline,        // inline_spans
  Blocks,        // a block for each element, other nodes dropped
  BlocksButSrc,  // the same, leaving out unprefixed `src` elements
};

// The spans and blocks of a run, or of a formatting element, marker or hint
// inside it: its spans are trimmed on their own before they join the run's.
struct Level {
  SpanStyle style;
  // Off where the caller drops the blocks: then they are never built.
  bool keep_blocks = true;
  size_t depth = 0;  // the walk's depth of the element; unused for the run itself
  SpanList spans;
  BlockList blocks;
  size_t empties = nil;
};

struct RunFrame {
  RunFrame(Children run, RunMode mode, SpanStyle style, bool keep_blocks)
      : walk(run), mode(mode), run{style, keep_blocks} {}

  NodeWalk walk;
  RunMode mode;
  Level run;
  std::vector<Level> inside;  // the formatting elements the walk is in, outermost first

  Level& level() { return inside.empty() ? run : inside.back(); }
};

enum class Plan : uint8_t { Heading, Paragraph, List, Table, Picture, Container, Other };

// What a list or a table gathers item by item.
struct Parts {
  std::vector<ListItemRange> ranges;
  std::vector<ListItem> items;
  Grid grid;
  std::vector<TableCell> cells;
};

struct ElementFrame {
  Element element;
  Plan plan = Plan::Other;
  ElementKind kind;
  size_t body_start = 0;
  Element caption;  // only read for tables and pictures
  size_t step = 0;  // runs handed out so far
  SpanList caption_spans;
  SpanList spans;
  BlockList blocks;
  std::unique_ptr<Parts> parts;
};

using Frame = std::variant<RunFrame, ElementFrame>;

Children run_of(Element e, size_t start, size_t end) {
  Children children = e.children();
  end = std::min(end, children.size());
  start = std::min(start, end);
  return children.slice(start, end);
}

Children body_of(Element e, size_t body_start) { return run_of(e, body_start, SIZE_MAX); }

// What a table cell is read from: its body, from the end of the property
// elements behind its token up to the next token.
Children cell_body(Element table, const GridCell& cell) {
  return run_of(table, cell_body_start(table, cell), cell.content_end);
}

TableCell table_cell(const GridCell& cell, std::vector<Span> spans, std::vector<Block> blocks) {
  return TableCell{std::move(spans), std::move(blocks), cell.row, cell.col, cell.rowspan, cell.colspan, cell.kind};
}

// What a list item is read from. A range from another state of the list
// must not lead out of it.
Children item_body(Element list, const ListItemRange& range) { return run_of(list, range.content_start, range.end); }

// The list's element child with that NodeId: through the document's index
// where the list is in the tree, so that the items of a long list do not
// each search its children; by a search where the list is detached.
Element list_child_by_id(Element list, NodeId id) {
  Element found = list.document().element(id);
  if (found && found.parent() == list) return found;
  for (Node child : list.children()) {
    Element e = child.element();
    if (e && e.id() == id) return e;
  }
  return {};
}

ListItem list_item(Element list, const ListItemRange& range, std::vector<Span> spans, std::vector<Block> blocks) {
  ListItem item{std::move(spans), std::move(blocks), std::nullopt, range.divider};
  if (Element divider = list_child_by_id(list, range.divider)) item.marker = item_marker(divider);
  return item;
}

bool is_paragraph_kind(ElementKind k) {
  return k == kind::text || k == kind::footnote || k == kind::page_header || k == kind::page_footer ||
         k == kind::marker || k == kind::field_heading || k == kind::key || k == kind::value ||
         k == kind::hint || k == kind::caption || k == kind::description || k == kind::summary;
}

// Trims from the front only, decoding characters; costs what it removes.
void trim_front(std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!is_white_space(next_char(s, next))) break;
    i = next;
  }
  s.erase(0, i);
}

// Trims from the back only, decoding characters; costs what it removes.
void trim_back(std::string& s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    char32_t c = next_char(s, probe);
    if (probe != end || !is_white_space(c)) break;
    end = start;
  }
  s.resize(end);
}

class Builder {
 public:
  Block element(Element e) {
    begin_element(e);
    run();
    Block out = std::move(*out_block_);
    out_block_.reset();
    return out;
  }

  InlineContent nodes(Children children, SpanStyle style, RunMode mode) {
    stack_.emplace_back(std::in_place_type<RunFrame>, children, mode, style, true);
    run();
    return InlineContent{take_spans(out_run_.spans), take_blocks(out_run_.blocks)};
  }

 private:
  // Slots whose contents went out into a finished block are reused, so the
  // pools hold only what is still in flight.
  std::vector<SpanNode> span_pool_;
  std::vector<size_t> free_spans_;
  std::vector<BlockNode> block_pool_;
  std::vector<size_t> free_blocks_;
  // A deque: frames never move, and growing it copies nothing.
  std::deque<Frame> stack_;
  std::optional<Block> out_block_;
  RunResult out_run_;

  // ---- Pools.

  size_t new_span(std::string text, SpanStyle style) {
    SpanNode node{Span{std::move(text), style}};
    if (!free_spans_.empty()) {
      size_t i = free_spans_.back();
      free_spans_.pop_back();
      span_pool_[i] = std::move(node);
      return i;
    }
    span_pool_.push_back(std::move(node));
    return span_pool_.size() - 1;
  }

  void link_span(SpanList& list, size_t i) {
    span_pool_[i].prev = list.tail;
    if (list.tail == nil) {
      list.head = i;
    } else {
      span_pool_[list.tail].next = i;
    }
    list.tail = i;
  }

  void unlink_span(SpanList& list, size_t i) {
    SpanNode& n = span_pool_[i];
    if (!n.linked) return;
    n.linked = false;
    if (n.prev == nil) list.head = n.next; else span_pool_[n.prev].next = n.next;
    if (n.next == nil) list.tail = n.prev; else span_pool_[n.next].prev = n.prev;
    // Nothing new is made before the run that unlinked it is done with it.
    free_spans_.push_back(i);
  }

  void splice_spans(SpanList& into, SpanList from) {
    if (from.head == nil) return;
    if (into.tail == nil) {
      into = from;
      return;
    }
    span_pool_[into.tail].next = from.head;
    span_pool_[from.head].prev = into.tail;
    into.tail = from.tail;
  }

  void append_block(BlockList& list, Block block) {
    size_t i;
    if (!free_blocks_.empty()) {
      i = free_blocks_.back();
      free_blocks_.pop_back();
      block_pool_[i] = BlockNode{std::move(block)};
    } else {
      block_pool_.push_back(BlockNode{std::move(block)});
      i = block_pool_.size() - 1;
    }
    if (list.tail == nil) list.head = i; else block_pool_[list.tail].next = i;
    list.tail = i;
  }

  void splice_blocks(BlockList& into, BlockList from) {
    if (from.head == nil) return;
    if (into.tail == nil) {
      into = from;
      return;
    }
    block_pool_[into.tail].next = from.head;
    into.tail = from.tail;
  }

  std::vector<Span> take_spans(SpanList list) {
    std::vector<Span> out;
    for (size_t i = list.head; i != nil; i = span_pool_[i].next) {
      out.push_back(std::move(span_pool_[i].span));
      free_spans_.push_back(i);
    }
    return out;
  }

  std::vector<Block> take_blocks(BlockList list) {
    std::vector<Block> out;
    for (size_t i = list.head; i != nil; i = block_pool_[i].next) {
      out.push_back(std::move(block_pool_[i].block));
      free_blocks_.push_back(i);
    }
    return out;
  }

  // ---- The loop.

  void run() {
    while (!stack_.empty()) {
      if (RunFrame* rf = std::get_if<RunFrame>(&stack_.back())) {
        if (std::optional<NodeWalk::Event> event = rf->walk.next()) {
          visit(*rf, *event);  // may push a frame; the deque keeps rf where it is
        } else {
          RunResult result = finish_level(rf->run);
          stack_.pop_back();
          deliver_run(result);
        }
        continue;
      }
      ElementFrame& ef = std::get<ElementFrame>(stack_.back());
      if (ef.step < run_count(ef)) {
        const size_t step = ef.step++;
        push_run(ef, step);
      } else {
        Block block = finish_element(ef);
        stack_.pop_back();
        deliver_block(std::move(block));
      }
    }
  }

  void deliver_run(RunResult result) {
    if (stack_.empty()) {
      out_run_ = result;
      return;
    }
    // Runs are handed out by elements only.
    ElementFrame& ef = std::get<ElementFrame>(stack_.back());
    store(ef, ef.step - 1, result);
  }

  void deliver_block(Block block) {
    if (stack_.empty()) {
      out_block_ = std::move(block);
      return;
    }
    // Only runs ask for blocks of elements.
    append_block(std::get<RunFrame>(stack_.back()).level().blocks, std::move(block));
  }

  // ---- Runs.

  void push_run(Children run, SpanStyle style, RunMode mode, bool keep_blocks) {
    stack_.emplace_back(std::in_place_type<RunFrame>, run, mode, style, keep_blocks);
  }

  void add_text(Level& level, std::string_view text) {
    std::string collapsed = collapse_whitespace(text);
    if (collapsed.empty()) return;
    if (level.spans.tail != nil && span_pool_[level.spans.tail].span.style == level.style) {
      span_pool_[level.spans.tail].span.text += collapsed;
      return;
    }
    link_span(level.spans, new_span(std::move(collapsed), level.style));
  }

  void visit(RunFrame& rf, const NodeWalk::Event& event) {
    if (!event.enter) {
      // A formatting element, marker or hint is done: its spans follow as
      // spans of their own, never merged into the one before.
      if (!rf.inside.empty() && rf.inside.back().depth == event.depth) {
        RunResult result = finish_level(rf.inside.back());
        rf.inside.pop_back();
        splice_spans(rf.level().spans, result.spans);
        splice_blocks(rf.level().blocks, result.blocks);
      }
      return;
    }
    Element e = event.node.element();
    if (!e) {
      if (rf.mode == RunMode::Inline && (event.type == NodeType::Text || event.type == NodeType::CData)) {
        add_text(rf.level(), event.node.text());
      }
      return;
    }
    Level& level = rf.level();
    ElementKind k = e.kind();
    if (rf.mode == RunMode::Inline && !k.is_none()) {
      ElementCategory category = k.category();
      if (category == ElementCategory::InlineFormatting) {
        rf.inside.push_back(Level{level.style.with(k), level.keep_blocks, event.depth});
        return;
      }
      if (k == kind::marker || k == kind::hint) {
        rf.inside.push_back(Level{level.style, false, event.depth});
        return;
      }
    }
    // Everything else is read here or built on a frame of its own.
    rf.walk.skip_children();
    if (rf.mode != RunMode::Inline) {
      if (rf.mode == RunMode::BlocksButSrc && k == kind::src) return;
      begin_element(e);
      return;
    }
    if (k == kind::checkbox) {
      add_text(level, e.attribute("class") == "selected" ? "\u2611 " : "\u2610 ");
    } else if (k == kind::content) {
      SpanStyle style = level.style;
      style.content = true;
      size_t i = new_span(e.text(), style);
      link_span(level.spans, i);
      if (span_pool_[i].span.text.empty()) {
        span_pool_[i].next_empty = level.empties;
        level.empties = i;
      }
    } else if (!k.is_none() && k.category() == ElementCategory::HeadProperty) {
      // Skipped with everything inside.
    } else if (level.keep_blocks) {
      begin_element(e);
    }
  }

  RunResult finish_level(Level& level) {
    SpanList& spans = level.spans;
    if (spans.head != nil) {
      size_t first = spans.head;
      size_t last = spans.tail;
      if (!span_pool_[first].span.style.content) trim_front(span_pool_[first].span.text);
      if (!span_pool_[last].span.style.content) trim_back(span_pool_[last].span.text);
      // Only these can be empty: spans from nested levels were cleared of
      // empty ones there, and text adds no empty span.
      if (span_pool_[first].span.text.empty()) unlink_span(spans, first);
      if (span_pool_[last].span.text.empty()) unlink_span(spans, last);
      // An empty content span may have taken text since, in a level whose
      // own style carries the content flag.
      for (size_t i = level.empties; i != nil; i = span_pool_[i].next_empty) {
        if (span_pool_[i].span.text.empty()) unlink_span(spans, i);
      }
    }
    return RunResult{level.spans, level.blocks};
  }

  // ---- Elements.

  void begin_element(Element e) {
    ElementFrame f;
    f.element = e;
    f.kind = e.kind();
    if (f.kind.is_none()) {
      // No head is read: every child counts.
      f.plan = Plan::Other;
      stack_.emplace_back(std::move(f));
      return;
    }
    ElementHead head = ElementHead::read(e);
    f.body_start = head.body_start;
    ElementKind k = f.kind;
    if (k == kind::page_break) {
      deliver_block(Block::PageBreak{});
      return;
    }
    if (k == kind::formula) {
      deliver_block(Block::Formula{raw_text(body_of(e, f.body_start)), e.id()});
      return;
    }
    if (k == kind::code) {
      deliver_block(Block::Code{raw_text(body_of(e, f.body_start)), std::move(head.label), e.id()});
      return;
    }
    if (k == kind::heading) {
      f.plan = Plan::Heading;
    } else if (is_paragraph_kind(k)) {
      f.plan = Plan::Paragraph;
    } else if (k == kind::list) {
      f.plan = Plan::List;
      f.parts = std::make_unique<Parts>();
      f.parts->ranges = list_item_ranges(e, f.body_start);
      f.parts->items.reserve(f.parts->ranges.size());
    } else if (k == kind::table || k == kind::index || k == kind::tabular) {
      f.plan = Plan::Table;
      f.caption = head.caption;
      f.parts = std::make_unique<Parts>();
      f.parts->grid = Grid::build(e);
      f.parts->cells.reserve(f.parts->grid.cells.size());
    } else if (k == kind::picture) {
      f.plan = Plan::Picture;
      f.caption = head.caption;
    } else if (k == kind::field_region || k == kind::group || k == kind::field_item) {
      f.plan = Plan::Container;
    } else {
      f.plan = Plan::Other;
    }
    stack_.emplace_back(std::move(f));
  }

  static size_t run_count(const ElementFrame& f) {
    size_t caption = f.caption ? 1 : 0;
    switch (f.plan) {
      case Plan::Heading:
      case Plan::Paragraph:
      case Plan::Container:
      case Plan::Other:
        return 1;
      case Plan::Picture:
        return caption + 1;
      case Plan::Table:
        return caption + f.parts->grid.cells.size();
      case Plan::List:
        return f.parts->ranges.size();
    }
    return 0;
  }

  // Pushes the run the element hands out at that step.
  void push_run(const ElementFrame& f, size_t step) {
    Element e = f.element;
    Children body = body_of(e, f.body_start);
    if ((f.plan == Plan::Table || f.plan == Plan::Picture) && f.caption) {
      if (step == 0) {
        size_t start = ElementHead::read(f.caption).body_start;
        return push_run(body_of(f.caption, start), SpanStyle{}, RunMode::Inline, false);
      }
      --step;
    }
    switch (f.plan) {
      case Plan::Heading:
      case Plan::Other:
        return push_run(body, SpanStyle{}, RunMode::Inline, false);
      case Plan::Paragraph:
        return push_run(body, SpanStyle{}, RunMode::Inline, true);
      case Plan::Container:
        return push_run(body, SpanStyle{}, RunMode::Blocks, true);
      case Plan::Picture:
        return push_run(body, SpanStyle{}, RunMode::BlocksButSrc, true);
      case Plan::Table:
        return push_run(cell_body(e, f.parts->grid.cells[step]), SpanStyle{}, RunMode::Inline, true);
      case Plan::List:
        return push_run(item_body(e, f.parts->ranges[step]), SpanStyle{}, RunMode::Inline, true);
    }
    return push_run({}, SpanStyle{}, RunMode::Inline, false);
  }

  void store(ElementFrame& f, size_t step, RunResult result) {
    if ((f.plan == Plan::Table || f.plan == Plan::Picture) && f.caption) {
      if (step == 0) {
        f.caption_spans = result.spans;
        return;
      }
      --step;
    }
    switch (f.plan) {
      case Plan::Table:
        f.parts->cells.push_back(
            table_cell(f.parts->grid.cells[step], take_spans(result.spans), take_blocks(result.blocks)));
        return;
      case Plan::List:
        f.parts->items.push_back(list_item(f.element, f.parts->ranges[step], take_spans(result.spans),
                                           take_blocks(result.blocks)));
        return;
      default:
        f.spans = result.spans;
        f.blocks = result.blocks;
        return;
    }
  }

  Block finish_element(ElementFrame& f) {
    Element e = f.element;
    auto caption = [&]() -> std::optional<std::vector<Span>> {
      if (!f.caption) return std::nullopt;
      return take_spans(f.caption_spans);
    };
    switch (f.plan) {
      case Plan::Heading: {
        uint32_t level = 1;
        if (auto v = e.attribute("level")) level = read_u32(*v).value_or(1);
        return Block::Heading{take_spans(f.spans), e.id(), level};
      }
      case Plan::Paragraph:
        return Block::Paragraph{take_spans(f.spans), take_blocks(f.blocks), e.id(), f.kind};
      case Plan::List:
        return Block::List{std::move(f.parts->items), e.id(), e.attribute("class") == "ordered"};
      case Plan::Table: {
        const Grid& grid = f.parts->grid;
        return Block::Table{std::move(f.parts->cells), caption(), e.id(), grid.rows, grid.cols, f.kind};
      }
      case Plan::Picture: {
        std::optional<std::string> src;
        for (Node child : e.children()) {
          Element c = child.element();
          if (c && c.kind() == kind::src) {
            if (auto uri = c.attribute("uri")) src = std::string(*uri);
            break;
          }
        }
        std::optional<std::string> class_;
        if (auto v = e.attribute("class")) class_ = std::string(*v);
        auto cap = caption();
        return Block::Picture{take_blocks(f.blocks), std::move(class_), std::move(src), std::move(cap), e.id()};
      }
      case Plan::Container:
        return Block::Container{take_blocks(f.blocks), e.id(), f.kind};
      case Plan::Other:
        return Block::Other{std::string(e.name()), take_spans(f.spans), e.id()};
    }
    return Block::PageBreak{};
  }
};

}  // namespace

Block Block::from_element(Element element) { return Builder().element(element); }

std::vector<Block> page_blocks(Children run) { return Builder().nodes(run, SpanStyle{}, RunMode::Blocks).blocks; }

InlineContent inline_spans(Children run, SpanStyle style) { return Builder().nodes(run, style, RunMode::Inline); }

std::vector<Block> picture_body_blocks(Children run) {
  return Builder().nodes(run, SpanStyle{}, RunMode::BlocksButSrc).blocks;
}

// The builder reads every cell and item the same way, on its own stack.
TableCell TableCell::from_grid_cell(Element table, const GridCell& cell) {
  InlineContent content = inline_spans(cell_body(table, cell), SpanStyle{});
  return table_cell(cell, std::move(content.spans), std::move(content.blocks));
}

ListItem ListItem::from_range(Element list, const ListItemRange& range) {
  InlineContent content = inline_spans(item_body(list, range), SpanStyle{});
  return list_item(list, range, std::move(content.spans), std::move(content.blocks));
}

}  // namespace korvel
