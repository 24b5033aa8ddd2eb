/*
 * Prints a summary of one document file. It loads the file, refuses it when its tree would not fit
 * in the memory left, summarizes the markup and writes one labelled line per fact, then each
 * element name with its count. Any failure returns the file's path with the error instead of
 * output.
 */
#include <string>

#include "cli/drivers.h"
#include "cli/markup.h"
#include "cli/out.h"
#include "korvel/files/load.h"
#include "korvel/text/text.h"
#include "korvel/views/summary.h"

namespace korvel {

Outcome run_inspect(InspectCommand command) {
  auto loaded = LoadedDocument::load(command.file);
  if (!loaded) return std::unexpected(file_error(command.file, loaded.error().message()));
  // The memory check runs on the raw markup before summarizing, so an oversized document is
  // refused with a message instead of during the parse.
  if (auto fits = check_document_memory(command.file, loaded->markup); !fits)
    return std::unexpected(std::move(fits.error()));
  auto summary = summarize_markup(std::move(loaded->markup), utf8_checked);
  if (!summary) return std::unexpected(file_error(command.file, summary.error().message()));

  out_line(std::string("kind        ") + (loaded->is_archive ? "archive" : "markup"));
  out_line("version     " + summary->version);
  out_line(std::string("namespace   ") + (summary->namespace_declared ? "declared" : "absent"));
  out_line("pages       " + std::to_string(summary->pages));
  if (loaded->is_archive) {
    out_line("page images " + std::to_string(loaded->page_images.size()));
    out_line("assets      " + std::to_string(loaded->assets.size()));
  }
  out_line("located     " + std::to_string(summary->located));
  out_line("elements");
  for (const auto& [name, count] : summary->element_counts) {
    out_line("  " + pad_right(name, 20) + std::to_string(count));
  }
  return 0;
}

}  // namespace korvel
