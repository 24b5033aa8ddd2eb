// How often sessions of this process ran validation, so tests can see the
// findings cache at work without timing it.
#pragma once

#include <cstdint>

namespace korvel::internal {

uint64_t session_validations();

}  // namespace korvel::internal
