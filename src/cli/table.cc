#include "cli/drivers.h"

namespace korvel {

Outcome run_table(TableCommand) { return std::unexpected("table is not available yet"); }

}  // namespace korvel
