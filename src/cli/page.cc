#include "cli/drivers.h"

namespace korvel {

Outcome run_page(PageCommand) { return std::unexpected("page is not available yet"); }

}  // namespace korvel
