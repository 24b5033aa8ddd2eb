#include "korvel/validate/internal/numbers.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "korvel/text/text.h"

namespace korvel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<__int128> parse_integer(std::string_view text) {
  // Most values are a few plain digits.
  if (!text.empty() && text.size() <= 18) {
    int64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) value = value * 10 + (text[i] - '0');
    if (i == text.size()) return value;
  }
  // A text that starts with a sign or digit and ends with a digit has no
  // white space to trim; most values are like that.
  bool plain = !text.empty() && (is_digit(text.front()) || text.front() == '+' || text.front() == '-') &&
               is_digit(text.back());
  std::string_view s = plain ? text : trim_white_space(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (s.size() <= 18) {
    // Eighteen digits stay below 10^18: no overflow to guard against.
    int64_t value = 0;
    for (char c : s) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
  }
  // Accumulate towards the negative side: its range is one larger, so the
  // minimum reads without overflowing on the way.
  constexpr __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  __int128 value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    int digit = c - '0';
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

double parse_real(std::string_view text) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::string_view s = trim_white_space(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) return negative ? -inf : inf;
  if (equals_ignoring_case(s, "nan")) return negative ? -nan : nan;

  // The grammar is checked here in full, so the conversion below only ever
  // sees text it reads exactly as a whole.
  size_t i = 0;
  size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  size_t int_end = i;
  size_t frac_start = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_end = i;
  }
  if (int_end == int_start && frac_end == frac_start) return nan;
  // Decimal exponent, saturated far beyond any double's range.
  constexpr int64_t exponent_cap = int64_t{1} << 40;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exponent_negative = s[i] == '-';
      ++i;
    }
    size_t exponent_start = i;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < exponent_cap) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exponent_start) return nan;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != s.size()) return nan;

  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc() && end == s.data() + s.size()) return negative ? -value : value;
  if (ec != std::errc::result_out_of_range) return nan;  // not reached for text that passed above

  // Out of range leaves no value: it is infinity when the leading nonzero
  // digit stands at a power of ten of zero or more, zero otherwise.
  int64_t magnitude = -1;
  bool found = false;
  for (size_t k = int_start; k < int_end && !found; ++k) {
    if (s[k] != '0') {
      magnitude = static_cast<int64_t>(int_end - k - 1);
      found = true;
    }
  }
  for (size_t k = frac_start; k < frac_end && !found; ++k) {
    if (s[k] != '0') {
      magnitude = -static_cast<int64_t>(k - frac_start + 1);
      found = true;
    }
  }
  double result = found && magnitude + exponent >= 0 ? inf : 0.0;
  return negative ? -result : result;
}

}  // namespace korvel
