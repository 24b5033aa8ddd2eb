// Element paths such as /doclang/text[2].
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/tree/node.h"

namespace korvel {

// The element a path names, or none.
std::optional<NodeId> resolve_path(const Document& document, std::string_view path);

// Appends the step "/" name "[" position "]" for a child element.
void append_path_step(std::string& path, std::string_view name, size_t position);

}  // namespace korvel
