/*
 * Builds a synthetic DocLang document as one string from a seeded SplitMix64 stream: run writes
 * the XML header and head, then whole pages until the output reaches the target size. Each page is
 * a header block, a random run of 8 to 16 content blocks and a footer block. Every block opens
 * through open_block, which writes its four location values and advances the shared vertical
 * cursor y_, so blocks on a page move downward. All randomness comes from rng_ in call order, so
 * the same seed and density give the same bytes, and adding, removing or reordering any rng_ call
 * changes every document generated after it.
 */
#include "doc_gen.h"

#include <array>
#include <string_view>

namespace korvel::bench {

namespace {

// SplitMix64: tiny, fast, and the same sequence everywhere.
class Rng {
 public:
  // The seed is the state itself, so seed 0 is as valid as any other.
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state moves by a fixed odd step on each call; only the returned value is mixed by the
    // two xor-shift-multiply rounds, never the stored state.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for a benchmark (n is small).
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  // Inclusive at both ends and needs hi >= lo: between(8, 16) is 8 + below(9), so 8 through 16.
  uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
  // chance(30) is true when below(100) lands on 0..29.
  bool chance(uint32_t percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

// All 91 entries start with a lowercase ASCII letter, so word can capitalize any of them.
constexpr std::string_view words[] = {
    "the",        "of",          "and",        "to",          "in",          "document",   "model",
    "layout",     "page",        "table",      "figure",      "results",     "analysis",   "revenue",
    "quarter",    "growth",      "increase",   "decrease",    "method",      "approach",   "section",
    "data",       "value",       "measured",   "reported",    "according",   "average",    "annual",
    "report",     "company",     "operations", "market",      "customers",   "products",   "services",
    "significant", "performance", "financial", "statement",   "period",      "compared",   "previous",
    "year",       "including",   "related",    "between",     "within",      "during",     "total",
    "net",        "income",      "expenses",   "assets",      "liabilities", "equity",     "cash",
    "flow",       "research",    "development", "structure",  "recognition", "extraction", "conversion",
    "is",         "are",         "was",        "were",        "has",         "have",       "this",
    "that",       "which",       "with",       "for",         "on",          "by",         "as",
    "an",         "a",           "from",       "at",          "or",          "be",         "not",
    "their",      "its",         "our",        "these",       "those",       "each",       "all",
};

// A word now and then is not ASCII.
constexpr std::string_view other_words[] = {"Zürich", "naïve", "résumé", "coöperation", "€", "±", "→", "日本"};

// sentence picks one of these six and wraps two words in it.
constexpr std::array<std::string_view, 6> inline_tags = {"bold", "italic", "underline", "strikethrough",
                                                          "superscript", "subscript"};

class Generator {
 public:
  // The extra 65,536 bytes cover the overshoot: run checks the size only between pages, so the
  // last page can run past the target.
  Generator(size_t target, uint64_t seed, Density density) : target_(target), rng_(seed), density_(density) {
    out_.reserve(target + (1u << 16));
  }

  std::string run() {
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ += "<doclang xmlns=\"https://korvel.example/ns/v0\" version=\"0.7\">\n";
    out_ += "<head><default_resolution width=\"1024\" height=\"1024\"/></head>\n";
    // The size is checked before each page, so the output ends on a page boundary at or past the
    // target; a target smaller than the header gives no pages at all.
    for (uint32_t page = 1; out_.size() < target_; ++page) {
      if (page > 1) out_ += "<page_break/>\n";
      this->page(page);
    }
    out_ += "</doclang>\n";
    return std::move(out_);
  }

 private:
  void page(uint32_t number) {
    // Each page starts its cursor at 20.
    y_ = 20;
    open_block("page_header", "furniture");
    sentence(3, 7, false);
    close_block("page_header");
    const uint32_t blocks = rng_.between(8, 16);
    // Ends the page early once the cursor passes 960, even if fewer blocks than drawn were
    // written.
    for (uint32_t i = 0; i < blocks && y_ < 960; ++i) {
      // Out of 100: 12 headings, 8 tables, 6 lists, 4 pictures and 70 paragraphs.
      const uint32_t roll = rng_.below(100);
      if (roll < 12) {
        heading();
      } else if (roll < 20) {
        table();
      } else if (roll < 26) {
        list();
      } else if (roll < 30) {
        picture();
      } else {
        paragraph();
      }
    }
    open_block("page_footer", "furniture");
    out_ += "Page ";
    out_ += std::to_string(number);
    close_block("page_footer");
  }

  // "<name>" and the block's four locations on the page, top to bottom.
  void open_block(std::string_view name, std::string_view layer = {}, std::string_view attrs = {}) {
    // attrs is appended as given, so a non-empty value must begin with a space.
    out_ += '<';
    out_ += name;
    out_ += attrs;
    out_ += '>';
    if (!layer.empty()) {
      out_ += "<layer value=\"";
      out_ += layer;
      out_ += "\"/>";
    }
    const uint32_t x0 = rng_.between(40, 120);
    const uint32_t x1 = rng_.between(880, 984);
    const uint32_t h = rng_.between(12, 90);
    // Clamping keeps every coordinate within the 1024 by 1024 default resolution: with y_ = 990
    // and h = 50, y0 is 990 and y1 is 1040 cut to 1023, and the cursor moves on to 1027..1039, so
    // the next block gets y0 = 1000.
    const uint32_t y0 = y_ < 1000 ? y_ : 1000;
    const uint32_t y1 = y0 + h < 1023 ? y0 + h : 1023;
    y_ = y1 + rng_.between(4, 16);
    // Written in the order x0, y0, x1, y1.
    for (uint32_t v : {x0, y0, x1, y1}) {
      out_ += "<location value=\"";
      out_ += std::to_string(v);
      out_ += "\"/>";
    }
  }

  void close_block(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }

  void word(bool capital) {
    // Two draws in a hundred take a non-ASCII word.
    std::string_view w =
        rng_.chance(2) ? other_words[rng_.below(std::size(other_words))] : words[rng_.below(std::size(words))];
    // Only a lowercase ASCII first byte is raised, so words starting with a multibyte character
    // are left as they are.
    if (capital && w[0] >= 'a' && w[0] <= 'z') {
      out_ += static_cast<char>(w[0] - 'a' + 'A');
      out_ += w.substr(1);
    } else {
      out_ += w;
    }
  }

  // Words with the occasional number, reference and inline formatting.
  void sentence(uint32_t min_words, uint32_t max_words, bool formatting) {
    const uint32_t n = rng_.between(min_words, max_words);
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0) out_ += ' ';
      // Out of 1000 with formatting: 40 formatted pairs, 30 numbers, 6 "R&D", 4 bracketed numbers,
      // the rest words; without formatting, or too near the end, rolls below 40 become numbers
      // too, giving 70.
      const uint32_t roll = rng_.below(1000);
      // i + 2 < n makes sure both wrapped words fit in the count and at least one word follows;
      // ++i then counts the second word.
      if (formatting && roll < 40 && i + 2 < n) {
        std::string_view tag = inline_tags[rng_.below(inline_tags.size())];
        out_ += '<';
        out_ += tag;
        out_ += '>';
        word(false);
        out_ += ' ';
        word(false);
        out_ += "</";
        out_ += tag;
        out_ += '>';
        ++i;
      } else if (roll < 70) {
        out_ += std::to_string(rng_.between(1, 9999));
        if (rng_.chance(30)) out_ += "%";
      } else if (roll < 76) {
        // Ampersand and angle brackets are written as entities so the text stays well-formed XML,
        // for example "&lt;42&gt;".
        out_ += "R&amp;D";
      } else if (roll < 80) {
        out_ += "&lt;";
        out_ += std::to_string(rng_.between(1, 99));
        out_ += "&gt;";
      } else {
        word(i == 0);
      }
    }
    // Nine sentences in ten end with a period, the rest with a semicolon.
    out_ += rng_.chance(90) ? "." : ";";
  }

  void heading() {
    const uint32_t level = rng_.between(1, 3);
    open_block("heading", {}, level == 1 ? " level=\"1\"" : level == 2 ? " level=\"2\"" : " level=\"3\"");
    sentence(2, 9, false);
    close_block("heading");
  }

  void paragraph() {
    open_block("text");
    // The dense paragraph is zero to three words, one bold word, then a one- to four-word
    // sentence; whichever word comes first is capitalized.
    if (density_ == Density::Dense) {
      const uint32_t before = rng_.between(0, 3);
      for (uint32_t i = 0; i < before; ++i) {
        word(i == 0);
        out_ += ' ';
      }
      out_ += "<bold>";
      word(before == 0);
      out_ += "</bold> ";
      sentence(1, 4, false);
      close_block("text");
      return;
    }
    const uint32_t sentences = rng_.between(2, 6);
    for (uint32_t i = 0; i < sentences; ++i) {
      if (i > 0) out_ += ' ';
      sentence(8, 30, true);
    }
    close_block("text");
  }

  void list() {
    open_block("list", {}, rng_.chance(50) ? " class=\"ordered\"" : " class=\"unordered\"");
    const uint32_t items = rng_.between(2, 6);
    for (uint32_t i = 0; i < items; ++i) {
      // The empty ldiv marks where each item begins; the item's text follows it.
      out_ += "<ldiv/>";
      sentence(4, 16, true);
    }
    close_block("list");
  }

  void picture() {
    open_block("picture", {}, rng_.chance(30) ? " class=\"chart\"" : "");
    out_ += "<caption>";
    sentence(4, 12, false);
    out_ += "</caption>";
    close_block("picture");
  }

  // An OTSL table: a header row, body rows of numbers and words, some
  // merged cells, each row ended by <nl/>.
  void table() {
    open_block("table");
    if (rng_.chance(40)) {
      out_ += "<caption>";
      sentence(4, 10, false);
      out_ += "</caption>";
    }
    out_ += "\n";
    // rows counts the header row, so rows = 3 gives a header and two body rows; the header starts
    // with an empty corner cell and every row has cols cells.
    const uint32_t cols = rng_.between(3, 7);
    const uint32_t rows = rng_.between(3, 14);
    out_ += "<ecel/>";
    for (uint32_t c = 1; c < cols; ++c) {
      out_ += "<ched/>";
      word(true);
    }
    out_ += "<nl/>\n";
    for (uint32_t r = 1; r < rows; ++r) {
      out_ += "<rhed/>";
      word(true);
      if (rng_.chance(30)) {
        out_ += ' ';
        word(false);
      }
      for (uint32_t c = 1; c < cols; ++c) {
        const uint32_t roll = rng_.below(100);
        // Merged cells appear only from the second data column, so an lcel always follows a data
        // cell, not the row header; at column 1 a roll below 5 becomes an empty cell instead.
        if (roll < 5 && c > 1) {
          out_ += "<lcel/>";
        } else if (roll < 12) {
          out_ += "<ecel/>";
        } else if (roll < 75) {
          out_ += "<fcel/>";
          out_ += std::to_string(rng_.between(0, 99999));
          if (rng_.chance(40)) {
            out_ += '.';
            out_ += std::to_string(rng_.between(0, 99));
          }
        } else {
          out_ += "<fcel/>";
          word(true);
          out_ += ' ';
          word(false);
        }
      }
      out_ += "<nl/>\n";
    }
    close_block("table");
  }

  // target_ is the size threshold run checks between pages; y_ is the vertical cursor that page
  // resets and open_block advances.
  size_t target_;
  Rng rng_;
  Density density_;
  std::string out_;
  uint32_t y_ = 0;
};

}  // namespace

std::string generate_doclang(size_t target_bytes, uint64_t seed, Density density) {
  // Each call builds its own Generator, so calls share no state and their order does not matter.
  return Generator(target_bytes, seed, density).run();
}

}  // namespace korvel::bench
