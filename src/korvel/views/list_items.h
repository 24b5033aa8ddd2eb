// The items of a list: each unprefixed `ldiv` in the list's body starts an
// item that runs up to the next one or to the end of the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/tree/node.h"

namespace korvel {

struct ListItemRange {
  NodeId divider;              // the item's `ldiv`
  uint64_t content_start = 0;  // first child past the divider and the head properties behind it
  uint64_t end = 0;            // next divider, or the list's child count

  friend bool operator==(const ListItemRange&, const ListItemRange&) = default;
};

// Child indexes of the dividers at or after body_start, ascending.
std::vector<uint64_t> divider_positions(Element list, uint64_t body_start);

// One range per divider, in child order; nodes before the first divider
// belong to no item.
std::vector<ListItemRange> list_item_ranges(Element list, uint64_t body_start);

// The marker a divider gives its item: the text of its first unprefixed
// `marker` child with white space collapsed and trimmed; none when there is
// no such child or its text is blank.
std::optional<std::string> item_marker(Element divider);

}  // namespace korvel
