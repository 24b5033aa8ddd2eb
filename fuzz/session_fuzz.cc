// libFuzzer target for the pages of a session as a viewer draws them:
// Session::page_view and outline_element, on the bytes of an input file
// (plain markup or a .dclx archive).
//
// Properties: nothing crashes; page 0 and the page after the last are
// none; every page has a view carrying its number, the page count and its
// first page image. Its rows are those of a plain recursive reading: each
// content element among the page's elements gets a row, as does each
// content element in the body of an element with a row, one level deeper;
// each row carries its element's head, and an excerpt equal to the words
// of its element's whole body text (every text below the head, joined
// across elements) cut before the word that would pass 60 bytes. The
// boxes are those of the located rows, in order, with finite coordinates
// for any resolution, 0 included.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/files/load.h"
#include "korvel/session/page_view.h"
#include "korvel/session/session.h"
#include "korvel/text/text.h"
#include "korvel/tree/head.h"
#include "korvel/tree/pages.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "session_fuzz: %s\n", what);
  std::abort();
}

bool gets_row(korvel::Element e) {
  return e && !e.kind().is_none() && e.kind().category() == korvel::ElementCategory::ContentElement;
}

// Appends every text and CDATA section below the node, in document order.
void append_text(korvel::Node node, std::string& out) {
  if (node.type() == korvel::NodeType::Text || node.type() == korvel::NodeType::CData) {
    out += node.text();
    return;
  }
  korvel::Element top = node.element();
  if (!top) return;
  std::vector<std::pair<korvel::Element, size_t>> stack{{top, 0}};
  while (!stack.empty()) {
    auto& [element, next] = stack.back();
    korvel::Children children = element.children();
    if (next == children.size()) {
      stack.pop_back();
      continue;
    }
    korvel::Node child = children[next++];
    if (child.type() == korvel::NodeType::Text || child.type() == korvel::NodeType::CData) {
      out += child.text();
    } else if (korvel::Element e = child.element()) {
      stack.emplace_back(e, 0);
    }
  }
}

std::string excerpt(std::string_view text) {
  std::string out;
  for (std::string_view word : korvel::collect_words(text)) {
    if (out.size() + word.size() > 60) return out + "\u2026";
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

struct ExpectedRow {
  korvel::Element element;
  uint64_t depth;
};

// The rows of a top-level element, in document order.
void expected_rows(korvel::Element top, std::vector<ExpectedRow>& out) {
  if (!gets_row(top)) return;
  std::vector<ExpectedRow> stack{{top, 0}};
  while (!stack.empty()) {
    ExpectedRow row = stack.back();
    stack.pop_back();
    out.push_back(row);
    korvel::Children children = row.element.children();
    const size_t body = korvel::ElementHead::read(row.element).body_start;
    for (size_t i = children.size(); i > body; --i) {
      korvel::Element child = children[i - 1].element();
      if (gets_row(child)) stack.push_back({child, row.depth + 1});
    }
  }
}

void check_rows(const std::vector<ExpectedRow>& expected, const std::vector<korvel::OutlineRow>& rows,
                const std::vector<korvel::LocatedBox>& boxes) {
  if (rows.size() != expected.size()) fail("rows differ from the recursive reading");
  size_t box = 0;
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    const korvel::OutlineRow& row = rows[i];
    korvel::Element e = expected[i].element;
    korvel::ElementHead head = korvel::ElementHead::read(e);
    if (row.kind != e.kind() || row.depth != expected[i].depth) fail("a row for another element");
    if (row.layer != head.layer || row.label != head.label || row.located != head.location.has_value()) {
      fail("a row differs from its element's head");
    }
    text.clear();
    korvel::Children children = e.children();
    for (size_t c = head.body_start; c < children.size(); ++c) append_text(children[c], text);
    if (row.text != excerpt(text)) fail("an excerpt differs from the words of the body text");
    if (row.located) {
      if (box == boxes.size() || boxes[box].kind != row.kind) fail("boxes differ from the located rows");
      const korvel::LocatedBox& b = boxes[box++];
      for (double v : {b.x0, b.y0, b.x1, b.y1}) {
        if (!std::isfinite(v) || v < 0) fail("a box coordinate is not a finite fraction");
      }
    }
  }
  if (box != boxes.size()) fail("more boxes than located rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto loaded = korvel::LoadedDocument::from_bytes(input);
  if (!loaded) return 0;
  const std::vector<korvel::PageImage> images = loaded->page_images;
  auto session = korvel::Session::from_loaded(std::move(*loaded));
  if (!session) return 0;
  const korvel::Document& document = session->document();

  const std::vector<korvel::PageRange> pages = korvel::page_ranges(document);
  const uint64_t count = session->page_count();
  if (count != pages.size() || count == 0) fail("page count differs from the page ranges");
  if (session->page_view(0) || session->page_view(count + 1)) fail("a view of a page that does not exist");
  if (session->page_blocks(0) || session->page_blocks(count + 1)) fail("blocks of a page that does not exist");

  korvel::Children top = document.root().children();
  std::vector<ExpectedRow> expected;
  for (const korvel::PageRange& page : pages) {
    auto view = session->page_view(page.number);
    if (!view || !session->page_blocks(page.number)) fail("no view of an existing page");
    if (view->number != page.number || view->page_count != count) fail("a view with the wrong numbers");
    std::optional<std::string> image;
    for (const korvel::PageImage& i : images) {
      if (i.page == page.number) {
        image = i.name;
        break;
      }
    }
    if (view->image != image) fail("a view with the wrong page image");

    expected.clear();
    for (size_t i = page.start; i < page.end; ++i) expected_rows(top[i].element(), expected);
    check_rows(expected, view->rows, view->boxes);

    // The same elements with no resolution to fall back on.
    std::vector<korvel::LocatedBox> boxes;
    std::vector<korvel::OutlineRow> rows;
    for (size_t i = page.start; i < page.end; ++i) {
      if (korvel::Element e = top[i].element()) korvel::outline_element(e, 0, 0, 0, boxes, rows);
    }
    check_rows(expected, rows, boxes);
  }
  return 0;
}
