#include "cli/drivers.h"

namespace korvel {

Outcome run_inspect(InspectCommand) { return std::unexpected("inspect is not available yet"); }

}  // namespace korvel
