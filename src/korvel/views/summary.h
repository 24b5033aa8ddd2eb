// What `inspect` reports about a document.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/tree/node.h"

namespace korvel {

struct SummaryError {
  // A parse error, or the name of a root that is not `doclang`.
  struct NotDocLang {
    std::string name;
  };
  std::variant<ParseError, NotDocLang> error;

  std::string message() const;
};

struct DocumentSummary {
  std::string version;
  uint64_t pages = 0;
  // std::less<> over std::string compares bytewise, which is the order shown.
  std::map<std::string, uint64_t, std::less<>> element_counts;
  uint64_t located = 0;
  bool namespace_declared = false;

  static std::expected<DocumentSummary, SummaryError> of(const Document& document);
};

// Takes the markup over: the parsed tree slices it, so nothing is copied.
std::expected<DocumentSummary, SummaryError> summarize_markup(std::string markup);
// The same for markup whose UTF-8 the loader has already checked.
std::expected<DocumentSummary, SummaryError> summarize_markup(std::string markup, Utf8Checked);

}  // namespace korvel
