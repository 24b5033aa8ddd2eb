// libFuzzer target for everything that reads a parsed document: both
// validation layers, the document summary, the element heads, pages and
// paths, and the page blocks and table grids. None may crash, whatever
// the markup; every path a finding names must lead back to its element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "korvel/tree/head.h"
#include "korvel/tree/pages.h"
#include "korvel/tree/paths.h"
#include "korvel/validate/validate.h"
#include "korvel/views/blocks.h"
#include "korvel/views/otsl.h"
#include "korvel/views/summary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto document = korvel::Document::parse(input);
  if (!document) return 0;

  for (const korvel::Finding& f : korvel::validate_document(*document)) {
    auto id = korvel::resolve_path(*document, f.path);
    if (!id || *id != f.node) std::abort();
  }
  (void)korvel::DocumentSummary::of(*document);
  (void)korvel::default_resolution(*document);

  korvel::Elements walk = document->elements();
  while (const korvel::Element* e = walk.next()) {
    (void)korvel::ElementHead::read(*e);
    if (e->name == "table" || e->name == "tabular" || e->name == "index") {
      (void)korvel::Grid::build(*e);
    }
  }
  const auto& children = document->root.children;
  for (const korvel::PageRange& page : korvel::page_ranges(*document)) {
    (void)korvel::page_blocks(std::span(children).subspan(page.start, page.end - page.start));
  }
  return 0;
}
