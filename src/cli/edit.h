// The grammar of edit arguments: one string per edit, such as
// "text PATH VALUE" or "move PATH PARENT INDEX", split into words and read
// into an EditOp whose elements are named by NodeId.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/session/edit.h"
#include "korvel/tree/node.h"

namespace korvel {

// Splits at Unicode white space outside double quotes; quotes group and are
// dropped, and a pair of them alone makes one empty word.
std::vector<std::string> split_edit_words(std::string_view text);

// Reads one edit text, resolving its paths against the document as it
// stands; on failure the message to show.
std::expected<EditOp, std::string> parse_edit(const Document& document, std::string_view text);

}  // namespace korvel
