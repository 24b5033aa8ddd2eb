/*
 * Prints a page's blocks as indented text resembling Markdown: headings as runs of '#', lists with
 * markers or numbers, tables as rows of '|' cells, and code between fences. Printer walks the
 * block tree with an explicit stack of frames instead of recursion, so nesting of any depth does
 * not grow the call stack; each frame is a run of blocks or a list's items, with the index to
 * visit next. A parent's line is printed before its children's frame is pushed, so output keeps
 * document order.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "cli/drivers.h"
#include "cli/open.h"
#include "cli/out.h"
#include "korvel/views/blocks.h"

namespace korvel {
namespace {

// Written in a cell that has no inline text but does hold blocks.
constexpr std::string_view ellipsis = "\u2026";

// Writes a run of one character in pieces of bounded size, so that a run
// of any length never becomes one string in memory.
void out_run(char c, uint64_t count) {
  static const std::string hashes(4096, '#');
  static const std::string spaces(4096, ' ');
  const std::string& piece = c == '#' ? hashes : spaces;
  while (count > 0) {
    uint64_t n = std::min<uint64_t>(count, piece.size());
    out(std::string_view(piece).substr(0, n));
    count -= n;
  }
}

void append_inline_text(std::string& line, const std::vector<Span>& spans) {
  for (const Span& span : spans) {
    // Italic goes outside bold, so a bold italic span prints as _**text**_.
    if (span.style.italic) line += '_';
    if (span.style.bold) line += "**";
    line += span.text;
    if (span.style.bold) line += "**";
    if (span.style.italic) line += '_';
  }
}

void append_cell_text(std::string& line, const TableCell* cell) {
  // A null cell marks a grid position where no cell starts, printed as '^'.
  if (cell == nullptr) {
    line += '^';
    return;
  }
  // Every cell kind other than Full and Empty counts as a header and is wrapped in '*'.
  bool header = cell->kind != CellKind::Full && cell->kind != CellKind::Empty;
  if (header) line += '*';
  size_t start = line.size();
  append_inline_text(line, cell->spans);
  if (line.size() == start && !cell->blocks.empty()) {
    line += '(';
    line += ellipsis;
    line += ')';
  }
  if (header) line += '*';
}

class Printer {
 public:
  void print(const std::vector<Block>& blocks, uint64_t depth) {
    stack_.push_back({&blocks, nullptr, 0, depth});
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.list != nullptr) {
        // A list frame ends after its last item; otherwise it prints item k and pushes that item's
        // blocks one level deeper, so they print before item k+1.
        if (frame.next == frame.list->items.size()) {
          stack_.pop_back();
          continue;
        }
        size_t k = frame.next++;
        uint64_t d = frame.depth;
        const ListItem& item = frame.list->items[k];
        start_line(d);
        if (item.marker) {
          line_ += *item.marker;
        } else if (frame.list->ordered) {
          // Ordered items without a marker count from 1: index 0 prints "1." and index 2 prints
          // "3.".
          line_ += std::to_string(k + 1);
          line_ += '.';
        } else {
          line_ += '-';
        }
        line_ += ' ';
        append_inline_text(line_, item.spans);
        end_line();
        nest(item.blocks, d + 1);
        continue;
      }
      if (frame.next == frame.blocks->size()) {
        stack_.pop_back();
        continue;
      }
      // The index advances before print_block, because a push there can reallocate stack_ and
      // leave frame dangling.
      const Block& block = (*frame.blocks)[frame.next++];
      print_block(block, frame.depth);  // may push, so `frame` is not used after
    }
  }

 private:
  struct Frame {
    const std::vector<Block>* blocks;  // a run of blocks, or
    const Block::List* list;           // the items of a list
    size_t next;
    uint64_t depth;
  };

  void nest(const std::vector<Block>& blocks, uint64_t depth) {
    if (!blocks.empty()) stack_.push_back({&blocks, nullptr, 0, depth});
  }

  // The indent goes out at once, in pieces: at great depths it is longer
  // than anything the line itself holds.
  void start_line(uint64_t depth) {
    out_run(' ', depth * 2);
    line_.clear();
  }
  void end_line() { out_line(line_); }

  void print_block(const Block& block, uint64_t d) {
    if (auto* b = block.get_if<Block::Heading>()) {
      start_line(d);
      // The heading level is the count of '#': level 2 prints "## " before its text.
      out_run('#', b->level);
      line_ += ' ';
      append_inline_text(line_, b->spans);
      end_line();
    } else if (auto* b = block.get_if<Block::Paragraph>()) {
      start_line(d);
      // Paragraphs of kind text show no tag; any other kind is named in brackets first.
      if (b->kind != kind::text) {
        line_ += '[';
        line_ += b->kind.name();
        line_ += "] ";
      }
      append_inline_text(line_, b->spans);
      end_line();
      nest(b->blocks, d + 1);
    } else if (auto* b = block.get_if<Block::List>()) {
      // A list prints nothing itself: the frame pushed here emits its items on the following loop
      // turns.
      stack_.push_back({nullptr, b, 0, d});
    } else if (auto* b = block.get_if<Block::Table>()) {
      print_table(*b, d);
    } else if (auto* b = block.get_if<Block::Picture>()) {
      start_line(d);
      line_ += "[picture ";
      line_ += b->src ? std::string_view(*b->src) : std::string_view("no src");
      line_ += ']';
      if (b->caption) {
        line_ += ' ';
        append_inline_text(line_, *b->caption);
      }
      end_line();
      nest(b->blocks, d + 1);
    } else if (auto* b = block.get_if<Block::Code>()) {
      print_code(*b, d);
    } else if (auto* b = block.get_if<Block::Formula>()) {
      start_line(d);
      line_ += "$ ";
      line_ += b->text;
      line_ += " $";
      end_line();
    } else if (auto* b = block.get_if<Block::Container>()) {
      start_line(d);
      line_ += '[';
      line_ += b->kind.name();
      line_ += ']';
      end_line();
      nest(b->blocks, d + 1);
    } else if (block.get_if<Block::PageBreak>()) {
      start_line(d);
      line_ += "----";
      end_line();
    } else if (auto* b = block.get_if<Block::Other>()) {
      start_line(d);
      line_ += '<';
      line_ += b->name;
      line_ += "> ";
      append_inline_text(line_, b->spans);
      end_line();
    }
  }

  void print_table(const Block::Table& table, uint64_t d) {
    if (table.caption) {
      start_line(d);
      line_ += '[';
      line_ += table.kind.name();
      line_ += ": ";
      append_inline_text(line_, *table.caption);
      line_ += ']';
      end_line();
    }
    // The cells come in row-major order of their first positions, so one
    // pass meets each where it starts; a position that another cell spans,
    // or that nothing covers, gets none.
    size_t next = 0;
    // Each position takes the next cell only if that cell starts exactly there, and prints '^'
    // otherwise. For a 2x2 table whose first cell spans both columns, row 0 prints "| a | ^ |".
    for (uint64_t r = 0; r < table.rows; ++r) {
      start_line(d);
      for (uint64_t c = 0; c < table.cols; ++c) {
        const TableCell* cell = nullptr;
        if (next < table.cells.size() && table.cells[next].row == r && table.cells[next].col == c) {
          cell = &table.cells[next++];
        }
        line_ += "| ";
        append_cell_text(line_, cell);
        line_ += ' ';
        // A very wide row goes out as it grows.
        if (line_.size() >= 65536) {
          // The pieces written here carry no line feed, so end_line finishes the same output line.
          out(line_);
          line_.clear();
        }
      }
      line_ += '|';
      end_line();
    }
  }

  void print_code(const Block::Code& code, uint64_t d) {
    start_line(d);
    line_ += "```";
    if (code.label) line_ += *code.label;
    end_line();
    // Each line of the text becomes its own indented output line; a CRLF ending loses its CR, and
    // a final line feed adds no empty line, since the loop stops once rest is empty.
    std::string_view rest = code.text;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view text_line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (lf != std::string_view::npos && text_line.ends_with('\r')) text_line.remove_suffix(1);
      start_line(d);
      line_ += text_line;
      end_line();
    }
    start_line(d);
    line_ += "```";
    end_line();
  }

  std::vector<Frame> stack_;
  std::string line_;
};

}  // namespace

// An absent page gives the file's no-page message with the page count.
Outcome run_render(RenderCommand command) {
  auto session = open_session(command.file);
  if (!session) return std::unexpected(std::move(session.error()));
  auto blocks = session->page_blocks(command.number);
  if (!blocks) return std::unexpected(no_page_message(command.file, command.number, session->page_count()));
  Printer().print(*blocks, 0);
  return 0;
}

}  // namespace korvel
