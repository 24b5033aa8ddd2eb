#include <string>

#include "cli/drivers.h"
#include "cli/markup.h"
#include "cli/out.h"
#include "korvel/text/text.h"
#include "korvel/tree/node.h"
#include "korvel/validate/validate.h"

namespace korvel {

Outcome run_validate(ValidateCommand command) {
  auto markup = read_markup(command.file);
  if (!markup) return std::unexpected(std::move(markup.error()));
  auto document = Document::parse(std::move(*markup));
  if (!document) return std::unexpected(file_error(command.file, document.error().message()));

  std::vector<Finding> findings = validate_document(*document);
  std::string shown = lossy(command.file);
  if (findings.empty()) {
    out_line(shown + ": valid");
    return 0;
  }
  for (const Finding& f : findings) {
    std::string line(layer_name(f.layer));
    line += "  ";
    line += f.rule;
    line += "  ";
    line += f.path;
    out_line(line);
    out_line("    " + f.message);
  }
  out_line(shown + ": " + std::to_string(findings.size()) + " findings");
  return 1;
}

}  // namespace korvel
