/*
 * Checks the order of an element's head properties: each leading child gets a rank, ranks may not
 * fall, and the locations must number exactly four or none. The caller passes the index where the
 * head starts and resumes its walk at the index returned.
 */
#include <array>
#include <cstdint>
#include <string>

#include "korvel/validate/internal/schema.h"

namespace korvel {
namespace {

constexpr uint8_t not_in_head = 255;
constexpr uint8_t location_rank = 4;

// Where each head property may stand; xref and href share a rank, so a
// head holds at most one of them.
uint8_t rank_of(ElementKind k) {
  if (k == kind::label) return 0;
  if (k == kind::thread) return 1;
  if (k == kind::xref || k == kind::href) return 2;
  if (k == kind::layer) return 3;
  if (k == kind::location) return location_rank;
  if (k == kind::caption) return 5;
  if (k == kind::description) return 6;
  if (k == kind::summary) return 7;
  if (k == kind::custom) return 8;
  return not_in_head;
}

}  // namespace

size_t check_element_head(Element element, ChildElements children, size_t start, std::vector<Finding>& findings) {
  unsigned next = 0;
  size_t locations = 0;
  size_t i = start;
  for (; i < children.size(); ++i) {
    uint8_t rank = rank_of(children[i].kind);
    if (rank == not_in_head) break;
    // A location only needs next at or below location_rank, so locations may repeat; any other
    // kind must rank at least next. Example: label, location, caption set next to 1, 4, 6, so a
    // thread after them (rank 1) is out of order.
    bool in_order = rank == location_rank ? next <= location_rank : rank >= next;
    if (!in_order) {
      std::string message = "<";
      message += children[i].element(element.document()).name();
      message += "> is out of order in the element head of <";
      message += element.name();
      message += '>';
      push_schema_finding(findings, element, std::move(message));
      // An out-of-order child leaves next alone and is not counted as a location, so later
      // children are judged against the last one in order.
      continue;
    }
    if (rank == location_rank) {
      ++locations;
      next = location_rank;  // a run of locations may follow each other
    } else {
      next = rank + 1u;
    }
  }
  if (locations != 0 && locations != 4) {
    std::string message = "<";
    message += element.name();
    message += "> has ";
    message += std::to_string(locations);
    message += " <location> elements; a location block is exactly four";
    push_schema_finding(findings, element, std::move(message));
  }
  // i is the first child that is no head property, or the end of children.
  return i;
}

}  // namespace korvel
