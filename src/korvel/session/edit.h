// The twelve edit kinds, why an edit is refused, and what reverts one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"
#include "korvel/views/otsl.h"

namespace korvel {

struct EditOp {
  struct Text { NodeId node; std::string value; };
  struct Attr { NodeId node; std::string name; std::optional<std::string> value; };
  struct Label { NodeId node; std::optional<std::string> value; };
  struct Layer { NodeId node; std::optional<std::string> value; };
  struct Bounds { NodeId node; std::optional<std::array<uint32_t, 4>> value; };
  struct Rename { NodeId node; ElementKind kind; };
  struct Move { NodeId node; NodeId parent; uint64_t index = 0; };
  struct Insert { NodeId parent; uint64_t index = 0; ElementKind kind; };
  struct Remove { NodeId node; };
  struct Cell { NodeId node; uint64_t row = 0; uint64_t col = 0; std::string value; };
  struct Item { NodeId node; uint64_t n = 0; std::string value; };
  struct CellKind { NodeId node; uint64_t row = 0; uint64_t col = 0; korvel::CellKind kind; };

  std::variant<Text, Attr, Label, Layer, Bounds, Rename, Move, Insert, Remove, Cell, Item, CellKind> value;
};

// Defined with the edits: why an edit was refused, what reverts one, and
// one entry of a session's undo stack ({EditOp edit; UndoRecord record;
// NodeId target;}).
struct EditError;
struct UndoRecord;
struct UndoEntry;

}  // namespace korvel
