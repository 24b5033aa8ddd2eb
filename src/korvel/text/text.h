// The conventions every report and message of korvel shares: how numbers
// are read and printed, what counts as white space, how texts are quoted,
// padded and shown when their bytes are not UTF-8, and how system errors
// read. Everything here is locale-independent and works on bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// ---- Unsigned numbers: an optional single "+", then ASCII digits only.

enum class UintError : uint8_t {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  TooLarge,      // "number too large to fit in target type"
};
std::string_view uint_error_text(UintError e);

std::expected<uint64_t, UintError> read_u64(std::string_view s);
std::expected<uint32_t, UintError> read_u32(std::string_view s);

// ---- Unicode White_Space (a fixed list, never the locale's idea of it).

bool is_white_space(char32_t c);
// True when every character of the UTF-8 text is white space (also when empty).
bool is_all_white_space(std::string_view s);
std::string_view trim_white_space(std::string_view s);
// The pieces of the text between runs of white space, empty pieces
// dropped; they point into the text.
std::vector<std::string_view> collect_words(std::string_view s);

// ---- UTF-8.

bool is_utf8(std::string_view s);
// Offset of the first byte that does not begin a valid sequence (overlong
// forms, surrogates and values above U+10FFFF are invalid), or npos.
size_t invalid_utf8_at(std::string_view s);
// Decodes the character at s[i] of valid UTF-8 and advances i past it.
char32_t next_char(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);
// Number of characters (code points) of valid UTF-8.
size_t char_count(std::string_view s);
// The bytes as UTF-8, with one U+FFFD for each maximal invalid subsequence.
std::string lossy(std::string_view bytes);

// ---- Presentation.

// The quoted form: "text" with \\ \" \t \r \n \0 escapes, and \u{hex} for
// characters that are not printable or that extend a grapheme.
std::string quoted(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Pads with spaces on the right to `width` characters; never cuts.
std::string pad_right(std::string_view s, size_t width);

// Shortest digits that read back to the same double, written positionally
// (1e21 prints as 1000000000000000000000, 1e-7 as 0.0000001); "NaN", "inf",
// "-inf"; negative zero as "-0".
std::string format_float(double v);

// The system's description of an error number and the number:
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace korvel
