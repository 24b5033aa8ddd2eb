#include "korvel/tree/kinds.h"

#include <array>

namespace korvel {
namespace {

constexpr std::array<std::string_view, ElementKind::count> names = {
    "doclang",     "head",          "page_break",   "text",          "heading",
    "footnote",    "page_header",   "page_footer",  "field_region",  "list",
    "table",       "index",         "formula",      "code",          "picture",
    "marker",      "group",         "field_heading", "field_item",   "key",
    "value",       "hint",          "caption",      "label",         "thread",
    "xref",        "href",          "description",  "summary",       "custom",
    "location",    "layer",         "src",          "tabular",       "checkbox",
    "content",     "bold",          "italic",       "underline",     "strikethrough",
    "superscript", "subscript",     "handwriting",  "rtl",           "fcel",
    "ecel",        "ched",          "rhed",         "corn",          "srow",
    "lcel",        "ucel",          "xcel",         "nl",            "ldiv",
    "default_resolution",
};

constexpr std::array<uint8_t, ElementKind::count> categories = {
    0, 0, 0,                                               // doclang .. page_break
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // text .. caption
    2, 2, 2, 2, 2, 2, 2, 2, 2,                             // label .. layer
    3, 3, 3, 3,                                            // src .. content
    4, 4, 4, 4, 4, 4, 4, 4,                                // bold .. rtl
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,                       // fcel .. ldiv
    6,                                                     // default_resolution
};

// Kinds grouped by name length, so a lookup compares only names that can
// match; names are 2 to 13 or 18 bytes long.
struct ByLength {
  std::array<std::array<uint8_t, ElementKind::count>, 19> kinds{};
  std::array<uint8_t, 19> count{};
  constexpr ByLength() {
    for (uint8_t k = 0; k < ElementKind::count; ++k) {
      size_t n = names[k].size();
      kinds[n][count[n]++] = k;
    }
  }
};
constexpr ByLength by_length;

}  // namespace

ElementKind ElementKind::from_name(std::string_view name) {
  if (name.size() >= by_length.count.size()) return kind::none;
  for (uint8_t i = 0; i < by_length.count[name.size()]; ++i) {
    uint8_t k = by_length.kinds[name.size()][i];
    if (names[k] == name) return ElementKind{k};
  }
  return kind::none;
}

std::string_view ElementKind::name() const { return names[value]; }

ElementCategory ElementKind::category() const { return static_cast<ElementCategory>(categories[value]); }

ElementKind kind_of_name(std::string_view name) {
  if (is_prefixed(name)) return kind::none;
  return ElementKind::from_name(name);
}

}  // namespace korvel
