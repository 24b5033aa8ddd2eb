// Pages of a document: runs of the root's children between page breaks.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/tree/node.h"

namespace korvel {

struct PageRange {
  size_t start = 0;  // child index of the root, half-open
  size_t end = 0;
  size_t number = 0;  // from 1
};

// In page order; never empty.
std::vector<PageRange> page_ranges(const Document& document);

struct DefaultResolution {
  uint32_t width = 512;
  uint32_t height = 512;
};

DefaultResolution default_resolution(const Document& document);

}  // namespace korvel
