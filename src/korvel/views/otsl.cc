#include "korvel/views/otsl.h"

#include <algorithm>
#include <ostream>

#include "korvel/text/text.h"

namespace korvel {

namespace {

constexpr uint64_t none = UINT64_MAX;

bool is_otsl_token(ElementKind k) {
  return !k.is_none() && k.value >= kind::fcel.value && k.value <= kind::nl.value;
}

}  // namespace

std::optional<CellKind> CellKind::from_token(ElementKind token) {
  if (token.is_none() || token.value < kind::fcel.value || token.value > kind::srow.value) {
    return std::nullopt;
  }
  return CellKind(static_cast<Value>(token.value - kind::fcel.value));
}

std::string_view CellKind::name() const {
  switch (value) {
    case Full: return "Full";
    case Empty: return "Empty";
    case ColumnHeader: return "ColumnHeader";
    case RowHeader: return "RowHeader";
    case Corner: return "Corner";
    case SectionRow: return "SectionRow";
  }
  return "Full";
}

std::ostream& operator<<(std::ostream& out, CellKind kind) { return out << kind.name(); }

uint64_t GridPositions::row_length(uint64_t row) const {
  if (row >= row_starts.size()) return 0;
  uint64_t end = row + 1 < row_starts.size() ? row_starts[row + 1] : owners.size();
  return end - row_starts[row];
}

std::optional<uint64_t> GridPositions::find(uint64_t row, uint64_t col) const {
  if (col >= row_length(row)) return std::nullopt;
  return owners[row_starts[row] + col];
}

std::vector<OtslToken> otsl_tokens(Children run) {
  std::vector<OtslToken> out;
  for (size_t i = 0; i < run.size(); ++i) {
    Element e = run[i].element();
    if (!e) continue;
    ElementKind k = e.kind();
    if (is_otsl_token(k)) out.push_back({i, k});
  }
  return out;
}

Grid Grid::build(Element element) {
  Grid grid;
  Children children = element.children();
  std::vector<OtslToken> tokens = otsl_tokens(children);
  uint64_t r = 0;
  uint64_t c = 0;
  // Row r's slice of owners begins once its first position is mapped; an
  // empty row still gets its start so that later rows stay in step.
  grid.positions.row_starts.push_back(0);

  auto open_cell = [&](const OtslToken& t, uint64_t end, CellKind kind) {
    grid.positions.owners.push_back(grid.cells.size());
    grid.cells.push_back(GridCell{
        .row = r,
        .col = c,
        .rowspan = 1,
        .colspan = 1,
        .token = t.index,
        .content_start = t.index + 1,
        .content_end = end,
        .kind = kind,
    });
  };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const OtslToken& t = tokens[i];
    uint64_t end = i + 1 < tokens.size() ? tokens[i + 1].index : children.size();
    if (t.kind == kind::nl) {
      grid.cols = std::max(grid.cols, c);
      ++r;
      c = 0;
      grid.positions.row_starts.push_back(grid.positions.owners.size());
      continue;
    }
    if (auto kind = CellKind::from_token(t.kind)) {
      open_cell(t, end, *kind);
      ++c;
      continue;
    }
    // A merge token: lcel reaches left, ucel and xcel reach up.
    uint64_t owner = none;
    if (t.kind == kind::lcel) {
      if (c > 0) owner = grid.positions.find(r, c - 1).value_or(none);
    } else if (r > 0) {
      owner = grid.positions.find(r - 1, c).value_or(none);
    }
    if (owner == none) {
      open_cell(t, end, CellKind::Empty);
    } else {
      // The owner never lies right of or below (r, c), so neither
      // difference can wrap.
      GridCell& cell = grid.cells[owner];
      cell.colspan = std::max(cell.colspan, c + 1 - cell.col);
      cell.rowspan = std::max(cell.rowspan, r + 1 - cell.row);
      grid.positions.owners.push_back(owner);
    }
    ++c;
  }

  if (c > 0) {
    grid.cols = std::max(grid.cols, c);
    grid.rows = r + 1;
  } else {
    grid.rows = r;
  }
  // Keep exactly one start per row: a trailing nl opened a row that never
  // came.
  grid.positions.row_starts.resize(grid.rows);
  return grid;
}

const GridCell* Grid::cell_at(uint64_t row, uint64_t col) const {
  std::optional<uint64_t> index = positions.find(row, col);
  if (!index || *index >= cells.size()) return nullptr;
  return &cells[*index];
}

uint64_t cell_body_start(Element table, const GridCell& cell) {
  // A grid built from an older state of the element must not lead out of
  // its children.
  Children children = table.children();
  uint64_t end = std::min<uint64_t>(cell.content_end, children.size());
  for (uint64_t i = cell.content_start; i < end; ++i) {
    Node node = children[i];
    if (Element e = node.element()) {
      ElementKind k = e.kind();
      if (!k.is_none() && k.category() == ElementCategory::HeadProperty) continue;
      return i;
    }
    if (node.type() == NodeType::Text && is_all_white_space(node.text())) continue;
    return i;
  }
  return end;
}

}  // namespace korvel
