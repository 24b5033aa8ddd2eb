/*
 * Tests the schema layer of validation. The `schema_lines` helper runs `validate_schema` and
 * checks what every finding must share. It then renders each finding as a "path: message" line.
 * Tests compare those lines as one string, so they check the order of findings as well as their
 * text. The cases cover golden fixture files, the root namespace and name checks, text excerpts, a
 * very deep document, and how schema findings sit before rules findings in `validate_document`.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/tree/node.h"
#include "korvel/tree/paths.h"
#include "korvel/validate/validate.h"
#include "support/parse.h"

namespace korvel {
namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// golden test rejects before comparing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "path: message" per finding; also checks what every schema finding shares
// and that its path names the element it carries.
std::string schema_lines(const Document& doc) {
  std::vector<Finding> findings;
  validate_schema(doc, findings);
  PathWriter paths(doc);
  std::string out;
  for (const Finding& f : findings) {
    EXPECT_EQ(f.rule, "xsd") << f.message;
    EXPECT_EQ(f.layer, Layer::Schema) << f.message;
    // The finding's element reference and its node id must name the same node.
    EXPECT_EQ(doc.element(f.element).id(), f.node) << f.message;
    std::string path = paths.path(doc.element(f.element));
    // Resolving the written path back to a node proves the path text itself points at the reported
    // element.
    std::optional<NodeId> named = resolve_path(doc, path);
    EXPECT_TRUE(named && *named == f.node) << path << ": " << f.message;
    out += path + ": " + std::string(f.message) + "\n";
  }
  return out;
}

// Documents that together produce every schema message, each compared whole
// with its expected findings, so the order is checked too.
class SchemaGolden : public testing::TestWithParam<const char*> {};

TEST_P(SchemaGolden, FindingsInOrder) {
  // Each parameter names a pair of fixtures: the `.dclg` input and its `.expected` output.
  std::string base = std::string(KORVEL_SOURCE_DIR) + "/src/korvel/validate/testdata/" + GetParam();
  std::string expected = read_file(base + ".expected");
  // Without this guard, a missing expected file would read as empty and wrongly match a document
  // with no findings.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(schema_lines(parse_ok(read_file(base + ".dclg"))), expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SchemaGolden,
                         testing::Values("schema_attributes", "schema_content", "schema_bodies", "schema_head",
                                         "schema_paths"));

TEST(Schema, RootChecks) {
  struct Case {
    const char* markup;
    const char* want;
  };
  // The namespace is compared exactly, so an empty value, different letter case or a leading space
  // each draw a finding. A prefixed `xmlns:d` declaration is not compared. With a wrong root name,
  // the `id` attribute on a child is never reported.
  const Case cases[] = {
      {"<doclang/>", ""},
      {"<doclang xmlns=\"https://korvel.example/ns/v0\" version=\"0.7\"><head/><text>hi</text></doclang>", ""},
      {"<doclang xmlns:d=\"urn:x\" xmlns=\"https://korvel.example/ns/v0\"/>", ""},
      {"<doclang xmlns=\"\"/>", "/doclang: root element is in namespace \"\", not https://korvel.example/ns/v0\n"},
      {"<doclang xmlns=\"HTTPS://korvel.example/ns/v0\"/>",
       "/doclang: root element is in namespace \"HTTPS://korvel.example/ns/v0\", not https://korvel.example/ns/v0\n"},
      {"<doclang xmlns=\" https://korvel.example/ns/v0\"><text id=\"1\"/></doclang>",
       "/doclang: root element is in namespace \" https://korvel.example/ns/v0\", not https://korvel.example/ns/v0\n"
       "/doclang/text[1]: <text> does not take a id attribute\n"},
      // A wrong root stops the schema layer after the namespace check.
      {"<DocLang xmlns=\"urn:x\" bad=\"1\"><text id=\"1\"/></DocLang>",
       "/DocLang: root element is in namespace \"urn:x\", not https://korvel.example/ns/v0\n"
       "/DocLang: root element is <DocLang>, not <doclang>\n"},
      {"<d:doclang xmlns:d=\"https://korvel.example/ns/v0\"><d:text/></d:doclang>",
       "/d:doclang: root element is <d:doclang>, not <doclang>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(schema_lines(parse_ok(c.markup)), c.want) << c.markup;
}

TEST(Schema, OnlyTheFirstXmlnsIsCompared) {
  Document doc = parse_ok("<doclang xmlns=\"https://korvel.example/ns/v0\"/>");
  // Index 1 places a second `xmlns` after the original one, so the original is still the one
  // compared and nothing is reported.
  ASSERT_TRUE(doc.insert_attribute(doc.root().ref(), 1, "xmlns", "urn:second").has_value());
  EXPECT_EQ(schema_lines(doc), "");
  // Index 0 makes `urn:first` the first `xmlns`, so it is now compared and rejected.
  ASSERT_TRUE(doc.insert_attribute(doc.root().ref(), 0, "xmlns", "urn:first").has_value());
  EXPECT_EQ(schema_lines(doc),
            "/doclang: root element is in namespace \"urn:first\", not https://korvel.example/ns/v0\n");
}

// The leading tab is blank and is dropped. That leaves 31 characters, with a tab at position 3.
// The excerpt keeps the first 30 of them and drops the last é, counting characters rather than
// bytes. The tab is written as `\t`.
TEST(Schema, ExcerptCountsCharactersAndIsQuoted) {
  // 31 two-byte characters, a tab inside: the excerpt keeps 30 characters.
  std::string text = "\t";
  for (int i = 0; i < 31; ++i) text += i == 3 ? "\t" : "\u00e9";
  std::string want_excerpt;
  for (int i = 0; i < 30; ++i) want_excerpt += i == 3 ? "\\t" : "\u00e9";
  EXPECT_EQ(schema_lines(parse_ok("<doclang>" + text + "</doclang>")),
            "/doclang: <doclang> does not allow text content (\"" + want_excerpt + "\")\n");
  // Text after the first non-blank run is not looked at.
  EXPECT_EQ(schema_lines(parse_ok("<doclang> a\"b <text/>more</doclang>")),
            "/doclang: <doclang> does not allow text content (\"a\\\"b\")\n");
}

// The loops nest 999,999 `<text>` elements plus the innermost one, giving 1,000,000 levels. A
// recursive walk over that depth would risk exhausting the stack.
TEST(Schema, DeepDocumentIsWalkedWithoutRecursion) {
  constexpr size_t depth = 1'000'000;
  std::string markup = "<doclang>";
  for (size_t i = 1; i < depth; ++i) markup += "<text>";
  markup += "<text id=\"deep\"/>";
  for (size_t i = 1; i < depth; ++i) markup += "</text>";
  markup += "</doclang>";
  Document doc = parse_ok(markup);

  std::vector<Finding> findings;
  validate_schema(doc, findings);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].message, "<text> does not take a id attribute");
  Element deepest = doc.element(findings[0].element);
  EXPECT_EQ(deepest.attribute("id"), std::optional<std::string_view>("deep"));
  EXPECT_EQ(findings[0].node, deepest.id());
  std::string want_path = "/doclang";
  // Each of the 1,000,000 levels adds one `/text[1]` step to the expected path.
  for (size_t i = 0; i < depth; ++i) want_path += "/text[1]";
  EXPECT_TRUE(PathWriter(doc).path(deepest) == want_path);
}

TEST(Validate, SchemaFindingsComeBeforeRulesFindings) {
  Document doc = parse_ok(
      "<doclang><list><text id=\"1\"/></list><table><text/></table>"
      "<text><xref thread_id=\"9\"/><location value=\"5\"/></text></doclang>");
  std::vector<Finding> schema;
  validate_schema(doc, schema);
  ASSERT_FALSE(schema.empty());
  std::vector<Finding> all = validate_document(doc);
  ASSERT_GE(all.size(), schema.size());
  // The first `schema.size()` findings must match `validate_schema` exactly and in order. Every
  // finding after them must belong to the Rules layer.
  for (size_t i = 0; i < all.size(); ++i) {
    if (i < schema.size()) {
      EXPECT_EQ(all[i].element, schema[i].element);
      EXPECT_EQ(all[i].message, schema[i].message);
    } else {
      EXPECT_EQ(all[i].layer, Layer::Rules) << all[i].message;
    }
  }
  // A valid document gives no findings from either layer.
  EXPECT_TRUE(validate_document(parse_ok("<doclang><head/><text>ok</text></doclang>")).empty());
}

// Content that both layers would report under <doclang> gives nothing under
// a root of another name: the whole list is the root findings.
TEST(Validate, WrongRootGetsOnlyItsRootFindings) {
  // Under `<doclang>` this body would draw an `id` finding, a content finding and a finding for
  // the prefixed element. Under a wrong root none of them appear.
  const char* body = "<list><text id=\"1\"/></list><text><location value=\"5\"/></text><x:a><text id=\"2\"/></x:a>";
  struct Case {
    std::string root;
    std::string attributes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"DocLang", "", {"/DocLang: root element is <DocLang>, not <doclang>"}},
      {"d:doclang",
       " xmlns:d=\"urn:d\" xmlns=\"urn:x\"",
       {"/d:doclang: root element is in namespace \"urn:x\", not https://korvel.example/ns/v0",
        "/d:doclang: root element is <d:doclang>, not <doclang>"}},
  };
  for (const Case& c : cases) {
    Document doc = parse_ok("<" + c.root + c.attributes + ">" + body + "</" + c.root + ">");
    std::vector<std::string> got;
    PathWriter paths(doc);
    for (const Finding& f : validate_document(doc)) {
      // Every finding must sit on the root, so no finding from the body gets through.
      EXPECT_EQ(f.node, doc.root().id()) << f.message;
      got.push_back(paths.path(doc.element(f.element)) + ": " + std::string(f.message));
    }
    EXPECT_EQ(got, c.want) << c.root;
  }
}

TEST(Validate, LayerNamesAndIndexedChildren) {
  EXPECT_EQ(layer_name(Layer::Schema), "schema");
  EXPECT_EQ(layer_name(Layer::Rules), "rules");
  // Indexes count every child node, not just elements. Here "a" is 0, `text` is 1, the comment is
  // 2, `x:b` is 3, the processing instruction is 4, the CDATA is 5 and `foo` is 6. Prefixed and
  // unknown names are still listed.
  Document doc = parse_ok("<doclang>a<text/><!--c--><x:b/><?pi?><![CDATA[d]]><foo/></doclang>");
  auto children = indexed_element_children(doc.root().children());
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].first, 1u);
  EXPECT_EQ(children[0].second.name(), "text");
  EXPECT_EQ(children[1].first, 3u);
  EXPECT_EQ(children[1].second.name(), "x:b");
  EXPECT_EQ(children[2].first, 6u);
  EXPECT_EQ(children[2].second.name(), "foo");
}

}  // namespace
}  // namespace korvel
