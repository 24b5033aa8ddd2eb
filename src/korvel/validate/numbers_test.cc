/*
 * Table-driven tests of parse_integer and parse_real, where each case pairs an input text with the
 * expected result, and an empty optional or NaN stands for rejected text. The integer cases cover
 * signs, leading zeros, Unicode white space, both ends of the signed 128-bit range and texts that
 * are not plain decimal digits. The real cases cover rounding ties, the edges of the double range,
 * overflow to signed infinity, underflow to signed zero, huge exponents and malformed text.
 */
#include "korvel/validate/internal/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace korvel {
namespace {

// Shifting in the unsigned type and subtracting one gives 2^127 - 1 without any signed overflow.
constexpr __int128 i128_max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr __int128 i128_min = -i128_max - 1;

// Builds expected values too long for an integer literal; it reads digits only and expects the
// value to fit.
__int128 i128_from_decimal(std::string_view digits) {
  __int128 v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

TEST(ParseInteger, Table) {
  struct Case {
    std::string text;
    std::optional<__int128> want;
  };
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"007", 7},
      {" \t7\n ", 7},
      {"\u00a0\u30007\u2028", 7},  // Unicode white space is trimmed too
      {"99999999999999999999", i128_from_decimal("99999999999999999999")},
      {"170141183460469231731687303715884105727", i128_max},
      {"-170141183460469231731687303715884105728", i128_min},
      {"170141183460469231731687303715884105728", std::nullopt},
      {"-170141183460469231731687303715884105729", std::nullopt},
      {"999999999999999999999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--7", std::nullopt},
      {"+-7", std::nullopt},
      {"7.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1 000", std::nullopt},
      {"\u0661", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"\u200b7", std::nullopt},  // zero-width space is not white space
  };
  for (const Case& c : cases) {
    std::optional<__int128> got = parse_integer(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // A mismatch in presence is already reported above, so values are compared only when both
    // exist.
    if (got && c.want) {
      EXPECT_TRUE(*got == *c.want) << c.text;
    }
  }
}

TEST(ParseReal, Table) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The smallest subnormal: the cases near it expect text just below half of it to round to zero
  // and text just above half to round up to it.
  const double min_sub = std::numeric_limits<double>::denorm_min();
  const double max = std::numeric_limits<double>::max();
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"300", 300.0},
      {" 300 ", 300.0},
      {"\u2003300\u3000", 300.0},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5e1", -5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"0.1", 0.1},
      {"-0", -0.0},
      {"0e99999999999999999999", 0.0},
      // Nearest double, ties to even.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"1.7976931348623157e308", max},
      {"1.7976931348623158e308", max},
      // Past the range: infinity with the sign; below it: zero.
      {"1.7976931348623159e308", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"123456789e99999999999999999999", inf},
      {"0.0001e309", 1e305},
      {"1000e305", 1e308},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00001e-99999999999999999999", 0.0},
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", min_sub},
      {"4.9406564584124654e-324", min_sub},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"nan", nan},
      {"NaN", nan},
      {"-nAn", nan},
      {"", nan},
      {"  ", nan},
      {".", nan},
      {"+", nan},
      {"-.", nan},
      {"e5", nan},
      {"1e", nan},
      {"1e+", nan},
      {"1 0", nan},
      {"300px", nan},
      {"0x10", nan},
      {"1_000", nan},
      {"1,5", nan},
      {"infinit", nan},
      {"nan(1)", nan},
      {"++1", nan},
      {"1..2", nan},
  };
  for (const Case& c : cases) {
    double got = parse_real(c.text);
    // NaN never equals itself, so a NaN case only asks for some NaN; its sign is not checked,
    // which lets "-nAn" expect plain nan.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.text << " gave " << got;
    } else {
      // Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, so cases such as
      // "-0" and "-1e-400" also check the sign of zero.
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(c.want)) << c.text << " gave " << got;
    }
  }
}

}  // namespace
}  // namespace korvel
