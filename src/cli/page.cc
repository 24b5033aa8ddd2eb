#include <charconv>
#include <string>

#include "cli/drivers.h"
#include "cli/open.h"
#include "cli/out.h"
#include "korvel/text/text.h"

namespace korvel {
namespace {

// Fixed notation with three decimals, rounded from the float's exact value
// with ties to even: 0.0625 gives 0.062 and 0.1875 gives 0.188.
void append_fixed3(std::string& line, double v) {
  char buf[400];  // room for any double in fixed notation
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (ec == std::errc()) line.append(buf, end);
}

void print_boxes(const PageView& view) {
  out_line("boxes " + std::to_string(view.boxes.size()));
  std::string line;
  for (const LocatedBox& box : view.boxes) {
    line = "  ";
    line += pad_right(box.kind.name(), 14);
    for (double v : {box.x0, box.y0, box.x1, box.y1}) {
      line += ' ';
      append_fixed3(line, v);
    }
    out_line(line);
  }
}

void print_rows(const PageView& view) {
  out_line("tree");
  std::string name;
  std::string extras;
  for (const OutlineRow& row : view.rows) {
    // The indent grows with the depth, so it goes out in pieces of bounded
    // size rather than as one line built in memory.
    out("  ");
    static constexpr std::string_view spaces =
        "                                                                "
        "                                                                ";
    for (uint64_t left = row.depth * 2; left > 0;) {
      uint64_t n = left < spaces.size() ? left : spaces.size();
      out(spaces.substr(0, n));
      left -= n;
    }

    name = row.kind.name();
    if (row.class_or_level) {
      name += '[';
      name += *row.class_or_level;
      name += ']';
    }
    std::string line = pad_right(name, 16);
    line += ' ';
    append_quoted(line, row.text);

    extras.clear();
    auto add = [&](std::string_view item) {
      if (!extras.empty()) extras += ", ";
      extras += item;
    };
    if (row.label) add("label=" + *row.label);
    if (row.layer != "body") add("layer=" + row.layer);
    if (row.located) add("located");
    if (!extras.empty()) {
      line += "  (";
      line += extras;
      line += ')';
    }
    out_line(line);
  }
}

}  // namespace

Outcome run_page(PageCommand command) {
  auto session = open_session(command.file);
  if (!session) return std::unexpected(std::move(session.error()));
  auto view = session->page_view(command.number);
  if (!view) return std::unexpected(no_page_message(command.file, command.number, session->page_count()));

  std::string line = "page " + std::to_string(view->number) + " of " + std::to_string(view->page_count);
  if (view->image) line += ", image " + *view->image;
  out_line(line);
  print_boxes(*view);
  print_rows(*view);
  return 0;
}

}  // namespace korvel
