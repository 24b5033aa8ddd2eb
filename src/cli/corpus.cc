#include "cli/drivers.h"

namespace korvel {

Outcome run_corpus(CorpusCommand) { return std::unexpected("corpus is not available yet"); }

}  // namespace korvel
