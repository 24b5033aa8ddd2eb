/*
 * Prints the cell grid built from one element found by path: a count line, then each cell's
 * position, kind, span, and its words joined by single spaces.
 */
#include <string>

#include "cli/drivers.h"
#include "cli/open.h"
#include "cli/out.h"
#include "korvel/text/text.h"
#include "korvel/tree/paths.h"
#include "korvel/views/otsl.h"

namespace korvel {

Outcome run_table(TableCommand command) {
  auto session = open_session(command.file);
  if (!session) return std::unexpected(std::move(session.error()));
  const Document& document = session->document();
  Element element;
  if (auto id = resolve_path(document, command.path)) element = document.element(*id);
  // A path that does not resolve and one that resolves to an empty element give the same message.
  if (!element) return std::unexpected("no element at " + command.path);

  // Any element will do: one without cell tokens has an empty grid.
  Grid grid = Grid::build(element);
  out_line(std::to_string(grid.rows) + " rows, " + std::to_string(grid.cols) + " cols, " +
           std::to_string(grid.cells.size()) + " cells");

  Children children = element.children();
  std::string line;
  std::string words;
  for (const GridCell& cell : grid.cells) {
    uint64_t start = cell_body_start(element, cell);
    // The range is clamped so that a content end before the body start gives an empty slice rather
    // than a reversed one.
    uint64_t end = cell.content_end < start ? start : cell.content_end;
    std::string text = nodes_text(children.slice(start, end));
    words.clear();
    for (std::string_view word : collect_words(text)) {
      if (!words.empty()) words += ' ';
      words += word;
    }
    line = "  (" + std::to_string(cell.row) + "," + std::to_string(cell.col) + ") ";
    line += pad_right(cell.kind.name(), 13);
    line += " span " + std::to_string(cell.rowspan) + "x" + std::to_string(cell.colspan) + "  ";
    append_quoted(line, words);
    out_line(line);
  }
  return 0;
}

}  // namespace korvel
