// libFuzzer target for everything that reads a parsed document: both
// validation layers, the document summary, the element heads, pages and
// paths, and the page blocks and table grids. None may crash, whatever
// the markup; every path a finding prints must lead back to the element
// the finding is about.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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

  korvel::PathWriter paths(*document);
  std::string path;
  for (const korvel::Finding& f : korvel::validate_document(*document)) {
    korvel::Element element = document->element(f.element);
    if (!element || element.id() != f.node) std::abort();
    path.clear();
    paths.append_path(element, path);
    auto id = korvel::resolve_path(*document, path);
    if (!id || *id != f.node || document->element(*id) != element) std::abort();
  }
  (void)korvel::DocumentSummary::of(*document);
  (void)korvel::default_resolution(*document);

  for (korvel::Walk walk(document->root()); auto event = walk.next();) {
    if (!event->enter) continue;
    korvel::Element e = event->element;
    (void)korvel::ElementHead::read(e);
    korvel::ElementKind k = e.kind();
    if (k == korvel::kind::table || k == korvel::kind::tabular || k == korvel::kind::index) {
      korvel::Grid grid = korvel::Grid::build(e);
      for (const korvel::GridCell& cell : grid.cells) {
        if (grid.cell_at(cell.row, cell.col) != &cell) std::abort();
        (void)korvel::cell_body_start(e, cell);
      }
    }
  }
  korvel::Children children = document->root().children();
  for (const korvel::PageRange& page : korvel::page_ranges(*document)) {
    (void)korvel::page_blocks(children.slice(page.start, page.end));
  }
  return 0;
}
