#include "cli/drivers.h"

namespace korvel {

Outcome run_validate(ValidateCommand) { return std::unexpected("validate is not available yet"); }

}  // namespace korvel
