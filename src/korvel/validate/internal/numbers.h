// How validation reads numbers from attribute values. Both readers trim
// Unicode white space and accept only their own grammar; neither depends on
// the locale or on what the C library happens to accept.
#pragma once

#include <optional>
#include <string_view>

namespace korvel {

// An optional "+" or "-", then ASCII digits only; the whole signed 128-bit
// range. None for anything else, and for values outside that range.
std::optional<__int128> parse_integer(std::string_view text);

// An optional sign, then digits with an optional point and fraction (at
// least one digit in all) and an optional exponent, or one of inf, infinity
// and nan in any letter case. The nearest double, ties to even; past the
// range of a double gives infinity with its sign, below it zero. NaN for
// anything that is not a number.
double parse_real(std::string_view text);

}  // namespace korvel
