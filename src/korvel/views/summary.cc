#include "korvel/views/summary.h"

#include "korvel/tree/head.h"
#include "korvel/tree/kinds.h"
#include "korvel/tree/pages.h"

namespace korvel {

std::string SummaryError::message() const {
  if (const auto* parse = std::get_if<ParseError>(&error)) return parse->message();
  return "root element is <" + std::get<NotDocLang>(error).name + ">, not <doclang>";
}

std::expected<DocumentSummary, SummaryError> DocumentSummary::of(const Document& document) {
  const Element& root = document.root;
  if (is_prefixed(root.name) || root.name != "doclang") {
    return std::unexpected(SummaryError{SummaryError::NotDocLang{root.name.str()}});
  }

  DocumentSummary summary;
  Elements walk = document.elements();
  while (const Element* e = walk.next()) {
    auto it = summary.element_counts.find(e->name.view());
    if (it == summary.element_counts.end()) {
      it = summary.element_counts.emplace(e->name.str(), 0).first;
    }
    ++it->second;
    ElementKind k = kind_of_name(e->name);
    if (!k.is_none() && k.category() == ElementCategory::ContentElement &&
        ElementHead::read(*e).location.has_value()) {
      ++summary.located;
    }
  }

  auto version = root.attribute("version");
  summary.version = version ? std::string(*version) : "0.7";
  auto xmlns = root.attribute("xmlns");
  summary.namespace_declared = xmlns && *xmlns == doclang_namespace;
  summary.pages = page_ranges(document).size();
  return summary;
}

std::expected<DocumentSummary, SummaryError> summarize_markup(std::string_view markup) {
  auto document = Document::parse(markup);
  if (!document) return std::unexpected(SummaryError{document.error()});
  return DocumentSummary::of(*document);
}

}  // namespace korvel
