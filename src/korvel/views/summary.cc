/*
 * Builds a DocumentSummary from a parsed tree. The root must be doclang; then one walk over every
 * element counts names and located content elements, and the root's attributes and the page ranges
 * fill in the rest. Known kinds are tallied in a fixed array indexed by kind value and merged into
 * the name map after the walk. Names whose kind is none go straight into the map during the walk.
 * The summarize_markup overloads parse first and wrap a parse failure in the same SummaryError, so
 * callers handle one error type.
 */
#include "korvel/views/summary.h"

#include <array>
#include <utility>

#include "korvel/tree/head.h"
#include "korvel/tree/kinds.h"
#include "korvel/tree/pages.h"

namespace korvel {

std::string SummaryError::message() const {
  // The variant holds either a parse error, whose own message is passed through, or the root's
  // name, shown as for example "<html>".
  if (const auto* parse = std::get_if<ParseError>(&error)) return parse->message();
  return "root element is <" + std::get<NotDocLang>(error).name + ">, not <doclang>";
}

std::expected<DocumentSummary, SummaryError> DocumentSummary::of(const Document& document) {
  Element root = document.root();
  // A prefixed root such as x:doclang has kind none, so it fails here and its full name is
  // reported as written.
  if (root.kind() != kind::doclang) {
    return std::unexpected(SummaryError{SummaryError::NotDocLang{std::string(root.name())}});
  }

  DocumentSummary summary;
  // DocLang names are counted by kind, which the element already knows;
  // only prefixed and unknown names go through the map on the way.
  std::array<uint64_t, ElementKind::count> by_kind{};
  for (Walk walk(root); auto event = walk.next();) {
    // The walk reports each element on entering and on leaving; counting only entries counts each
    // element once.
    if (!event->enter) continue;
    Element e = event->element;
    ElementKind k = e.kind();
    if (k.is_none()) {
      // The std::less<> comparator lets a string_view be looked up directly, so a string is built
      // only the first time a name is seen.
      auto it = summary.element_counts.find(e.name());
      if (it == summary.element_counts.end()) {
        it = summary.element_counts.emplace(std::string(e.name()), 0).first;
      }
      ++it->second;
      continue;
    }
    ++by_kind[k.value];
    if (k.category() == ElementCategory::ContentElement && ElementHead::read(e).location.has_value()) {
      ++summary.located;
    }
  }
  for (uint8_t v = 0; v < ElementKind::count; ++v) {
    if (by_kind[v] > 0) summary.element_counts.emplace(std::string(ElementKind{v}.name()), by_kind[v]);
  }

  auto version = root.attribute("version");
  // Only a missing attribute falls back to "0.7"; an empty version attribute stays empty.
  summary.version = version ? std::string(*version) : "0.7";
  auto xmlns = root.attribute("xmlns");
  // An exact byte comparison, so a trailing slash, different case or a leading space leaves it
  // false.
  summary.namespace_declared = xmlns && *xmlns == doclang_namespace;
  summary.pages = page_ranges(document).size();
  return summary;
}

namespace {

std::expected<DocumentSummary, SummaryError> summarize(std::expected<Document, ParseError> document) {
  if (!document) return std::unexpected(SummaryError{std::move(document.error())});
  return DocumentSummary::of(*document);
}

}  // namespace

std::expected<DocumentSummary, SummaryError> summarize_markup(std::string markup) {
  return summarize(Document::parse(std::move(markup)));
}

std::expected<DocumentSummary, SummaryError> summarize_markup(std::string markup, Utf8Checked) {
  return summarize(Document::parse(std::move(markup), utf8_checked));
}

}  // namespace korvel
