#include "cli/drivers.h"

namespace korvel {

Outcome run_edit(EditCommand) { return std::unexpected("edit is not available yet"); }

}  // namespace korvel
