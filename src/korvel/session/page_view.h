// One page of a session's document as a viewer window draws it: a box for
// every located content element, scaled to fractions of the page, and an
// indented outline of the page's content elements with a short excerpt of
// each one's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"

namespace korvel {

struct LocatedBox {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
  ElementKind kind;

  friend bool operator==(const LocatedBox&, const LocatedBox&) = default;
};

struct OutlineRow {
  std::string text;  // the body's words, cut at 60 bytes with "…"
  std::string layer = "body";
  std::optional<std::string> label;
  std::optional<std::string> class_or_level;
  uint64_t depth = 0;
  bool located = false;
  ElementKind kind;

  friend bool operator==(const OutlineRow&, const OutlineRow&) = default;
};

struct PageView {
  std::vector<LocatedBox> boxes;  // document order
  std::vector<OutlineRow> rows;   // document order, an element before its contents
  std::optional<std::string> image;
  uint64_t number = 0;
  uint64_t page_count = 0;
};

// Appends the boxes and rows of a content element and of the content
// elements in its body, `depth` levels below the root's children. Other
// elements, and everything inside them, add nothing. The walk keeps its own
// stack, and each row's excerpt is gathered only as far as it can still
// change, so any depth costs time and memory in proportion to the subtree.
void outline_element(Element element, uint64_t depth, uint32_t width, uint32_t height,
                     std::vector<LocatedBox>& boxes, std::vector<OutlineRow>& rows);

}  // namespace korvel
