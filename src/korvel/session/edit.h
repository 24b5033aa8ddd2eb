// The twelve edit kinds, why an edit is refused, and what reverts one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/session/inline.h"
#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"
#include "korvel/views/otsl.h"

namespace korvel {

struct EditOp {
  struct Text { NodeId node; std::string value; bool operator==(const Text&) const = default; };
  struct Attr {
    NodeId node; std::string name; std::optional<std::string> value;
    bool operator==(const Attr&) const = default;
  };
  struct Label { NodeId node; std::optional<std::string> value; bool operator==(const Label&) const = default; };
  struct Layer { NodeId node; std::optional<std::string> value; bool operator==(const Layer&) const = default; };
  struct Bounds {
    NodeId node; std::optional<std::array<uint32_t, 4>> value;
    bool operator==(const Bounds&) const = default;
  };
  struct Rename { NodeId node; ElementKind kind; bool operator==(const Rename&) const = default; };
  struct Move { NodeId node; NodeId parent; uint64_t index = 0; bool operator==(const Move&) const = default; };
  struct Insert {
    NodeId parent; uint64_t index = 0; ElementKind kind;
    bool operator==(const Insert&) const = default;
  };
  struct Remove { NodeId node; bool operator==(const Remove&) const = default; };
  struct Cell {
    NodeId node; uint64_t row = 0; uint64_t col = 0; std::string value;
    bool operator==(const Cell&) const = default;
  };
  struct Item { NodeId node; uint64_t n = 0; std::string value; bool operator==(const Item&) const = default; };
  struct CellKind {
    NodeId node; uint64_t row = 0; uint64_t col = 0; korvel::CellKind kind;
    bool operator==(const CellKind&) const = default;
  };

  std::variant<Text, Attr, Label, Layer, Bounds, Rename, Move, Insert, Remove, Cell, Item, CellKind> value;
  bool operator==(const EditOp&) const = default;
};

// Why an edit was refused. Names are copies of the element's name as
// written, prefix included.
struct EditError {
  struct NoElement { NodeId id; bool operator==(const NoElement&) const = default; };
  struct CarriesStructure { std::string name; bool operator==(const CarriesStructure&) const = default; };
  struct BadCharacter { char32_t character; bool operator==(const BadCharacter&) const = default; };
  struct RootImmovable { bool operator==(const RootImmovable&) const = default; };
  struct MoveIntoItself { bool operator==(const MoveIntoItself&) const = default; };
  struct IndexPastEnd { std::string name; uint64_t index; bool operator==(const IndexPastEnd&) const = default; };
  struct NoCell { std::string name; uint64_t row; uint64_t col; bool operator==(const NoCell&) const = default; };
  struct NoItem { std::string name; uint64_t n; bool operator==(const NoItem&) const = default; };
  struct Inline { InlineError error; bool operator==(const Inline&) const = default; };
  // An attribute name that markup could not carry (not a name, or not one
  // korvel reads back as a qualified name).
  struct BadName { std::string name; bool operator==(const BadName&) const = default; };
  // The tree refused a change the checks had let through; nothing changed.
  struct NotApplied { MutationError error; bool operator==(const NotApplied&) const = default; };
  std::variant<NoElement, CarriesStructure, BadCharacter, RootImmovable, MoveIntoItself, IndexPastEnd, NoCell,
               NoItem, Inline, BadName, NotApplied>
      error;

  std::string message() const;
  bool operator==(const EditError&) const = default;
};

// What reverts one edit: only what the edit changed, never a whole child
// list, so that edits and their undo cost what they touch.
struct UndoRecord {
  // The children [begin, begin + inserted) of `parent` replaced `taken`,
  // which stay detached in the document with their NodeIds and verbatim
  // pieces; the new run may reuse nodes of the taken one.
  struct Children {
    NodeRef parent;
    size_t begin = 0;
    size_t inserted = 0;
    std::vector<NodeRef> taken;
    bool operator==(const Children&) const = default;
  };
  // An attribute edit on `element`, which changed or took out the first
  // attribute of `name`: `old` is its value before (none: the edit added
  // it), `removed` whether the edit took it out, and `index` where it stood
  // (none: nothing changed).
  struct Attribute {
    NodeRef element;
    std::string name;
    std::optional<size_t> index;
    std::optional<std::string> old;
    bool removed = false;
    bool operator==(const Attribute&) const = default;
  };
  struct Rename {
    NodeRef element;
    std::string old;
    bool operator==(const Rename&) const = default;
  };
  // Reverted from the last to the first.
  struct Group {
    std::vector<UndoRecord> records;
    bool operator==(const Group&) const = default;
  };
  std::variant<Children, Attribute, Rename, Group> record;
  bool operator==(const UndoRecord&) const = default;
};

// One applied edit, as a session's undo stack hands it back.
struct UndoEntry {
  EditOp edit;
  UndoRecord record;
  NodeId target;  // the element the edit reported (for insert, the new one)
};

// Checks one edit in its fixed order and, when every check passes, applies
// it: the target it reports and what reverts it. A refused edit leaves the
// document as it was and takes no NodeId (inline markup typed into a text,
// cell or item edit excepted: its parse takes them all the same).
std::expected<std::pair<NodeId, UndoRecord>, EditError> apply_edit(Document& document, const EditOp& edit);

// Puts back what an edit changed. Records must be reverted last applied,
// first reverted.
void revert(Document& document, UndoRecord record);

}  // namespace korvel
