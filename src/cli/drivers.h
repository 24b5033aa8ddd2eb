// The subcommand drivers. Each prints its report on standard output through
// out.h as it goes and returns a status or an error message; none writes to
// standard error or exits the process.
#pragma once

#include "cli/cli.h"

namespace korvel {

Outcome run_inspect(InspectCommand command);
Outcome run_validate(ValidateCommand command);
Outcome run_page(PageCommand command);
Outcome run_render(RenderCommand command);
Outcome run_table(TableCommand command);
Outcome run_edit(EditCommand command);
Outcome run_corpus(CorpusCommand command);

}  // namespace korvel
