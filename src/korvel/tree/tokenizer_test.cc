/*
 * Tests the XML tokenizer by calling next() until it returns false and comparing what it produced
 * with expected text. dump() turns each token into one line showing its kind, name, value and byte
 * offset, and checks that each token's span matches the source at its offset. Once the input ends
 * or an error occurs, no further token comes. A parameterized table pins the error messages, which
 * give row:column positions. Other tests cover the byte order mark, XML declarations versus
 * processing instructions, and the ampersand and line-break flags set while values are read.
 */
#include "korvel/tree/internal/tokenizer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace korvel::xml {
namespace {

// Adds the colon only when there is a prefix, so prefix "p" with local "d" gives "p:d" and an
// empty prefix gives just the local name.
std::string qname(const Token& t) {
  return t.prefix.empty() ? std::string(t.local) : std::string(t.prefix) + ":" + std::string(t.local);
}

// One line per token; an error ends the list with "error: TEXT".
std::string dump(std::string_view source) {
  // next() returns false both at the end of input and on an error; failed() tells the two apart
  // after the loop.
  Tokenizer tokenizer(source);
  Token t;
  std::string out;
  while (tokenizer.next(t)) {
    std::string line;
    switch (t.kind) {
      case TokenKind::Declaration:
        // For a declaration, local holds the version and value the encoding when present, so the
        // first test prints "decl 1.0 UTF-8"; standalone is not printed.
        line = "decl " + std::string(t.local) + (t.has_value ? " " + std::string(t.value) : "");
        break;
      case TokenKind::ProcessingInstruction:
        // Brackets make whitespace in the value visible: space after the target is dropped but
        // trailing space is kept, so "<?c\tx y ?>" prints "[x y ]".
        line = "pi " + std::string(t.local) + (t.has_value ? " [" + std::string(t.value) + "]" : "");
        break;
      case TokenKind::Comment:
        line = "comment [" + std::string(t.value) + "]";
        break;
      case TokenKind::DtdStart:
        // DtdStart is a DOCTYPE that opens an internal subset, so DTD tokens and a DtdEnd follow
        // it; EmptyDtd below is a DOCTYPE closed straight by '>'. Both carry the external ID text
        // as the value.
        line = "dtd-start " + std::string(t.local) + (t.has_value ? " [" + std::string(t.value) + "]" : "");
        break;
      case TokenKind::EmptyDtd:
        line = "dtd " + std::string(t.local) + (t.has_value ? " [" + std::string(t.value) + "]" : "");
        break;
      case TokenKind::EntityDeclaration:
        line = "entity " + std::string(t.local) + " [" + std::string(t.value) + "]";
        break;
      case TokenKind::DtdEnd:
        line = "dtd-end";
        break;
      case TokenKind::ElementStart:
        line = "start " + qname(t);
        break;
      case TokenKind::Attribute:
        line = "attr " + qname(t) + " [" + std::string(t.value) + "]";
        break;
      case TokenKind::ElementEndOpen:
        line = ">";
        break;
      case TokenKind::ElementEndEmpty:
        line = "/>";
        break;
      case TokenKind::ElementEndClose:
        // The span is printed for end tags because it includes any space before '>', as in "</p:d
        // >".
        line = "close " + qname(t) + " [" + std::string(t.span) + "]";
        break;
      case TokenKind::Text:
        line = "text [" + std::string(t.value) + "]";
        break;
      case TokenKind::Cdata:
        line = "cdata [" + std::string(t.value) + "]";
        break;
    }
    // Offsets are byte positions in the source, not character columns.
    out += line + " @" + std::to_string(t.offset) + "\n";
    // The span is exactly the source at the offset.
    EXPECT_EQ(source.substr(t.offset, t.span.size()), t.span) << line;
  }
  // The error is always the last line, after every token produced before it.
  if (tokenizer.failed()) out += "error: " + tokenizer.error() + "\n";
  // Checks that the tokenizer stays finished: a further call after the end, or after an error,
  // still gives nothing.
  EXPECT_FALSE(tokenizer.next(t)) << "no token after the end";
  return out;
}

// The declaration is 56 bytes and is followed by a line feed, so the DOCTYPE starts at byte 57.
// The <!ELEMENT> declaration yields no token, while the comment inside the DTD does. Attribute
// values and text keep their references as written.
TEST(Tokenizer, EveryTokenKind) {
  EXPECT_EQ(dump("<?xml version=\"1.0\" encoding='UTF-8' standalone=\"yes\" ?>\n"
                 "<!DOCTYPE d SYSTEM \"d.dtd\" [\n"
                 "  <!ENTITY e 'v'>\n"
                 "  <!ELEMENT d ANY>\n"
                 "  <!-- in dtd -->\n"
                 "]>\n"
                 "<!--c--><?pi  some content?>"
                 "<p:d a='1' p:b = \"x&amp;y\"><e/>t&lt;<![CDATA[<raw>]]><?q?></p:d >\n"
                 "<!-- end -->\n"),
            "decl 1.0 UTF-8 @0\n"
            "dtd-start d [SYSTEM \"d.dtd\"] @57\n"
            "entity e [v] @88\n"
            "comment [ in dtd ] @125\n"
            "dtd-end @141\n"
            "comment [c] @144\n"
            "pi pi [some content] @152\n"
            "start p:d @172\n"
            "attr a [1] @177\n"
            "attr p:b [x&amp;y] @183\n"
            "> @198\n"
            "start e @199\n"
            "/> @201\n"
            "text [t&lt;] @203\n"
            "cdata [<raw>] @208\n"
            "pi q @225\n"
            "close p:d [</p:d >] @230\n"
            "comment [ end ] @238\n");
}

// The end-marker token starts at '/' or '>' itself. In "<a  x='1'  />" the two spaces at bytes 9
// and 10 belong to no token, and "/>" is at 11.
TEST(Tokenizer, ElementEndSpansAreTheirOwnBytes) {
  EXPECT_EQ(dump("<a  x='1'  />"), "start a @0\nattr x [1] @4\n/> @11\n");
  EXPECT_EQ(dump("<a\n>"), "start a @0\n> @3\n");
}

// A PUBLIC ID keeps both literals in the value, and a bare DOCTYPE has no value at all.
TEST(Tokenizer, EmptyDoctypeAndPublicId) {
  EXPECT_EQ(dump("<!DOCTYPE a PUBLIC 'p' \"s\"><a/>"),
            "dtd a [PUBLIC 'p' \"s\"] @0\nstart a @27\n/> @29\n");
  EXPECT_EQ(dump("<!DOCTYPE a><a/>"), "dtd a @0\nstart a @12\n/> @14\n");
}

// The skipped mark still counts in offsets, which is why the root is at byte 3.
TEST(Tokenizer, SkipsOneByteOrderMark) {
  EXPECT_EQ(dump("\xEF\xBB\xBF<a/>"), "start a @3\n/> @5\n");
  // A second mark is text before the root.
  EXPECT_EQ(dump("\xEF\xBB\xBF\xEF\xBB\xBF<a/>"), "error: unknown token at 1:2\n");
}

TEST(Tokenizer, DoesNotCheckWhatTheParserChecks) {
  // Mismatched end tags, repeated attributes and unknown references.
  EXPECT_EQ(dump("<a x='1' x='&bogus;'></b>"),
            "start a @0\nattr x [1] @3\nattr x [&bogus;] @9\n> @20\nclose b [</b>] @21\n");
  // No root at all, and an element never closed, are the parser's to find.
  EXPECT_EQ(dump(" \n "), "");
  // Running out of input inside open elements, or straight after a complete attribute, ends
  // without an error. Only a value cut off inside its quotes fails.
  EXPECT_EQ(dump("<a><b>"), "start a @0\n> @2\nstart b @3\n> @5\n");
  EXPECT_EQ(dump("<a x='1'"), "start a @0\nattr x [1] @3\n");
}

// Offsets count bytes: the two-character name takes four bytes, so the attribute is at 6, and the
// '/' of "/>" is at 17 after the two-byte letters and three-byte value.
TEST(Tokenizer, NonAsciiNames) {
  EXPECT_EQ(dump("<\xC3\xA4\xC2\xB7 \xCE\xB1:\xCE\xB2='\xE2\x82\xAC'/>"),
            "start \xC3\xA4\xC2\xB7 @0\nattr \xCE\xB1:\xCE\xB2 [\xE2\x82\xAC] @6\n/> @17\n");
}

// The CR LF pair and the character reference pass through untouched, and the close tag is at byte
// 20.
TEST(Tokenizer, TextKeepsLineEndsAndReferencesVerbatim) {
  EXPECT_EQ(dump("<a>x\r\ny &amp; z&#10;</a>"), "start a @0\n> @2\ntext [x\r\ny &amp; z&#10;] @3\nclose a [</a>] @20\n");
}

TEST(Tokenizer, ProcessingInstructions) {
  // Whitespace alone after a target gives no value, so "<?b ?>" prints like "<?a?>".
  EXPECT_EQ(dump("<?a?><?b ?><?c\tx y ?><r/>"),
            "pi a @0\npi b @5\npi c [x y ] @11\nstart r @21\n/> @23\n");
  // A name with "xml" in it is no declaration.
  EXPECT_EQ(dump("<?xml-stylesheet href='s'?><r/>"), "pi xml-stylesheet [href='s'] @0\nstart r @27\n/> @29\n");
  // "<?xml" not followed by a plain space is a processing instruction.
  EXPECT_EQ(dump("<?xml?><?xml\tversion='1.0'?><r/>"), "pi xml @0\npi xml [version='1.0'] @7\nstart r @28\n/> @30\n");
  // Inside the root, targets that merely begin with "xml" are other targets.
  EXPECT_EQ(dump("<r><?xml-stylesheet?><?xmlfoo x?><?xml:p?><?xml\xC3\xA9?></r>"),
            "start r @0\n> @2\npi xml-stylesheet @3\npi xmlfoo [x] @21\npi xml:p @33\npi xml\xC3\xA9 @42\n"
            "close r [</r>] @51\n");
}

// name labels the test instance and appears in failure output; message is the exact text error()
// must return.
struct ErrorCase {
  const char* name;
  std::string source;
  std::string message;
};

// gtest finds this overload by argument-dependent lookup and prints only the case name instead of
// the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class TokenizerErrors : public ::testing::TestWithParam<ErrorCase> {};

// Drains every token; only the error that ends the stream matters here.
TEST_P(TokenizerErrors, Message) {
  Tokenizer tokenizer(GetParam().source);
  Token t;
  while (tokenizer.next(t)) {
  }
  ASSERT_TRUE(tokenizer.failed());
  EXPECT_EQ(tokenizer.error(), GetParam().message);
}

const ErrorCase error_cases[] = {
    {"TextBeforeRoot", "x<a/>", "unknown token at 1:1"},
    {"TextAfterSpacesBeforeRoot", "  hello <a/>", "unknown token at 1:3"},
    {"SecondRoot", "<a/><b/>", "unknown token at 1:5"},
    {"SecondRootAfterComment", "<a/><!--c--><b/>", "unknown token at 1:13"},
    {"TextAfterRoot", "<a/>x", "unknown token at 1:5"},
    {"EndTagAfterRoot", "<a></a></b>", "unknown token at 1:8"},
    {"NulBeforeRoot", std::string("\0<a/>", 5), "unknown token at 1:1"},
    {"DoctypeAfterRoot", "<a></a><!DOCTYPE a>", "unknown token at 1:8"},
    {"DoctypeInsideRoot", "<a><!DOCTYPE a></a>", "unknown token at 1:4"},
    {"LessThanAtEnd", "<a>x<", "unknown token at 1:5"},
    {"BangInsideRoot", "<a><!x></a>", "unknown token at 1:4"},
    {"SecondDeclaration", "<?xml version='1.0'?><?xml version='1.0'?><a/>", "unknown token at 1:22"},
    {"DeclarationAfterRoot", "<a/><?xml version='1.0'?>", "unknown token at 1:5"},
    {"DeclarationAfterWhiteSpace", "\n <?xml version='1.0'?><a/>", "unknown token at 2:2"},
    {"DeclarationAfterComment", "<!--c--><?xml version='1.0'?><a/>", "unknown token at 1:9"},
    {"DeclarationInsideRoot", "<a><?xml version='1.0'?></a>", "unknown token at 1:4"},
    // Inside the root the target "xml" is refused whatever follows it.
    {"XmlTargetBeforeGreaterThan", "<a><?xml>x?></a>", "unknown token at 1:4"},
    {"XmlTargetBeforeTab", "<a><?xml\tx?></a>", "unknown token at 1:4"},
    {"XmlTargetBeforeLineFeed", "<a>\n<?xml\nx?></a>", "unknown token at 2:1"},
    {"XmlTargetBeforeBang", "<a><b/><?xml!x?></a>", "unknown token at 1:8"},
    {"XmlTargetAlone", "<a><?xml?></a>", "unknown token at 1:4"},
    {"XmlTargetAtEnd", "<a><?xml", "unknown token at 1:4"},
    {"CdataBeforeRoot", "<![CDATA[x]]><a/>", "unknown token at 1:1"},
    {"TextAfterRootAndLineFeed", "<a/>\n x", "unknown token at 2:2"},
    {"UnknownInDtd", "<!DOCTYPE a [ x ]>", "unknown token at 1:15"},
    {"UnclosedElementDecl", "<!DOCTYPE a [<!ELEMENT a ANY", "unknown token at 1:14"},
    {"CdataEnd", "<a>]]></a>", "invalid character data at 1:4 cause ']]>' is not allowed inside a character data"},
    {"CdataEndAfterText", "<a>x\ny]]>z</a>",
     "invalid character data at 1:4 cause ']]>' is not allowed inside a character data"},
    {"ControlChar", "<a>\x01</a>", "invalid character data at 1:4 cause a non-XML character '\\u{1}' found at 1:4"},
    {"Nul", std::string("<a>x\0</a>", 9),
     "invalid character data at 1:4 cause a non-XML character '\\0' found at 1:5"},
    {"NonCharacterFFFE", "<a>\xEF\xBF\xBE</a>",
     "invalid character data at 1:4 cause a non-XML character '\\u{fffe}' found at 1:4"},
    {"NonCharacterFFFF", "<a>x\xEF\xBF\xBF</a>",
     "invalid character data at 1:4 cause a non-XML character '\\u{ffff}' found at 1:5"},
    {"ColumnsCountCharacters", "<a>\xC3\xA9\x01</a>",
     "invalid character data at 1:4 cause a non-XML character '\\u{1}' found at 1:5"},
    {"RowsCountLineFeeds", "\n\n<a>\r\n\x1F",
     "invalid character data at 3:4 cause a non-XML character '\\u{1f}' found at 4:1"},
    {"LessThanInAttribute", "<a x='1<'/>", "invalid attribute at 1:3 cause expected ''' not '<' at 1:8"},
    {"UnquotedAttribute", "<a x=1/>", "invalid attribute at 1:3 cause expected quote mark not '1' at 1:6"},
    {"AttributeWithoutValue", "<a x/>", "invalid attribute at 1:3 cause expected '=' not '/' at 1:5"},
    {"AttributesWithoutSpace", "<a x='1'y='2'/>", "invalid attribute at 1:9 cause expected space not 'y' at 1:9"},
    {"SlashNotClosing", "<a x='1'/ >", "invalid attribute at 1:9 cause expected '>' not ' ' at 1:10"},
    {"LineFeedShownRaw", "<a x='1'/\n>", "invalid attribute at 1:9 cause expected '>' not '\n' at 1:10"},
    {"NulShownRaw", std::string("<a x='1'/\0>", 11),
     std::string("invalid attribute at 1:9 cause expected '>' not '") + '\0' + "' at 1:10"},
    {"NoBreakSpaceInTagShowsItsLeadByte", "<a\xC2\xA0" "b='1'/>",
     "invalid attribute at 1:3 cause expected space not '\xC3\x82' at 1:3"},
    {"AttributeEndOfStream", "<a x='1", "invalid attribute at 1:3 cause unexpected end of stream"},
    {"AttributeNameMissing", "<a ", "invalid attribute at 1:3 cause invalid name token"},
    {"ControlCharInAttribute", "<a x='\x02'/>",
     "invalid attribute at 1:3 cause a non-XML character '\\u{2}' found at 1:7"},
    {"NonAsciiInsteadOfQuote", "<a x=\xC3\xA4/>", "invalid attribute at 1:3 cause expected quote mark not '\xC3\x83' at 1:6"},
    {"NonAsciiAfterEndTagName", "<a></a\xE2\x80\x83>", "invalid element at 1:4 cause expected '>' not '\xC3\xA2' at 1:7"},
    {"NameStartsWithDigit", "<1a/>", "invalid element at 1:1 cause invalid name token"},
    {"NameWithTwoColons", "<a:b:c/>", "invalid element at 1:1 cause invalid name token"},
    {"NameWithEmptyLocal", "<a:/>", "invalid element at 1:1 cause invalid name token"},
    {"SpaceAfterLessThan", "< a/>", "invalid element at 1:1 cause invalid name token"},
    {"NameStartsWithMiddleDot", "<\xC2\xB7/>", "invalid element at 1:1 cause invalid name token"},
    {"EndTagBeforeRoot", "</a>", "invalid element at 1:1 cause invalid name token"},
    {"EndTagWithAttribute", "<a></a b>", "invalid element at 1:4 cause expected '>' not 'b' at 1:8"},
    {"EndTagAtEnd", "<a>\n  <b/>\n</a", "invalid element at 3:1 cause unexpected end of stream"},
    {"DoubleHyphenInComment", "<!-- a -- b --><a/>", "invalid comment at 1:1 cause '--' is not allowed in comments"},
    {"CommentEndingInHyphen", "<a><!-- a ---></a>", "invalid comment at 1:4 cause comment cannot end with '-'"},
    {"UnclosedComment", "<!-- a", "invalid comment at 1:1 cause expected '-->' at 1:7"},
    {"ControlCharInComment", "<!--\x0B-->", "invalid comment at 1:1 cause a non-XML character '\\u{b}' found at 1:5"},
    {"BadVersion", "<?xml version='2.0'?><a/>", "invalid XML declaration at 1:1 cause expected '1.' at 1:16"},
    {"NoVersion", "<?xml encoding='UTF-8'?><a/>", "invalid XML declaration at 1:1 cause expected 'version' at 1:7"},
    {"BadStandalone", "<?xml version='1.0' standalone='maybe'?>",
     "invalid XML declaration at 1:1 cause expected 'yes', 'no' at 1:33"},
    {"NoSpaceInDeclaration", "<?xml version='1.0'encoding='UTF-8'?>",
     "invalid XML declaration at 1:1 cause expected space not 'e' at 1:20"},
    {"MismatchedDeclarationQuote", "<?xml version='1.0\"?>",
     "invalid XML declaration at 1:1 cause expected ''' not '\"' at 1:19"},
    {"UnclosedDeclaration", "<?xml version='1.0'", "invalid XML declaration at 1:1 cause expected '?>' at 1:20"},
    {"PiWithoutTarget", "<? x?><a/>", "invalid processing instruction at 1:1 cause invalid name token"},
    {"UnclosedPi", "<?pi unfinished", "invalid processing instruction at 1:1 cause expected '?>' at 1:16"},
    {"ControlCharInPi", "<?target\x01?>",
     "invalid processing instruction at 1:1 cause a non-XML character '\\u{1}' found at 1:9"},
    {"UnclosedCdata", "<a><![CDATA[x</a>", "invalid CDATA at 1:4 cause expected ']]>' at 1:18"},
    {"ControlCharInCdata", "<a><![CDATA[\x1B]]></a>",
     "invalid CDATA at 1:4 cause a non-XML character '\\u{1b}' found at 1:13"},
    {"DoctypeWithoutName", "<!DOCTYPE>", "invalid DTD at 1:1 cause expected space not '>' at 1:10"},
    {"DoctypeSystemWithoutLiteral", "<!DOCTYPE a SYSTEM>", "invalid DTD at 1:1 cause expected space not '>' at 1:19"},
    {"DoctypeJunk", "<!DOCTYPE a x>", "invalid DTD at 1:1 cause expected '[', '>' not 'x' at 1:13"},
    {"DoctypeUnclosed", "<!DOCTYPE a", "invalid DTD at 1:1 cause unexpected end of stream"},
    {"DtdEndJunk", "<!DOCTYPE a [<!ENTITY x 'y'>] x", "invalid DTD at 1:29 cause expected '>' not 'x' at 1:31"},
    {"EntityWithoutQuote", "<!DOCTYPE a [<!ENTITY x y>]>",
     "invalid DTD entity at 1:14 cause expected quote mark not 'y' at 1:25"},
    {"EntityBadExternalId", "<!DOCTYPE a [<!ENTITY x SYST 'y'>]>", "invalid DTD entity at 1:14 cause invalid ExternalID"},
    {"EntityUnclosed", "<!DOCTYPE a [<!ENTITY x 'y'", "invalid DTD entity at 1:14 cause unexpected end of stream"},
};

// The case name becomes the test name, so each name in the table must be unique and usable as a
// gtest name.
INSTANTIATE_TEST_SUITE_P(Table, TokenizerErrors, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first two calls give the start tag and its '>'. The third reaches the control character and
// fails, and the later <b/> is never reported.
TEST(Tokenizer, NoTokenAfterAnError) {
  Tokenizer tokenizer("<a>\x01</a><b/>");
  Token t;
  ASSERT_TRUE(tokenizer.next(t));
  ASSERT_TRUE(tokenizer.next(t));
  EXPECT_FALSE(tokenizer.next(t));
  EXPECT_TRUE(tokenizer.failed());
  EXPECT_FALSE(tokenizer.next(t));
}

// What a text or attribute value holds that the parse must work on is
// noted while it is read: an ampersand anywhere (also past the first
// sixteen bytes, and right before the end), and TAB, LF or CR in a value.
TEST(Tokenizer, NotesAmpersandsAndLineBreaks) {
  // line_break is only checked for attribute values below, so the text cases leave it false even
  // when the text holds a line feed.
  struct Case {
    std::string_view markup;
    bool ampersand;
    bool line_break;
  };
  const Case texts[] = {
      {"<a>plain text</a>", false, false},
      {"<a>&amp;</a>", true, false},
      {"<a>0123456789abcdef0123456789&amp;</a>", true, false},
      {"<a>line\nbreak &lt;</a>", true, false},
      {"<a>x&#10;</a>", true, false},
  };
  for (const Case& c : texts) {
    Tokenizer tokenizer(c.markup);
    Token t;
    // The start tag, its '>' and then the text, so the third token is the one checked.
    ASSERT_TRUE(tokenizer.next(t) && tokenizer.next(t) && tokenizer.next(t)) << c.markup;
    ASSERT_EQ(t.kind, TokenKind::Text) << c.markup;
    EXPECT_EQ(t.has_ampersand, c.ampersand) << c.markup;
  }
  const Case values[] = {
      {"<a v='plain'/>", false, false},
      {"<a v='&amp;'/>", true, false},
      {"<a v='x\ty'/>", false, true},
      {"<a v=\"x\r\n&lt;\"/>", true, true},
  };
  for (const Case& c : values) {
    Tokenizer tokenizer(c.markup);
    Token t;
    // The second token is the attribute, read before the element's end marker.
    ASSERT_TRUE(tokenizer.next(t) && tokenizer.next(t)) << c.markup;
    ASSERT_EQ(t.kind, TokenKind::Attribute) << c.markup;
    EXPECT_EQ(t.has_ampersand, c.ampersand) << c.markup;
    // In the last case the CR and LF set the flag and the reference sets the ampersand flag, so
    // both hold at once.
    EXPECT_EQ(t.has_line_break, c.line_break) << c.markup;
  }
}

}  // namespace
}  // namespace korvel::xml
