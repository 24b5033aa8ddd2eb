#include "cli/drivers.h"

namespace korvel {

Outcome run_render(RenderCommand) { return std::unexpected("render is not available yet"); }

}  // namespace korvel
