// A table's grid, read from the OTSL tokens among its children.
//
// Cell-start tokens open a cell at the next position of the current row,
// merge tokens stretch an earlier cell over the next position, and `nl`
// ends a row; whatever lies between one token and the next is the content
// of the first. Nothing is refused here: a merge token with nothing to merge
// into becomes an Empty cell, and rows may differ in length. Whether a table
// is a proper rectangle is for validation to say.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"

namespace korvel {

struct CellKind {
  // In the order of the cell-start tokens fcel, ecel, ched, rhed, corn, srow.
  enum Value : uint8_t { Full = 0, Empty, ColumnHeader, RowHeader, Corner, SectionRow };
  Value value = Full;

  constexpr CellKind() = default;
  constexpr CellKind(Value v) : value(v) {}  // NOLINT: the enumerators are the kinds

  // The kind a cell-start token opens; none for any other element kind.
  static std::optional<CellKind> from_token(ElementKind token);
  // The cell-start token that opens this kind.
  ElementKind token() const { return ElementKind{static_cast<uint8_t>(kind::fcel.value + value)}; }
  // "Full", "Empty", "ColumnHeader", "RowHeader", "Corner", "SectionRow".
  std::string_view name() const;

  friend bool operator==(CellKind, CellKind) = default;
};

std::ostream& operator<<(std::ostream& out, CellKind kind);

struct GridCell {
  uint64_t row = 0;
  uint64_t col = 0;
  uint64_t rowspan = 1;
  uint64_t colspan = 1;
  uint64_t token = 0;          // child index of the token that opened the cell
  uint64_t content_start = 0;  // token + 1
  uint64_t content_end = 0;    // child index of the next token, or the child count
  CellKind kind;

  friend bool operator==(const GridCell&, const GridCell&) = default;
};

// Which cell owns each position. Positions fill every row from column 0
// without gaps, so a row is one slice of `owners`: row r holds the columns
// 0 .. row_length(r) - 1 from `owners[row_starts[r]]` on.
struct GridPositions {
  std::vector<uint64_t> row_starts;
  std::vector<uint64_t> owners;  // index into Grid::cells, row after row

  std::optional<uint64_t> find(uint64_t row, uint64_t col) const;
  uint64_t row_length(uint64_t row) const;
  // Number of mapped positions.
  uint64_t size() const { return owners.size(); }
};

struct Grid {
  std::vector<GridCell> cells;  // in the order of the tokens that created them
  GridPositions positions;
  uint64_t rows = 0;
  uint64_t cols = 0;

  // Reads the whole child list; nodes before the first token are in no cell.
  static Grid build(Element element);
  // The cell owning that position, spanned positions included; null when
  // nothing covers it. Valid as long as the grid is.
  const GridCell* cell_at(uint64_t row, uint64_t col) const;
};

struct OtslToken {
  uint64_t index = 0;  // among all nodes of the run
  ElementKind kind;

  friend bool operator==(const OtslToken&, const OtslToken&) = default;
};

// Every OTSL token (the six cell starts, lcel, ucel, xcel, nl; no `ldiv`)
// in the run, in order, with its index in the run. Prefixed elements are
// never tokens.
std::vector<OtslToken> otsl_tokens(Children run);

// Child index where the cell's body begins: past the head properties and
// blank text at the start of its content, or its content end when nothing
// else is there.
uint64_t cell_body_start(Element table, const GridCell& cell);

}  // namespace korvel
