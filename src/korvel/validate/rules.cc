#include "korvel/validate/validate.h"

namespace korvel {

// The rules layer is being built; until then it finds nothing.
void validate_rules(const Document&, std::vector<Finding>&) {}

}  // namespace korvel
