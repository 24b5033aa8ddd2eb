/*
 * Tests Document::parse from outside, mostly through tables. The round-trip table checks that
 * accepted markup comes back byte for byte, both from markup() and from the tree reassembled as
 * BOM, prolog, root and epilog. The error table checks exact messages. Further tests inspect the
 * tree a parse builds: raw tags, attribute normalisation, node kinds, the prolog/epilog split, how
 * child and attribute runs are packed in the storage tables, and that adopted input is pointed
 * into. decode_references, normalize_attribute_value, ParseError::message and memory_estimate are
 * also tested on their own.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "korvel/tree/internal/storage.h"
#include "korvel/tree/node.h"
#include "support/parse.h"

namespace korvel {
namespace {

using namespace std::string_view_literals;

// Reduces a parse to one string so error tables can compare with EXPECT_EQ: "parsed" on success,
// otherwise the error's message.
std::string parse_message(std::string_view text) {
  auto doc = Document::parse(text);
  return doc ? "parsed" : doc.error().message();
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void, so a failed check is reported and the node is still returned.
Node text_at(Element e, size_t i) {
  EXPECT_LT(i, e.child_count());
  Node n = e.child(i);
  EXPECT_EQ(n.type(), NodeType::Text);
  return n;
}
// A non-element child gives a falsy Element from element(), which the EXPECT_TRUE reports.
Element element_at(Element e, size_t i) {
  EXPECT_LT(i, e.child_count());
  Element c = e.child(i).element();
  EXPECT_TRUE(c);
  return c;
}

// ---- Round trips: every document that parses and has no processing
// instruction inside the root writes back byte for byte.

struct RoundTrip {
  // Used both as the instantiation's test name suffix and by PrintTo.
  const char* name;
  std::string markup;
};

// gtest calls this to print a failing parameter, so the report shows the case name instead of the
// raw markup bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class ParseRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Three checks per case: markup() returns the input, the tree reassembled piece by piece returns
// the input, and the std::string overload that takes the string over gives the same markup.
TEST_P(ParseRoundTrip, WritesTheInputBack) {
  const std::string& markup = GetParam().markup;
  auto doc = Document::parse(markup);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->markup(), markup);
  // The tree itself writes the same bytes: the document's markup is its
  // source only while nothing changed.
  std::string tree = doc->bom() ? "\xEF\xBB\xBF" : "";
  // The first BOM is only a flag, not part of prolog(), so it is added back by hand before the
  // prolog; further BOMs are in the prolog (see TwoByteOrderMarks).
  tree += doc->prolog();
  doc->root().write_markup(tree);
  tree += doc->epilog();
  EXPECT_EQ(tree, markup);
  // From a string taken over, too.
  auto adopted = Document::parse(std::string(markup));
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->markup(), markup);
}

// Includes markup that is tolerated though irregular: mismatched end tags, duplicate attributes,
// two BOMs, a '+' sign in "&#+9;", an empty prefix and bytes after an unclosed "]]". Each must
// still be written back unchanged.
const RoundTrip round_trips[] = {
    {"EmptyElement", "<a/>"},
    {"StartAndEndTag", "<a></a>"},
    {"Bom", "\xEF\xBB\xBF<a/>"},
    {"TwoBoms", "\xEF\xBB\xBF\xEF\xBB\xBF<a>x</a>"},
    {"Declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doclang>\n</doclang>\n"},
    {"DeclarationSingleQuotes", "<?xml version='1.1' standalone='no' ?><a/>"},
    {"CommentsAndPisAroundRoot", "<!-- c --><?pi x?>\n<a/>\n<!-- after --><?pi   y ?>\n\n"},
    {"CommentsInsideRoot", "<a><!----><!-- x - y --></a>"},
    {"Cdata", "<a><![CDATA[ <x> & ]] ]]></a>"},
    {"EmptyCdata", "<a><![CDATA[]]></a>"},
    {"SplitCdata", "<a><![CDATA[x]]]]><![CDATA[>y]]></a>"},
    {"References", "<a x='&lt;&#65;&#x42;&quot;'>&amp;&lt;&gt;&#65;&#x42;&quot;&apos;&#+9;</a>"},
    {"SingleQuotes", "<a b='single' c=\"dbl\" d='it\"s' e=\"it's\"/>"},
    {"WhiteSpaceInTags", "<a\n  b = '1'\t>x</a\n >"},
    {"WhiteSpaceInEmptyTag", "<a  b='1'  />"},
    {"AttributeWithLineEnds", "<a b='x\ty\r\nz'/>"},
    {"MismatchedEndTag", "<a><b></c></a>"},
    {"MismatchedRootEndTag", "<a>x</b>"},
    {"EscapedCdataEndInText", "<a>x]]&gt;y ]] > </a>"},
    {"LineEnds", "<a>\r\n x\r\n</a>\r\n"},
    {"NonAscii", "<\xC3\xA4 b='\xC3\xB6'>\xC3\xBC\xF0\x9F\x98\x80</\xC3\xA4>"},
    {"Prefixed", "<d:doclang xmlns:d='u'><d:text>x</d:text></d:doclang>"},
    {"EmptyPrefix", "<:a><:b/></:a>"},
    {"DuplicateAttributes", "<a x='1' x='2'/>"},
    {"MixedContent", "<doclang><text>A <bold>b</bold> c<!--n--> d</text><page_break/></doclang>"},
    {"EpilogSpacesOnly", "<a/>   \n\t"},
};

// The name generator gives each instance its case name, e.g.
// Table/ParseRoundTrip.WritesTheInputBack/Bom; gtest only accepts letters, digits and underscores
// here, which every name in the table keeps to.
INSTANTIATE_TEST_SUITE_P(Table, ParseRoundTrip, ::testing::ValuesIn(round_trips),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Errors, with their exact messages.

struct ErrorCase {
  const char* name;
  std::string markup;
  // The whole text parse_message must return, including the kind's prefix.
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, Message) { EXPECT_EQ(parse_message(GetParam().markup), GetParam().message); }

// Positions in well-formedness messages are 1-based line:column, while UTF-8 errors give a 0-based
// byte offset that counts the BOM: in InvalidUtf8AfterBom the BOM (3 bytes) plus "<a>" (3) puts
// the bad byte at 6. Whitespace, a BOM or a comment alone all count as no root. A DOCTYPE is
// refused before anything after it, unless the DOCTYPE itself is malformed. The Nul cases use the
// length constructor because a literal converted through const char* would stop at the NUL.
const ErrorCase error_cases[] = {
    {"Empty", "", "no root element"},
    {"WhiteSpaceOnly", " \n\t ", "no root element"},
    {"BomOnly", "\xEF\xBB\xBF", "no root element"},
    {"CommentOnly", "<?xml version='1.0'?><!-- c -->", "no root element"},
    {"NeverClosed", "<a>", "not well-formed XML: <a> is never closed"},
    {"InnermostNeverClosed", "<a><b x='1'>text", "not well-formed XML: <b> is never closed"},
    {"EndTagClosesInner", "<a><b></a>", "not well-formed XML: <a> is never closed"},
    {"PrefixedNeverClosed", "<p:a>", "not well-formed XML: <p:a> is never closed"},
    {"StartTagCutShort", "<a x='1'", "not well-formed XML: <a> is never closed"},
    {"Doctype", "<!DOCTYPE a><a/>", "document type declarations are not allowed"},
    {"DoctypeWithSubset", "<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>", "document type declarations are not allowed"},
    {"DoctypeAfterComment", "<!-- c --><!DOCTYPE a SYSTEM 'a.dtd'><a/>",
     "document type declarations are not allowed"},
    {"BadDoctypeIsNotWellFormed", "<!DOCTYPE><a/>",
     "not well-formed XML: invalid DTD at 1:1 cause expected space not '>' at 1:10"},
    {"AmpersandWithoutSemicolon", "<a>a & b</a>", "undeclared entity & b;"},
    {"AmpersandAtEnd", "<a>x&</a>", "undeclared entity &;"},
    {"EmptyEntityName", "<a>&;</a>", "undeclared entity &;"},
    {"UnknownEntity", "<a>&nbsp;</a>", "undeclared entity &nbsp;"},
    {"UnknownEntityInAttribute", "<a b='&foo;'/>", "undeclared entity &foo;"},
    {"EntityCaseMatters", "<a>&AMP;</a>", "undeclared entity &AMP;"},
    {"CharRefZero", "<a>&#0;</a>", "character reference &#0; is not an XML character"},
    {"CharRefLoneX", "<a>&#x;</a>", "character reference &#x; is not an XML character"},
    {"CharRefUpperX", "<a>&#X41;</a>", "character reference &#X41; is not an XML character"},
    {"CharRefEmpty", "<a>&#;</a>", "character reference &#; is not an XML character"},
    {"CharRefSignAlone", "<a>&#+;</a>", "character reference &#+; is not an XML character"},
    {"CharRefXSignAlone", "<a>&#x+;</a>", "character reference &#x+; is not an XML character"},
    {"CharRefMinus", "<a>&#-1;</a>", "character reference &#-1; is not an XML character"},
    {"CharRefTwoSigns", "<a>&#++1;</a>", "character reference &#++1; is not an XML character"},
    {"CharRefHexInDecimal", "<a>&#1a;</a>", "character reference &#1a; is not an XML character"},
    {"CharRefSurrogate", "<a>&#xD800;</a>", "character reference &#xD800; is not an XML character"},
    {"CharRefFFFE", "<a>&#xFFFE;</a>", "character reference &#xFFFE; is not an XML character"},
    {"CharRefAboveUnicode", "<a>&#x110000;</a>", "character reference &#x110000; is not an XML character"},
    {"CharRefAbove32Bits", "<a>&#4294967296;</a>", "character reference &#4294967296; is not an XML character"},
    {"CharRefControl", "<a b='&#1;'/>", "character reference &#1; is not an XML character"},
    {"SecondRoot", "<a/><b/>", "not well-formed XML: unknown token at 1:5"},
    {"TextBeforeRoot", "text<a/>", "not well-formed XML: unknown token at 1:1"},
    {"XmlTargetInsideRoot", "<a><?xml>x?></a>", "not well-formed XML: unknown token at 1:4"},
    {"LessThanInAttribute", "<a b='<'/>", "not well-formed XML: invalid attribute at 1:3 cause expected ''' not '<' at 1:7"},
    {"CdataEndInText", "<a>]]></a>",
     "not well-formed XML: invalid character data at 1:4 cause ']]>' is not allowed inside a character data"},
    {"Nul", std::string("<a>x\0y</a>", 10),
     "not well-formed XML: invalid character data at 1:4 cause a non-XML character '\\0' found at 1:5"},
    {"NulInName", std::string("<a\0b/>", 6),
     std::string("not well-formed XML: invalid attribute at 1:3 cause expected space not '") + '\0' + "' at 1:3"},
    {"InvalidUtf8", "<a>\xC3</a>", "not well-formed XML: invalid UTF-8 at byte 3"},
    {"InvalidUtf8AfterBom", "\xEF\xBB\xBF<a>\xFF</a>", "not well-formed XML: invalid UTF-8 at byte 6"},
    {"Utf8Surrogate", "<a>\xED\xA0\x80</a>", "not well-formed XML: invalid UTF-8 at byte 3"},
    {"Utf8Overlong", "<a>\xC0\xAF</a>", "not well-formed XML: invalid UTF-8 at byte 3"},
    {"Utf8TruncatedAtEnd", "<a/>\xE2\x82", "not well-formed XML: invalid UTF-8 at byte 4"},
    {"FirstErrorWins", "<a>&bad;<", "undeclared entity &bad;"},
};

// In EndTagClosesInner, </a> closes <b> despite the name, which leaves <a> open; FirstErrorWins
// shows the entity error is reported although the markup also ends inside an open tag.
INSTANTIATE_TEST_SUITE_P(Table, ParseErrors, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The tree a parse builds.

TEST(Parse, PrologRootEpilogAndBom) {
  // The prolog runs from after the BOM up to the root's start tag, and the epilog from just after
  // the root's end tag to the end. raw_end is kept because "</a >" is not the canonical "</a>".
  Document doc = parse_ok("\xEF\xBB\xBF<?xml version='1.0'?>\n<!--c--><a x='1'>t</a >\n<!--e-->");
  EXPECT_TRUE(doc.bom());
  EXPECT_EQ(doc.prolog(), "<?xml version='1.0'?>\n<!--c-->");
  EXPECT_EQ(doc.epilog(), "\n<!--e-->");
  EXPECT_EQ(doc.root().name(), "a");
  EXPECT_EQ(doc.root().raw_start(), "<a x='1'>"sv);
  EXPECT_EQ(doc.root().raw_end(), "</a >"sv);
  ASSERT_EQ(doc.root().child_count(), 1u);
  EXPECT_EQ(text_at(doc.root(), 0).text(), "t");
  EXPECT_EQ(text_at(doc.root(), 0).raw(), "t"sv);
}

TEST(Parse, TwoByteOrderMarks) {
  // Only the first BOM sets bom(); the second stays in the prolog as ordinary bytes.
  Document doc = parse_ok("\xEF\xBB\xBF\xEF\xBB\xBF<a/>");
  EXPECT_TRUE(doc.bom());
  EXPECT_EQ(doc.prolog(), "\xEF\xBB\xBF");
  EXPECT_FALSE(parse_ok("<a/>").bom());
}

TEST(Parse, CanonicalEndTagLeavesRawEndAbsent) {
  // raw_end is absent exactly when the end tag reads "</name>" for the element's own full name,
  // prefixed ones included; extra white space or another name keeps it.
  Document doc = parse_ok("<a><b></b><c></c ><d></e><p:f></p:f></a>");
  EXPECT_FALSE(doc.root().raw_end().has_value());
  EXPECT_FALSE(element_at(doc.root(), 0).raw_end().has_value());
  EXPECT_EQ(element_at(doc.root(), 1).raw_end(), "</c >"sv);
  EXPECT_EQ(element_at(doc.root(), 2).raw_end(), "</e>"sv);
  EXPECT_FALSE(element_at(doc.root(), 3).raw_end().has_value());
  EXPECT_EQ(element_at(doc.root(), 3).name(), "p:f");
}

TEST(Parse, EmptyElementTag) {
  // raw_start spans the whole empty-element tag including its white space and "/>"; such an
  // element has no end tag and no children.
  Document doc = parse_ok("<a><b  x='1' /></a>");
  const Element b = element_at(doc.root(), 0);
  EXPECT_EQ(b.raw_start(), "<b  x='1' />"sv);
  EXPECT_TRUE(b.is_empty_element_tag());
  EXPECT_FALSE(doc.root().is_empty_element_tag());
  EXPECT_FALSE(b.raw_end().has_value());
  EXPECT_TRUE(b.children().empty());
  ASSERT_EQ(b.attributes().size(), 1u);
  EXPECT_EQ(b.attributes()[0].name, "x");
  EXPECT_EQ(b.attributes()[0].value, "1");
}

TEST(Parse, AttributesNormalisedThenDecoded) {
  // Each tab, LF and CR becomes one space before references are decoded, so "\r\n" yields two
  // spaces ("1  2"). &#10; and &#9; are decoded afterwards and survive as a real newline and tab.
  // Both duplicate x attributes are kept, in source order, giving 9 entries.
  Document doc = parse_ok("<a t='x\ty' n='1\n2' c='1\r\n2' r='a&#10;b&#9;c' m='&lt;\t&amp;' p:q='v' x='1' x='2' e=''/>");
  const auto attrs = doc.root().attributes();
  ASSERT_EQ(attrs.size(), 9u);
  EXPECT_EQ(attrs[0].value, "x y");
  EXPECT_EQ(attrs[1].value, "1 2");
  EXPECT_EQ(attrs[2].value, "1  2");
  EXPECT_EQ(attrs[3].value, "a\nb\tc");
  EXPECT_EQ(attrs[4].value, "< &");
  EXPECT_EQ(attrs[5].name, "p:q");
  EXPECT_EQ(attrs[6].name, "x");
  EXPECT_EQ(attrs[6].value, "1");
  EXPECT_EQ(attrs[7].name, "x");
  EXPECT_EQ(attrs[7].value, "2");
  EXPECT_EQ(attrs[8].value, "");
}

TEST(Parse, TextKeepsRawAndLineEnds) {
  // text() decodes references but leaves "\r\n" as it is; raw() keeps the references verbatim.
  // &#x1F600; is encoded as four UTF-8 bytes.
  Document doc = parse_ok("<a>1 &lt; 2\r\n&#x1F600;</a>");
  ASSERT_EQ(doc.root().child_count(), 1u);
  EXPECT_EQ(text_at(doc.root(), 0).text(), "1 < 2\r\n\xF0\x9F\x98\x80");
  EXPECT_EQ(text_at(doc.root(), 0).raw(), "1 &lt; 2\r\n&#x1F600;"sv);
}

TEST(Parse, EveryNodeKind) {
  // For a processing instruction, text() is the target and content() what follows after the
  // separating white space, so "<?p  q r?>" gives "q r". Both "<?s?>" and "<?u ?>" have no content
  // at all rather than an empty one. For CDATA and comments, text() is what lies between the
  // delimiters.
  Document doc = parse_ok("<a>t<b/><![CDATA[c]]><!--m--><?p  q r?><?s?><?u ?></a>");
  const Children ch = doc.root().children();
  ASSERT_EQ(ch.size(), 7u);
  const NodeType types[] = {NodeType::Text, NodeType::Element, NodeType::CData, NodeType::Comment,
                            NodeType::ProcessingInstruction, NodeType::ProcessingInstruction,
                            NodeType::ProcessingInstruction};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(ch[i].type(), types[i]) << i;
  EXPECT_EQ(ch[0].text(), "t");
  EXPECT_EQ(ch[0].raw(), "t"sv);
  EXPECT_EQ(ch[1].element().name(), "b");
  EXPECT_EQ(ch[2].text(), "c");
  EXPECT_EQ(ch[3].text(), "m");
  EXPECT_EQ(ch[4].text(), "p");
  EXPECT_EQ(ch[4].content(), "q r"sv);
  EXPECT_EQ(ch[5].text(), "s");
  EXPECT_FALSE(ch[5].content().has_value());
  EXPECT_FALSE(ch[6].content().has_value());
  // Only text runs have a verbatim source, and only elements an element.
  EXPECT_FALSE(ch[2].raw().has_value());
  EXPECT_FALSE(ch[0].element());
  for (Node n : ch) EXPECT_EQ(n.parent(), doc.root());
}

TEST(Parse, NothingOutsideTheRootBecomesANode) {
  // Comments and processing instructions outside the root only appear in the prolog and epilog
  // strings; the white space around <x/> inside the root does become text nodes.
  Document doc = parse_ok("<!--a--><?b?>\n<r> <x/> </r>\n<!--c--><?d?>");
  ASSERT_EQ(doc.root().child_count(), 3u);  // white space, x, white space
  EXPECT_EQ(doc.prolog(), "<!--a--><?b?>\n");
  EXPECT_EQ(doc.epilog(), "\n<!--c--><?d?>");
}

// Every element's children are one run of the children table and its
// attributes one run of the attribute table, in document order, with no
// room between them.
TEST(Parse, ChildRunsAndAttributeRunsArePacked) {
  // c's attributes are followed directly by those of its child d, so attribute runs follow
  // start-tag order. c's child run ends right where the root's run begins, so an inner element's
  // run comes before the run of an element that closes later.
  Document doc = parse_ok("<a><b/>x<c x='1' y='2' z='3'><d q='1'/></c><!--d--><e/></a>");
  EXPECT_EQ(doc.root().child_count(), 5u);
  const Element c = element_at(doc.root(), 2);
  const Element d = element_at(c, 0);
  EXPECT_EQ(c.attributes().size(), 3u);
  EXPECT_EQ(c.attributes().data() + 3, d.attributes().data());
  const Children root_run = doc.root().children();
  EXPECT_EQ(c.children().refs().data() + 1, root_run.refs().data());
}

TEST(Parse, AdoptedInputIsNotCopied) {
  // The text is long enough that the string's bytes live on the heap, so the move hands that
  // buffer over instead of copying inline bytes. Offsets: the name follows '<' at 1; "<doclang
  // version='" is 18 bytes, so the value starts at 18; after "0.7'>" the text starts at 23.
  std::string markup = "<doclang version='0.7'>some text long enough for the heap</doclang>";
  const char* bytes = markup.data();
  auto doc = Document::parse(std::move(markup));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().name().data(), bytes + 1);
  EXPECT_EQ(doc->root().attributes()[0].value.data(), bytes + 18);
  EXPECT_EQ(text_at(doc->root(), 0).text().data(), bytes + 23);
  EXPECT_EQ(text_at(doc->root(), 0).raw()->data(), bytes + 23);
}

TEST(Parse, AdoptedInputWithBom) {
  // With adopted input the BOM is left out of the prolog and out of raw_start too.
  std::string markup = "\xEF\xBB\xBF<doclang version='0.7'>some text long enough for the heap</doclang>";
  auto doc = Document::parse(std::move(markup));
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->bom());
  EXPECT_EQ(doc->prolog(), "");
  EXPECT_EQ(doc->root().raw_start(), "<doclang version='0.7'>"sv);
}

TEST(Parse, DoctypeIsRefusedWhateverFollows) {
  // The document type declaration is refused before the rest is looked at.
  EXPECT_EQ(parse_message("<!DOCTYPE a>&"), "document type declarations are not allowed");
}

TEST(Parse, ErrorKinds) {
  // Every input here fails, so calling error() is always valid.
  auto kind = [](std::string_view text) { return Document::parse(text).error().kind; };
  EXPECT_EQ(kind("<a>"), ParseError::Kind::NotWellFormed);
  EXPECT_EQ(kind("<!DOCTYPE a><a/>"), ParseError::Kind::DoctypeNotAllowed);
  EXPECT_EQ(kind("<a>&x;</a>"), ParseError::Kind::UndeclaredEntity);
  EXPECT_EQ(kind("<a>&#0;</a>"), ParseError::Kind::BadCharRef);
  EXPECT_EQ(kind(""), ParseError::Kind::NoRoot);
  // The payload is the text between '&' and ';', or up to the end of the text run when no ';'
  // follows; for a character reference it starts after '#'; for NotWellFormed it is the detail
  // text.
  auto payload = [](std::string_view text) { return Document::parse(text).error().payload; };
  EXPECT_EQ(payload("<a>&x;</a>"), "x");
  EXPECT_EQ(payload("<a>&#X41;</a>"), "X41");
  EXPECT_EQ(payload("<a>&#x;</a>"), "x");
  EXPECT_EQ(payload("<a>& b</a>"), " b");
  EXPECT_EQ(payload("<a>"), "<a> is never closed");
}

TEST(Parse, UnclosedNamesWhatTheMarkupLeavesOpen) {
  // "local depth", " misnamed" when an end tag of another name closed it.
  auto unclosed = [](std::string_view text) {
    // Returns "local depth", with " misnamed" when the end tag that closed the element had another
    // name. The local name drops the prefix, so "<p:a>" gives "a". Depth 0 means nothing was left
    // open.
    auto doc = Document::parse(text);
    EXPECT_FALSE(doc) << text;
    if (doc) return std::string("parsed");
    const ParseError::Unclosed& u = doc.error().unclosed;
    if (u.depth == 0) return std::string("none");
    return u.local + " " + std::to_string(u.depth) + (u.end_tag_misnamed ? " misnamed" : "");
  };
  struct Case {
    std::string_view markup;
    std::string_view expected;
  };
  // "<a><b></c>" reports b, the element the misnamed </c> closed, not a, which stays open. Once
  // one end tag is misnamed, later ones change nothing. "<a>\xFF</a>" reports none, and so does
  // "<a>&nbsp;</a>", whose tags all close. After a reference or DOCTYPE error the tags are still
  // tracked to the end, so "<a>&nbsp;<b>" reports b at depth 2.
  const Case cases[] = {
      {"<a><b x='1'>text", "b 2"},
      {"<p:a>", "a 1"},
      {"<a><b></c>", "b 2 misnamed"},
      // The first misnamed end tag decides, wherever the parse stops.
      {"<a><b></c><d></e>", "b 2 misnamed"},
      {"<a></b><c>", "a 1 misnamed"},
      // Prefixes are not compared.
      {"<a><x:b></y:b>&bad;", "a 1"},
      {"<a/><b/>", "none"},
      {"<a>&nbsp;</a>", "none"},
      {"", "none"},
      {"<a>\xFF</a>", "none"},
      // A document type or a reference ends the tree, and the markup is
      // read on to its end.
      {"<a>&nbsp;<b>", "b 2"},
      {"<a x='&#0;'><b></x>", "b 2 misnamed"},
      {"<!DOCTYPE a><a><b>", "b 2"},
      {"<a>&#0;</a><b>", "none"},
  };
  // The markup is streamed on failure so the failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(unclosed(c.markup), c.expected) << c.markup;
}

// ---- decode_references and normalize_attribute_value on their own.

TEST(DecodeReferences, WithoutAmpersandSaysSoAndAppendsNothing) {
  // The result holds false and appends nothing when the input has no '&'; otherwise it holds true
  // and the decoded text is appended to out, not written over it, giving "kepta&b".
  std::string out = "kept";
  auto decoded = decode_references("plain text without references", out);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(*decoded);
  EXPECT_EQ(out, "kept");
  auto with = decode_references("a&amp;b", out);
  ASSERT_TRUE(with.has_value());
  EXPECT_TRUE(*with);
  EXPECT_EQ(out, "kepta&b");
}

TEST(DecodeReferences, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Leading zeros and a '+' sign are accepted, and hex digits may be upper or lower case after a
  // lowercase 'x'. The rows around 0xD7FF, 0xE000, 0xFFFD and 0x10FFFF check the edges of the
  // ranges that are allowed.
  const Case cases[] = {
      {"", ""},
      {"&quot;&apos;&amp;&lt;&gt;", "\"'&<>"},
      {"a&amp;b&amp;c", "a&b&c"},
      {"&#9;&#10;&#13;&#32;", "\t\n\r "},
      {"&#x9;&#xa;&#xA;&#x20;", "\t\n\n "},
      {"&#+65;&#x+41;", "AA"},
      {"&#0065;&#x0041;", "AA"},
      {"&#xD7FF;", "\xED\x9F\xBF"},
      {"&#xE000;", "\xEE\x80\x80"},
      {"&#xFFFD;", "\xEF\xBF\xBD"},
      {"&#x10000;", "\xF0\x90\x80\x80"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"x;&amp;;", "x;&;"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto decoded = decode_references(c.in, out);
    ASSERT_TRUE(decoded.has_value()) << c.in << ": " << decoded.error().message();
    // When nothing was decoded, out stays empty, so the input itself is what must equal the
    // expected text (only the "" row).
    EXPECT_EQ(*decoded ? out : std::string(c.in), c.out) << c.in;
  }
}

TEST(DecodeReferences, Failures) {
  struct Case {
    const char* in;
    ParseError::Kind kind;
    const char* payload;
  };
  using K = ParseError::Kind;
  // The first reference that fails decides ("&amp;&x;" gives x). Without a ';' the payload runs to
  // the end ("&amp" gives amp). A value of 4294967295, one of 36 bits or one of 23 decimal digits
  // is rejected as BadCharRef rather than wrapping.
  const Case cases[] = {
      {"&", K::UndeclaredEntity, ""},
      {"a & b", K::UndeclaredEntity, " b"},
      {"&amp", K::UndeclaredEntity, "amp"},
      {"&;", K::UndeclaredEntity, ""},
      {"&amp;&x;", K::UndeclaredEntity, "x"},
      {"&#;", K::BadCharRef, ""},
      {"&#x;", K::BadCharRef, "x"},
      {"&#X20;", K::BadCharRef, "X20"},
      {"&#+;", K::BadCharRef, "+"},
      {"&#x+;", K::BadCharRef, "x+"},
      {"&#-;", K::BadCharRef, "-"},
      {"&#x-1;", K::BadCharRef, "x-1"},
      {"&# 1;", K::BadCharRef, " 1"},
      {"&#0;", K::BadCharRef, "0"},
      {"&#8;", K::BadCharRef, "8"},
      {"&#xDFFF;", K::BadCharRef, "xDFFF"},
      {"&#xFFFF;", K::BadCharRef, "xFFFF"},
      {"&#4294967295;", K::BadCharRef, "4294967295"},
      {"&#xFFFFFFFFF;", K::BadCharRef, "xFFFFFFFFF"},
      {"&#99999999999999999999999;", K::BadCharRef, "99999999999999999999999"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto decoded = decode_references(c.in, out);
    ASSERT_FALSE(decoded.has_value()) << c.in;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.in;
    EXPECT_EQ(decoded.error().payload, c.payload) << c.in;
  }
}

TEST(NormalizeAttributeValue, ReplacesEachTabAndLineEndByOneSpace) {
  // Each of tab, LF and CR becomes exactly one space, so "\r\n" gives two; runs of spaces are not
  // collapsed; non-ASCII UTF-8 bytes pass through unchanged.
  EXPECT_EQ(normalize_attribute_value("a\tb\nc\rd\r\ne  f"), "a b c d  e  f");
  EXPECT_EQ(normalize_attribute_value(""), "");
  EXPECT_EQ(normalize_attribute_value("\xC2\x85\xE2\x80\xA8"), "\xC2\x85\xE2\x80\xA8");
}

TEST(ParseError, Messages) {
  using K = ParseError::Kind;
  // message() puts the payload into a fixed text per kind: inside "&…;" for UndeclaredEntity and
  // after "&#" for BadCharRef; DoctypeNotAllowed and NoRoot ignore it.
  EXPECT_EQ((ParseError{K::NotWellFormed, "x"}).message(), "not well-formed XML: x");
  EXPECT_EQ((ParseError{K::DoctypeNotAllowed, ""}).message(), "document type declarations are not allowed");
  EXPECT_EQ((ParseError{K::UndeclaredEntity, "e"}).message(), "undeclared entity &e;");
  EXPECT_EQ((ParseError{K::BadCharRef, "x0"}).message(), "character reference &#x0; is not an XML character");
  EXPECT_EQ((ParseError{K::NoRoot, ""}).message(), "no root element");
}

// ---- Taking over checked text, and the memory a parse may need.

TEST(Parse, CheckedTextParsesAlike) {
  const std::string markup = "\xEF\xBB\xBF<a x='&lt;'>t\xC3\xA9<b/></a>\n";
  // With the utf8_checked tag the result must match the ordinary parse: same markup, BOM detection
  // and reference decoding, and failures still report their message.
  auto checked = Document::parse(std::string(markup), utf8_checked);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->markup(), markup);
  EXPECT_TRUE(checked->bom());
  EXPECT_EQ(checked->root().attribute("x"), "<");
  auto failed = Document::parse(std::string("<a>"), utf8_checked);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "not well-formed XML: <a> is never closed");
}

// The estimate covers the markup and every table a parse of it fills,
// also for the shapes that cost the most per byte.
TEST(Parse, MemoryEstimateCoversWhatAParseUses) {
  // The shapes that cost most per byte: many empty elements, many attributes on one tag, mixed
  // text, elements and references, plus one long text run.
  std::string empties, attributes, mixed;
  for (int i = 0; i < 1000; ++i) empties += "<a/>";
  for (int i = 0; i < 1000; ++i) attributes += " a=''";
  for (int i = 0; i < 1000; ++i) mixed += "x<b>&amp;</b>";
  const std::string cases[] = {"<r/>", "<r>" + empties + "</r>", "<r" + attributes + "/>", "<r>" + mixed + "</r>",
                               "<r>" + std::string(10000, 'x') + "</r>"};
  for (const std::string& markup : cases) {
    SCOPED_TRACE(markup.substr(0, 20));
    const uint64_t estimate = Document::memory_estimate(markup);
    Document doc = parse_ok(markup);
    const internal::DocumentStorage& s = internal::storage_of(doc);
    // Counts the entries of each table by element size, not reserved capacity, plus the markup
    // bytes; the estimate must lie between this and four times it.
    const uint64_t used = markup.size() + s.slots.size() * sizeof(internal::Slot) +
                          s.element_checkpoints.size() * sizeof(uint32_t) + s.children.size() * sizeof(NodeRef) +
                          s.attributes.size() * sizeof(Attribute);
    EXPECT_GE(estimate, used);
    EXPECT_LE(estimate, 4 * used);
  }
  // Empty input costs nothing; '<' and '=' each raise the estimate above plain text of the same
  // length.
  EXPECT_EQ(Document::memory_estimate(""), 0u);
  EXPECT_GT(Document::memory_estimate("<<<<"), Document::memory_estimate("xxxx"));
  EXPECT_GT(Document::memory_estimate("===="), Document::memory_estimate("xxxx"));
}

}  // namespace
}  // namespace korvel
