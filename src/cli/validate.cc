#include <string>

#include "cli/drivers.h"
#include "cli/markup.h"
#include "cli/out.h"
#include "korvel/text/text.h"
#include "korvel/tree/node.h"
#include "korvel/tree/paths.h"
#include "korvel/validate/validate.h"

namespace korvel {

Outcome run_validate(ValidateCommand command) {
  auto markup = read_markup(command.file);
  if (!markup) return std::unexpected(std::move(markup.error()));
  if (auto fits = check_document_memory(command.file, *markup); !fits) return std::unexpected(std::move(fits.error()));
  // The loader has checked the UTF-8 already.
  auto document = Document::parse(std::move(*markup), utf8_checked);
  if (!document) return std::unexpected(file_error(command.file, document.error().message()));

  std::vector<Finding> findings = validate_document(*document);
  std::string shown = lossy(command.file);
  if (findings.empty()) {
    out_line(shown + ": valid");
    return 0;
  }
  // One writer for the whole report: the positions it counts for one
  // finding's path serve every later finding below the same parents.
  PathWriter paths(*document);
  std::string lines;
  for (const Finding& f : findings) {
    lines.clear();
    lines += layer_name(f.layer);
    lines += "  ";
    lines += f.rule;
    lines += "  ";
    paths.append_path(document->element(f.element), lines);
    lines += "\n    ";
    lines += f.message;
    lines += '\n';
    out(lines);
  }
  out_line(shown + ": " + std::to_string(findings.size()) + " findings");
  return 1;
}

}  // namespace korvel
