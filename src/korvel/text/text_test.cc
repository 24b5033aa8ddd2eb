/*
 * Table-driven tests that fix the exact outputs and errors of the shared text helpers. A typical
 * test loops over rows of input and expected result, with a SCOPED_TRACE naming the input so a
 * failure shows its row. They cover number reading, the fixed white space list and how trimming
 * and splitting use it, UTF-8 validation, decoding and lossy display, the quoted form, padding,
 * float printing and system error text.
 */
#include "korvel/text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

// One row of the number table: when value is empty the text must be refused with error, which
// defaults to InvalidDigit so only the other kinds need naming.
struct UintCase {
  std::string_view text;
  std::optional<uint64_t> value;  // nullopt: refused with `error`
  UintError error = UintError::InvalidDigit;
};

// 18446744073709551616 is UINT64_MAX + 1, the smallest overflow, and 184467440737095516150 is
// UINT64_MAX * 10, which overflows only on its final digit; leading zeros of any length never
// count toward overflow.
TEST(ReadU64, Table) {
  const std::vector<UintCase> cases = {
      {"0", 0},
      {"7", 7},
      {"+2", 2},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"000000000000000000000000018446744073709551615", UINT64_MAX},
      {"", std::nullopt, UintError::Empty},
      {"+", std::nullopt, UintError::InvalidDigit},
      {"-", std::nullopt, UintError::InvalidDigit},
      {"-1", std::nullopt, UintError::InvalidDigit},
      {"-0", std::nullopt, UintError::InvalidDigit},
      {"++1", std::nullopt, UintError::InvalidDigit},
      {"1 ", std::nullopt, UintError::InvalidDigit},
      {" 1", std::nullopt, UintError::InvalidDigit},
      {"x", std::nullopt, UintError::InvalidDigit},
      {"1_000", std::nullopt, UintError::InvalidDigit},
      {"\xD9\xA1", std::nullopt, UintError::InvalidDigit},  // ARABIC-INDIC DIGIT ONE
      {"18446744073709551616", std::nullopt, UintError::TooLarge},
      {"99999999999999999999", std::nullopt, UintError::TooLarge},
      {"184467440737095516150", std::nullopt, UintError::TooLarge},
      // The first fault met reading left to right decides.
      {"99999999999999999999x", std::nullopt, UintError::TooLarge},
      {"x99999999999999999999", std::nullopt, UintError::InvalidDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = read_u64(c.text);
    // ASSERT rather than EXPECT, so that *got and got.error() are only read on the side the
    // expectation holds.
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// 4294967295 is UINT32_MAX, so one more is the smallest refused value; 10000000000 would fit in 64
// bits and must still be TooLarge here.
TEST(ReadU32, WidthBoundary) {
  EXPECT_EQ(read_u32("4294967295"), 4294967295u);
  EXPECT_EQ(read_u32("+0"), 0u);
  EXPECT_EQ(read_u32("4294967296").error(), UintError::TooLarge);
  EXPECT_EQ(read_u32("10000000000").error(), UintError::TooLarge);
  EXPECT_EQ(read_u32("").error(), UintError::Empty);
  EXPECT_EQ(read_u32("4x").error(), UintError::InvalidDigit);
}

TEST(ReadU64, ErrorTexts) {
  EXPECT_EQ(uint_error_text(UintError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(uint_error_text(UintError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(uint_error_text(UintError::TooLarge), "number too large to fit in target type");
}

// Every code point up to U+10FFFF is tried; the list holds 9 singles plus U+0009..U+000D and
// U+2000..U+200A, 25 in all, and comparing found with that size also catches duplicates in the
// list.
TEST(WhiteSpace, ExactlyTheListedCharacters) {
  std::vector<char32_t> listed = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x20};
  for (char32_t c = 0x09; c <= 0x0D; ++c) listed.push_back(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) listed.push_back(c);
  size_t found = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    bool expected = std::find(listed.begin(), listed.end(), c) != listed.end();
    EXPECT_EQ(is_white_space(c), expected) << std::hex << static_cast<uint32_t>(c);
    found += is_white_space(c);
  }
  EXPECT_EQ(found, listed.size());
  // Near misses: zero-width space, byte order mark, mongolian vowel separator.
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0x180E));
}

// The rows with Å and à fail if trimming compares single trailing bytes instead of whole decoded
// characters; an empty text counts as all white space.
TEST(WhiteSpace, TrimWorksOnDecodedCharacters) {
  struct Case {
    std::string_view in, trimmed;
    bool all_white;
  };
  const Case cases[] = {
      {"", "", true},
      {" \t\r\n", "", true},
      {"  a b  ", "a b", false},
      {"\xC2\x85" "a" "\xC2\xA0", "a", false},            // U+0085 and U+00A0 around a
      {"\xC3\x85", "\xC3\x85", false},                     // Å shares its last byte with U+0085
      {"\xC3\xA0" "x" "\xC3\xA0", "\xC3\xA0" "x" "\xC3\xA0", false},  // à ends like U+00A0
      {"\xE3\x80\x80" "z" "\xE2\x80\xAF", "z", false},     // U+3000, U+202F
      {"\xE2\x80\x8B" "z", "\xE2\x80\x8B" "z", false},     // U+200B is not white space
      {"\xE2\x80\x80\xE2\x80\x8A", "", true},              // U+2000, U+200A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.trimmed);
    EXPECT_EQ(is_all_white_space(c.in), c.all_white);
  }
}

// Runs of several white-space characters, and white space at either end, must yield no empty
// words.
TEST(CollectWords, SplitsAtUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {" \t\n\r ", {}},
      {"one", {"one"}},
      {"  a  b\n c ", {"a", "b", "c"}},
      {"x\u00a0y\u3000z\u2028w", {"x", "y", "z", "w"}},
      {"caf\u00e9\u200bbar", {"caf\u00e9\u200bbar"}},  // zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(collect_words(c.text), c.words) << c.text;
}

// is_utf8 must be true exactly when lossy left the bytes unchanged. The rows follow the
// maximal-subpart rule: an unfinished but so far valid sequence becomes one replacement, while
// each byte that cannot continue a sequence becomes its own.
TEST(Utf8, ValidityAndLossyDisplay) {
  struct Case {
    std::string_view bytes, shown;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                     // lone continuations
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                     // overlong lead
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong 3-byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                         // truncated: one maximal part
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                             // truncated at the end
      {"\xF0\x9F\x98\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes non-printable bytes, so invalid input stays readable in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(lossy(c.bytes), c.shown);
    EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.shown);
  }
}

TEST(Utf8, DecodeCountAndEncode) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::vector<char32_t> got;
  for (size_t i = 0; i < s.size();) got.push_back(next_char(s, i));
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(char_count(s), 4u);
  std::string back;
  for (char32_t c : got) append_utf8(back, c);
  EXPECT_EQ(back, s);
  // Broken input still moves forward and stays in bounds.
  std::string broken = "\xF0\x9F";
  size_t i = 0;
  EXPECT_EQ(next_char(broken, i), 0xFFFDu);
  EXPECT_EQ(i, 2u);
}

TEST(Quoted, Table) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                          // NEL: control
      {"\xC3\x85", "\"\xC3\x85\""},                         // Å as it is
      {"\xC2\xA0", R"("\u{a0}")"},                          // no-break space
      {"\xE3\x80\x80", R"("\u{3000}")"},                    // ideographic space
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},  // line, paragraph separators
      {"\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{ad}\u{200b}\u{feff}")"},  // format chars
      {"\xEE\x80\x80\xF3\xB0\x80\x80", R"("\u{e000}\u{f0000}")"},          // private use
      {"\xCD\xB8\xF4\x8F\xBF\xBF", R"("\u{378}\u{10ffff}")"},              // unassigned
      {"e\xCC\x81", R"("e\u{301}")"},                       // combining acute accent
      {"\xE2\x80\x8D", R"("\u{200d}")"},                    // ZWJ: format and extending
      {"\xEF\xBE\x9E", R"("\u{ff9e}")"},                    // halfwidth voiced mark extends
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(quoted(c.in), c.out);
  }
  // append_quoted keeps what the string already holds and writes after it.
  std::string appended = "x=";
  append_quoted(appended, "\n");
  EXPECT_EQ(appended, R"(x="\n")");
}

// Width counts code points, not bytes: two 2-byte characters fill 2 of 4 and get two spaces, and a
// 4-byte character counts as one, so width 2 adds one space.
TEST(PadRight, CountsCharactersAndNeverCuts) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("\xC3\xA9\xC3\xA9", 4), "\xC3\xA9\xC3\xA9  ");
  EXPECT_EQ(pad_right("\xF0\x9F\x98\x80", 2), "\xF0\x9F\x98\x80 ");
  EXPECT_EQ(pad_right("abcd", 4), "abcd");
  EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
  EXPECT_EQ(pad_right("", 3), "   ");
}

// 0.1 + 0.2 needs 17 significant digits, because every shorter form reads back as another double;
// both signs of NaN print alike.
TEST(FormatFloat, Table) {
  struct Case {
    double v;
    std::string_view out;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {512.0, "512"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.v), c.out);
  }
  // The extremes are written out in full, never with an exponent.
  EXPECT_EQ(format_float(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(format_float(5e-324), "0." + std::string(323, '0') + "5");
}

// The expected descriptions come from the platform's error strings for these numbers, so this test
// depends on the system's C library.
TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(32), "Broken pipe (os error 32)");
  EXPECT_EQ(os_error_text(28), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace korvel
