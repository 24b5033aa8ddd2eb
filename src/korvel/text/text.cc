/*
 * Helpers for the bytes of document text: strict decimal reading of unsigned numbers, UTF-8
 * checking, decoding and repair, white space from a fixed list of code points, and presentation of
 * texts for messages. Every UTF-8 routine here goes through sequence_length, so all of them agree
 * on what is well-formed and how far to step over a bad part. Functions that return string_views
 * return slices of their input, so the input must outlive them.
 */
#include "korvel/text/text.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace korvel {

// ---- Unsigned numbers.

std::string_view uint_error_text(UintError e) {
  switch (e) {
    case UintError::Empty: return "cannot parse integer from empty string";
    case UintError::InvalidDigit: return "invalid digit found in string";
    case UintError::TooLarge: return "number too large to fit in target type";
  }
  // Reached only for a value outside the enumerators.
  return "invalid digit found in string";
}

namespace {

// Reads left to right and reports the first fault met, so "99999999999999999999x"
// is too large (the overflow comes before the bad character) and "x999..." is
// an invalid digit.
std::expected<uint64_t, UintError> read_unsigned(std::string_view s, uint64_t max) {
  // Only ASCII digits with an optional leading plus are accepted, with no minus or spaces; a lone
  // "+" counts as an invalid digit rather than as empty.
  if (s.empty()) return std::unexpected(UintError::Empty);
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(UintError::InvalidDigit);
  }
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(UintError::InvalidDigit);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so nothing wraps. With max 4294967295, "4294967296" reaches
    // value 429496729, which passes the first test, but 4294967290 exceeds max - 6 = 4294967289,
    // so the result is TooLarge.
    if (value > max / 10 || value * 10 > max - digit) return std::unexpected(UintError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<uint64_t, UintError> read_u64(std::string_view s) {
  return read_unsigned(s, std::numeric_limits<uint64_t>::max());
}

std::expected<uint32_t, UintError> read_u32(std::string_view s) {
  // The 32-bit maximum bounds the value while it is read, so the narrowing cast below never loses
  // bits.
  auto v = read_unsigned(s, std::numeric_limits<uint32_t>::max());
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

// ---- UTF-8.

namespace {

// U+FFFD, the replacement character, stands in for bytes that do not decode.
constexpr char32_t replacement = 0xFFFD;

// Length of the well-formed sequence starting at s[i], or, when there is
// none, the length of its maximal invalid subpart (at least 1) as a negative
// number. The ranges of the second byte exclude overlong forms, surrogates
// and code points above U+10FFFF.
int sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Only the second byte has narrowed bounds: E0 needs at least A0, which rules out overlong
    // forms, and ED allows at most 9F, which rules out surrogates; F0 and F4 do the same for
    // overlong forms and for values above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Leads C0, C1 and F5 to FF, and any continuation byte, begin no sequence, so the invalid part
    // is the lead alone.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Running out of input after k - 1 good bytes makes those bytes and the lead the invalid part;
    // a lone E2 82 at the end gives -2.
    if (i + k >= s.size()) return -k;
    unsigned char c = b(i + k);
    if (c < lo || c > hi) return -k;
    // Bytes after the second take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Called only with a positive length from sequence_length, so the bytes are already known to be
// well-formed.
char32_t decode(std::string_view s, size_t i, int len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return (b(i) & 0x1F) << 6 | (b(i + 1) & 0x3F);
    case 3: return (b(i) & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    default:
      return (b(i) & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 |
             (b(i + 3) & 0x3F);
  }
}

}  // namespace

size_t invalid_utf8_at(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Markup is mostly ASCII: take it eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    int len = sequence_length(s, i);
    // Returns the offset where the first invalid part begins; npos means the whole text is valid.
    if (len < 0) return i;
    i += static_cast<size_t>(len);
  }
  return std::string_view::npos;
}

bool is_utf8(std::string_view s) { return invalid_utf8_at(s) == std::string_view::npos; }

char32_t next_char(std::string_view s, size_t& i) {
  // At or past the end nothing is read and i stays put, so callers must loop on i < size.
  if (i >= s.size()) return replacement;
  int len = sequence_length(s, i);
  if (len < 0) {
    // Callers promise valid UTF-8; should they break it, move on by the
    // invalid part rather than read past the end.
    i += static_cast<size_t>(-len);
    return replacement;
  }
  char32_t c = decode(s, i, len);
  i += static_cast<size_t>(len);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values beyond U+10FFFF cannot be encoded and are written as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Counts every byte that is not a continuation byte. On valid UTF-8 that is the number of code
    // points; on invalid input each stray lead byte counts as well.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Good sequences are copied as they are, and each maximal invalid part becomes one U+FFFD, so
    // a truncated three-byte sequence yields one replacement, not two.
    int len = sequence_length(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      append_utf8(out, replacement);
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

// ---- White space.

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A completes the list; U+200B, just past it, is not white space
      // here.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_all_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // An empty text counts as all white space.
    if (!is_white_space(next_char(s, i))) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    // next_char advances a copy, so begin moves only past characters that are white space.
    if (!is_white_space(next_char(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    char32_t c = next_char(s, probe);
    // If decoding from that lead does not end exactly at end, the tail is not one well-formed
    // character, and trimming stops there rather than cutting into it.
    if (probe != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> collect_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    // at marks where this character began, so a word ends just before the white space that closes
    // it.
    size_t at = i;
    char32_t c = next_char(s, i);
    if (is_white_space(c)) {
      if (in_word) words.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  // A word that runs to the end of the text has no closing white space, so it is taken here.
  if (in_word) words.push_back(s.substr(start));
  return words;
}

// ---- Presentation.

namespace {

bool needs_hex_escape(char32_t c) {
  // Uses ICU's general category. Controls, formats, line and paragraph separators, surrogates,
  // private-use and unassigned code points, every space other than U+0020, and marks that extend a
  // grapheme are written as hex.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = next_char(s, i);
    switch (c) {
      // continue skips the rest of the loop body, so an escaped character is written only once.
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // Printable ASCII goes out as itself.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (needs_hex_escape(c)) {
      out += "\\u{";
      int shift = 28;
      while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
      for (; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
      out += '}';
    } else {
      // Any other character is copied from the input bytes it was decoded from.
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  // The two extra bytes are for the surrounding quotes.
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = char_count(s);
  // Width is counted in code points, not display columns; a text already as wide or wider is
  // returned unpadded.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also catches -0.0, which comes out as "-0".
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0";

  // Shortest round-trip digits in the form d[.ddd]e±x, then placed by hand.
  std::array<char, 64> buf;
  // to_chars given only a format writes the shortest digits that read back as the same double;
  // 1234.5 becomes "1.2345e+03".
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = sci.substr(e_pos + 1);
  bool negative_exp = exp_text.front() == '-';
  exp_text.remove_prefix(1);  // to_chars always writes the sign
  int exp = 0;
  for (char c : exp_text) exp = exp * 10 + (c - '0');
  if (negative_exp) exp = -exp;

  // The value is 0.d1d2d3... times 10^(exp + 1).
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The system's text is followed by the number, as in "(os error 2)".
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace korvel
