/*
 * Drives summarize_markup end to end on small inline documents. It covers the default and explicit
 * version, exact namespace matching, bytewise ordering of name counts, which elements count as
 * located, page counting, error messages, and a very deep nesting. The local summarize helper
 * records a failure as a test error and returns an empty summary, so a test keeps going instead of
 * crashing.
 */
#include "korvel/views/summary.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

DocumentSummary summarize(std::string_view markup) {
  auto s = summarize_markup(std::string(markup));
  EXPECT_TRUE(s.has_value()) << markup;
  return s ? *s : DocumentSummary{};
}

TEST(Summary, BareRoot) {
  DocumentSummary s = summarize("<doclang/>");
  EXPECT_EQ(s.version, "0.7");
  EXPECT_EQ(s.pages, 1u);
  // Even a bare root counts itself and makes one page.
  EXPECT_EQ(s.element_counts, (decltype(s.element_counts){{"doclang", 1}}));
  EXPECT_EQ(s.located, 0u);
  EXPECT_FALSE(s.namespace_declared);
}

TEST(Summary, VersionAndNamespace) {
  struct Case {
    const char* markup;
    const char* version;
    bool declared;
  };
  // With duplicate attributes the first one decides: version gives "9.9", and xmlns="x" hides the
  // matching value after it. A prefixed xmlns:d declaration is not the default namespace.
  const Case cases[] = {
      {R"(<doclang version="" xmlns="https://korvel.example/ns/v0"/>)", "", true},
      {R"(<doclang version="9.9" version="1"/>)", "9.9", false},
      {R"(<doclang xmlns="https://korvel.example/ns/v0/"/>)", "0.7", false},
      {R"(<doclang xmlns="HTTPS://korvel.example/ns/v0"/>)", "0.7", false},
      {R"(<doclang xmlns=" https://korvel.example/ns/v0"/>)", "0.7", false},
      {R"(<doclang xmlns="x" xmlns="https://korvel.example/ns/v0"/>)", "0.7", false},
      {R"(<doclang xmlns:d="https://korvel.example/ns/v0"/>)", "0.7", false},
  };
  for (const Case& c : cases) {
    DocumentSummary s = summarize(c.markup);
    EXPECT_EQ(s.version, c.version) << c.markup;
    EXPECT_EQ(s.namespace_declared, c.declared) << c.markup;
  }
}

TEST(Summary, CountsEveryNameBytewise) {
  DocumentSummary s = summarize("<doclang><x:note/><foo/><Note/><list/><list/></doclang>");
  std::vector<std::pair<std::string, uint64_t>> counts(s.element_counts.begin(), s.element_counts.end());
  // Bytewise order puts the uppercase "Note" before lowercase names, and "x:note" after "list"
  // because 'x' sorts late.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, uint64_t>>{
                        {"Note", 1}, {"doclang", 1}, {"foo", 1}, {"list", 2}, {"x:note", 1}}));
}

TEST(Summary, LocatedCountsContentElementsWithAFullBox) {
  // The box has four location values and three has only three, the difference that the second text
  // turns on.
  const std::string box = R"(<location value="1"/><location value="2"/><location value="3"/><location value="4"/>)";
  const std::string three = R"(<location value="1"/><location value="2"/><location value="3"/>)";
  DocumentSummary s = summarize("<doclang>" + box + "<text>" + box + "a</text><text>" + three +
                                "b</text><picture><caption>" + box + "</caption></picture><src>" + box +
                                "</src><checkbox>" + box + "</checkbox><x:text>" + box + "</x:text></doclang>");
  // The first text and the caption; not the root, src, checkbox, a
  // prefixed name, nor a text with three values.
  EXPECT_EQ(s.located, 2u);
}

TEST(Summary, PagesFollowPageBreaks) {
  EXPECT_EQ(summarize("<doclang><text>a</text><page_break/><text>b</text></doclang>").pages, 2u);
  // A trailing page_break still opens a second page, even with nothing after it.
  EXPECT_EQ(summarize("<doclang><text>a</text><page_break/></doclang>").pages, 2u);
}

TEST(Summary, Failures) {
  struct Case {
    const char* markup;
    const char* message;
  };
  // The first two fail the doclang check; the empty input and the unclosed root fail in the
  // parser, and their messages come through unchanged.
  const Case cases[] = {
      {"<x:doclang/>", "root element is <x:doclang>, not <doclang>"},
      {"<html/>", "root element is <html>, not <doclang>"},
      {"", "no root element"},
      {"<doclang>", "not well-formed XML: <doclang> is never closed"},
  };
  for (const Case& c : cases) {
    auto s = summarize_markup(c.markup);
    ASSERT_FALSE(s.has_value()) << c.markup;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(Summary, DeepDocument) {
  // A million nested groups checks that the summary of a very deep tree completes and counts every
  // level.
  constexpr int depth = 1'000'000;
  std::string markup = "<doclang>";
  for (int i = 0; i < depth; ++i) markup += "<group>";
  for (int i = 0; i < depth; ++i) markup += "</group>";
  markup += "</doclang>";
  DocumentSummary s = summarize(markup);
  EXPECT_EQ(s.element_counts["group"], static_cast<uint64_t>(depth));
}

}  // namespace
}  // namespace korvel
