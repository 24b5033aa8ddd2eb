/*
 * Maps DocLang element names to kind numbers and back, and each kind to its category. from_name
 * rejects names whose length is outside 2..18 bytes, hashes the rest into a 128-slot
 * open-addressed table built at compile time, and probes forward until the stored name matches
 * exactly or an empty slot ends the search. name() and category() index two parallel arrays by
 * kind number, so both arrays must keep the kind order of the constants in kinds.h. kind_of_name
 * refuses prefixed names before any lookup.
 */
#include "korvel/tree/kinds.h"

#include <array>

namespace korvel {
namespace {

// Indexed by kind value, so the position of each name must equal its constant in kinds.h; the test
// checks all 56 against its own list.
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

// One category per kind, in the same order as names; each number is cast straight to
// ElementCategory, so it must equal the enumerator's value.
constexpr std::array<uint8_t, ElementKind::count> categories = {
    0, 0, 0,                                               // doclang .. page_break
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // text .. caption
    2, 2, 2, 2, 2, 2, 2, 2, 2,                             // label .. layer
    3, 3, 3, 3,                                            // src .. content
    4, 4, 4, 4, 4, 4, 4, 4,                                // bold .. rtl
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,                       // fcel .. ldiv
    6,                                                     // default_resolution
};

// Every lookup of an element's kind goes through here, several times per
// element, so it is a hash of the length and the first eight bytes into a
// small open-addressed table, confirmed by one comparison.
constexpr size_t max_name_size = 18;

// Names that share length and first eight bytes hash alike; only the full comparison in from_name
// tells them apart.
constexpr uint64_t name_hash(std::string_view name) {
  uint64_t word = 0;
  // Byte i lands in bits 8i to 8i+7; bytes past the eighth are ignored.
  for (size_t i = 0; i < name.size() && i < 8; ++i) word |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return ((word ^ name.size()) * 0x9E3779B97F4A7C15ULL) >> 57;  // 7 bits: 128 slots
}

// Filled at compile time through kind_table below. The 56 kinds take 56 of the 128 slots, so every
// probe chain meets an empty slot and ends.
struct KindTable {
  std::array<uint8_t, 128> slots{};
  constexpr KindTable() {
    // 255 marks an empty slot; it cannot clash with a kind, since kinds run from 0 to 55.
    slots.fill(ElementKind::none_value);
    for (uint8_t k = 0; k < ElementKind::count; ++k) {
      size_t at = name_hash(names[k]);
      while (slots[at] != ElementKind::none_value) at = (at + 1) % slots.size();
      slots[at] = k;
    }
  }
};
constexpr KindTable kind_table;

}  // namespace

// The bounds 2 and 18 are the lengths of "nl" and "default_resolution", the shortest and longest
// names; anything outside them is rejected before hashing.
ElementKind ElementKind::from_name(std::string_view name) {
  if (name.size() < 2 || name.size() > max_name_size) return kind::none;
  // Follows the same linear probe, wrapping at 128, that the constructor used to insert, so a
  // stored name is met before the first empty slot.
  for (size_t at = name_hash(name);; at = (at + 1) % kind_table.slots.size()) {
    uint8_t k = kind_table.slots[at];
    if (k == none_value) return kind::none;
    if (names[k] == name) return ElementKind{k};
  }
}

std::string_view ElementKind::name() const { return names[value]; }

ElementCategory ElementKind::category() const { return static_cast<ElementCategory>(categories[value]); }

// The prefix test comes first, so "x:text" is none even though its part after the colon names a
// kind.
ElementKind kind_of_name(std::string_view name) {
  if (is_prefixed(name)) return kind::none;
  return ElementKind::from_name(name);
}

}  // namespace korvel
