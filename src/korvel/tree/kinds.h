// The 56 DocLang element names, numbered in their fixed order and grouped
// into categories.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

// The namespace URI a DocLang root declares with its `xmlns` attribute.
inline constexpr std::string_view doclang_namespace = "https://korvel.example/ns/v0";

enum class ElementCategory : uint8_t {
  Structure = 0,
  ContentElement = 1,
  HeadProperty = 2,
  Auxiliary = 3,
  InlineFormatting = 4,
  Separator = 5,
  Setting = 6,
};

struct ElementKind {
  uint8_t value = none_value;

  static constexpr uint8_t none_value = 255;
  static constexpr uint8_t count = 56;

  // Exact, case-sensitive match of the whole name; no prefix handling.
  static ElementKind from_name(std::string_view name);
  // Only for kinds 0-55.
  std::string_view name() const;
  ElementCategory category() const;
  bool is_none() const { return value == none_value; }

  friend bool operator==(ElementKind, ElementKind) = default;
};

// 255 for a prefixed name (one that contains ":"), else ElementKind::from_name.
ElementKind kind_of_name(std::string_view name);
inline bool is_prefixed(std::string_view name) { return name.find(':') != std::string_view::npos; }

// The kinds by name, for code that tests what an element is.
namespace kind {
inline constexpr ElementKind doclang{0}, head{1}, page_break{2}, text{3}, heading{4}, footnote{5},
    page_header{6}, page_footer{7}, field_region{8}, list{9}, table{10}, index{11}, formula{12},
    code{13}, picture{14}, marker{15}, group{16}, field_heading{17}, field_item{18}, key{19},
    value{20}, hint{21}, caption{22}, label{23}, thread{24}, xref{25}, href{26}, description{27},
    summary{28}, custom{29}, location{30}, layer{31}, src{32}, tabular{33}, checkbox{34},
    content{35}, bold{36}, italic{37}, underline{38}, strikethrough{39}, superscript{40},
    subscript{41}, handwriting{42}, rtl{43}, fcel{44}, ecel{45}, ched{46}, rhed{47}, corn{48},
    srow{49}, lcel{50}, ucel{51}, xcel{52}, nl{53}, ldiv{54}, default_resolution{55}, none{255};
}  // namespace kind

}  // namespace korvel
