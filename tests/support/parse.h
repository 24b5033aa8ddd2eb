// The document a test reads from markup that it means to be well formed.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "korvel/tree/node.h"

namespace korvel {

// Markup that does not parse fails the test, with the parser's message and
// the markup, and gives an empty document, so that the test goes on to
// report what else it finds instead of stopping at the first case.
inline Document parse_ok(std::string_view markup) {
  auto doc = Document::parse(markup);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message()) << " for " << markup;
  return doc ? std::move(*doc) : Document{};
}

}  // namespace korvel
