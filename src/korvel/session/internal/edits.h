// The pieces of the edits that several edit kinds share: text replacement
// in a run of children, and the head property and bounds edits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/session/edit.h"
#include "korvel/session/inline.h"
#include "korvel/tree/node.h"

namespace korvel::internal {

// Replaces the children [begin, end) of `parent` with detached nodes and
// records the change. The bounds come from the document, so the tree
// refuses the change only when they were computed wrongly; then nothing
// changes and the edit reports NotApplied rather than an edit that did
// nothing.
std::expected<UndoRecord::Children, EditError> replace_run(Document& document, NodeRef parent, size_t begin,
                                                           size_t end, std::span<const NodeRef> nodes);
// The same for one detached node put in at a child position, and for the
// child at a position taken out.
std::expected<UndoRecord::Children, EditError> insert_node(Document& document, NodeRef parent, size_t at,
                                                           NodeRef node);
std::expected<UndoRecord::Children, EditError> remove_node(Document& document, NodeRef parent, size_t at);

// Gives the run [start, end) of `parent`'s children the value as its text:
// read as inline markup when the run holds inline formatting and text only,
// as plain text (one Text node, or one CDATA section when the run held
// CDATA) when it holds text and CDATA only, and otherwise as plain text in
// which every element of the run is found once by its text and kept, or,
// when that fails, as one Text node for the whole run. The run's outer
// white space stays, except in that last case. Nodes outside the run are
// untouched. Refused (changing nothing) when typed inline markup is, as
// EditError::Inline, or as replace_run refuses.
std::expected<UndoRecord::Children, EditError> set_run_text(Document& document, NodeRef parent, size_t start,
                                                            size_t end, std::string_view value);

// The leading and trailing white space of a text; both empty when the text
// is white space only.
std::pair<std::string_view, std::string_view> split_outer_whitespace(std::string_view text);

// Sets, creates or removes the element's `label` or `layer` child.
std::expected<UndoRecord::Children, EditError> set_head_property(Document& document, Element element,
                                                                 ElementKind kind,
                                                                 const std::optional<std::string>& value);

// Writes the element's four `location` children, or removes them.
std::expected<UndoRecord::Children, EditError> set_bounds(Document& document, Element element,
                                                          const std::optional<std::array<uint32_t, 4>>& value);

// A Text node whose decoded text is empty or white space only.
bool is_blank_text(Node node);

}  // namespace korvel::internal
