// The characters XML 1.0 allows: in a document at all, and in a name.
// The tokenizer reads markup with them and the edits check what they put
// into a tree with them, so that whatever an edit writes reads back.
// Inline: the tokenizer asks for every character of a name.
#pragma once

#include <string_view>

namespace korvel {

// TAB, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD and U+10000 and above.
constexpr bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// NameStartChar: a letter, ":", "_", or one of the ranges above U+00BF.
constexpr bool is_name_start_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' || c == '_';
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// NameChar: a NameStartChar, a digit, "-", ".", U+00B7 or a combining mark.
constexpr bool is_name_char(char32_t c) {
  if (c < 0x80) return is_name_start_char(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  return is_name_start_char(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace korvel
