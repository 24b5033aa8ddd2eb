/*
 * Checks the kind tables against an independent list of every DocLang name and category, in kind
 * order. The first test runs each kind through name(), category(), from_name and kind_of_name and
 * expects each to give back the listed value, so a reordered or miscategorised entry fails by
 * name. The others pin a few named constants to their numbers and feed near-miss, prefixed and
 * oversized names to the lookups, expecting none for each.
 */
#include "korvel/tree/kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

// One expected entry: the name a kind must report and the category it must belong to.
struct KindRow {
  std::string_view name;
  ElementCategory category;
};

using C = ElementCategory;

// Every DocLang element, in kind order.
constexpr KindRow kind_table[] = {
    {"doclang", C::Structure},          {"head", C::Structure},
    {"page_break", C::Structure},       {"text", C::ContentElement},
    {"heading", C::ContentElement},     {"footnote", C::ContentElement},
    {"page_header", C::ContentElement}, {"page_footer", C::ContentElement},
    {"field_region", C::ContentElement}, {"list", C::ContentElement},
    {"table", C::ContentElement},       {"index", C::ContentElement},
    {"formula", C::ContentElement},     {"code", C::ContentElement},
    {"picture", C::ContentElement},     {"marker", C::ContentElement},
    {"group", C::ContentElement},       {"field_heading", C::ContentElement},
    {"field_item", C::ContentElement},  {"key", C::ContentElement},
    {"value", C::ContentElement},       {"hint", C::ContentElement},
    {"caption", C::ContentElement},     {"label", C::HeadProperty},
    {"thread", C::HeadProperty},        {"xref", C::HeadProperty},
    {"href", C::HeadProperty},          {"description", C::HeadProperty},
    {"summary", C::HeadProperty},       {"custom", C::HeadProperty},
    {"location", C::HeadProperty},      {"layer", C::HeadProperty},
    {"src", C::Auxiliary},              {"tabular", C::Auxiliary},
    {"checkbox", C::Auxiliary},         {"content", C::Auxiliary},
    {"bold", C::InlineFormatting},      {"italic", C::InlineFormatting},
    {"underline", C::InlineFormatting}, {"strikethrough", C::InlineFormatting},
    {"superscript", C::InlineFormatting}, {"subscript", C::InlineFormatting},
    {"handwriting", C::InlineFormatting}, {"rtl", C::InlineFormatting},
    {"fcel", C::Separator},             {"ecel", C::Separator},
    {"ched", C::Separator},             {"rhed", C::Separator},
    {"corn", C::Separator},             {"srow", C::Separator},
    {"lcel", C::Separator},             {"ucel", C::Separator},
    {"xcel", C::Separator},             {"nl", C::Separator},
    {"ldiv", C::Separator},             {"default_resolution", C::Setting},
};
// Fails the build when an entry is added to or removed from the list without ElementKind::count
// changing to match.
static_assert(std::size(kind_table) == ElementKind::count);

// The row index is the kind value, so this checks the order as well as the contents: swapping two
// names in kinds.cc breaks both name() and the round trip through from_name.
TEST(ElementKind, TableOrderNamesAndCategories) {
  for (uint8_t k = 0; k < ElementKind::count; ++k) {
    SCOPED_TRACE(kind_table[k].name);
    ElementKind kind{k};
    EXPECT_EQ(kind.name(), kind_table[k].name);
    EXPECT_EQ(kind.category(), kind_table[k].category);
    // The round trip also proves that every name can be found through the hash table's probing.
    EXPECT_EQ(ElementKind::from_name(kind_table[k].name), kind);
    EXPECT_EQ(kind_of_name(kind_table[k].name), kind);
  }
}

// The first kind, the last kind and kind 53 have their numbers checked outright, so a shift in the
// kinds.h constants fails even when names and constants stay consistent with each other.
TEST(ElementKind, NamedConstantsMatchTheTable) {
  const std::pair<ElementKind, std::string_view> named[] = {
      {kind::doclang, "doclang"},   {kind::head, "head"},       {kind::page_break, "page_break"},
      {kind::text, "text"},         {kind::caption, "caption"}, {kind::label, "label"},
      {kind::location, "location"}, {kind::layer, "layer"},     {kind::ldiv, "ldiv"},
      {kind::nl, "nl"},             {kind::default_resolution, "default_resolution"},
  };
  for (auto [k, name] : named) EXPECT_EQ(k.name(), name);
  EXPECT_EQ(kind::doclang.value, 0);
  EXPECT_EQ(kind::nl.value, 53);
  EXPECT_EQ(kind::default_resolution.value, 55);
  EXPECT_TRUE(kind::none.is_none());
}

// Case changes, extra or missing characters, embedded spaces, a trailing control byte, a prefix
// and lengths of 1 and 17 bytes must all miss; several share their first eight bytes with a real
// name and are refused only by the final full comparison.
TEST(ElementKind, NamesThatAreNotDocLangElements) {
  const std::string_view not_kinds[] = {
      "",      "Text",      "text ",     " text",       "TEXT",       "tex",
      "texts", "n",         "doclang:x",   "x:text",     "default_resolutio",
      "default_resolutionx", "default-resolution",      "page break", "ldiv\n",
      std::string_view("nl\0", 3),
  };
  for (std::string_view name : not_kinds) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(ElementKind::from_name(name).is_none());
    EXPECT_TRUE(kind_of_name(name).is_none());
  }
  // At 300 bytes the name is past the 18-byte limit, so from_name refuses it before hashing.
  EXPECT_TRUE(ElementKind::from_name(std::string(300, 'a')).is_none());
}

// A colon anywhere, even leading or trailing, marks the name as prefixed; kind_of_name then
// returns none without looking the name up.
TEST(ElementKind, PrefixedNamesAreNeverDocLangElements) {
  for (std::string_view name : {"dl:text", ":text", "text:", "a:b:page_break", "x:doclang"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_prefixed(name));
    EXPECT_TRUE(kind_of_name(name).is_none());
  }
  EXPECT_FALSE(is_prefixed("page_break"));
}

}  // namespace
}  // namespace korvel
