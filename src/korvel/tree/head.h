// An element's head: the property elements before its body.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "korvel/tree/node.h"

namespace korvel {

struct LocationValue {
  std::optional<uint32_t> resolution;
  uint32_t value = 0;
};

struct ElementHead {
  Element caption;  // the last caption; null when there is none
  std::optional<std::string> label;
  std::string layer = "body";
  std::optional<std::array<LocationValue, 4>> location;  // x0, y0, x1, y1
  size_t body_start = 0;
  size_t child_count = 0;

  // Never fails; the result is valid while the element is unchanged.
  static ElementHead read(Element element);
};

}  // namespace korvel
