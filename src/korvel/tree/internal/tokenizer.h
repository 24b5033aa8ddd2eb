// The pull tokenizer under Document::parse: it reads XML 1.0 markup token
// by token and keeps the source span of each.
//
// It checks the syntax of each token on its own (names, XML characters,
// comments, CDATA, processing instructions, the XML declaration and
// document type declarations), allows only comments, processing
// instructions and white space around the root element, refuses the
// target "xml" inside it (where the writer's form of such a processing
// instruction would read as a misplaced declaration), and skips one
// leading byte-order mark. It does not check that an end tag names the
// element it closes, that attribute names are unique, or that references
// are valid: that is the parser's job, or nobody's.
//
// Errors read like "unknown token at 3:7" or "invalid element at 1:1 cause
// invalid name token"; positions are "row:column", both counted from 1, the
// column in characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::xml {

enum class TokenKind : uint8_t {
  Declaration,            // <?xml version="1.0" ...?>      local: version, value: encoding
  ProcessingInstruction,  // <?target content?>             local: target, value: content
  Comment,                // <!--text-->                    value: text
  DtdStart,               // <!DOCTYPE name ExternalID? [   local: name, value: ExternalID
  EmptyDtd,               // <!DOCTYPE name ExternalID? >   local: name, value: ExternalID
  EntityDeclaration,      // <!ENTITY % ? name def >        local: name, value: definition
  DtdEnd,                 // ] S? >
  ElementStart,           // <prefix:local                  prefix, local
  Attribute,              // prefix:local = "value"         prefix, local, value (between the quotes)
  ElementEndOpen,         // > ending a start tag
  ElementEndEmpty,        // /> ending an empty-element tag
  ElementEndClose,        // </prefix:local S? >            prefix, local
  Text,                   // character data, verbatim       value: the text
  Cdata,                  // <![CDATA[text]]>               value: text
};

struct Token {
  TokenKind kind = TokenKind::Text;
  // Byte offset of the token's first byte in the source (for ElementStart
  // the "<", for an attribute the first byte of its name).
  size_t offset = 0;
  // The token's whole source text (ElementStart: "<" and the name only;
  // ElementEndOpen and ElementEndEmpty: ">" or "/>" only).
  std::string_view span;
  std::string_view prefix;  // empty when the name has no prefix
  std::string_view local;
  std::string_view value;
  // Whether `value` is present where it is optional: the content of a
  // processing instruction, the encoding of a declaration, the ExternalID
  // of a DOCTYPE. Always true for the kinds whose value is not optional.
  bool has_value = false;
  // Text and attribute values: whether `value` holds an "&" (a reference
  // to decode), and, for attribute values, a TAB, LF or CR (to normalise).
  // Found while the value is read, so that nobody scans it again.
  bool has_ampersand = false;
  bool has_line_break = false;
};

class Tokenizer {
 public:
  // The source must be valid UTF-8 (the parser checks that first). One
  // leading byte-order mark is skipped.
  explicit Tokenizer(std::string_view source);

  // The next token, in document order. False at the end of the input, and
  // on an error, after which error() holds its text and no more tokens
  // come.
  bool next(Token& token);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  enum class State : uint8_t {
    Declaration,
    AfterDeclaration,
    Dtd,
    AfterDtd,
    Elements,
    Attributes,
    AfterElements,
    End,
  };
  enum class Context : uint8_t {
    Declaration,
    Comment,
    ProcessingInstruction,
    Doctype,
    Entity,
    Element,
    Attribute,
    Cdata,
    CharData,
  };

  // ---- Stream helpers: on failure they set cause_ and return false.
  bool at_end() const { return pos_ >= size_; }
  unsigned char cur() const { return static_cast<unsigned char>(src_[pos_]); }
  bool starts_with(std::string_view s) const;
  bool starts_with_space() const;
  // "<?xml" not continued by a name character ("<?xml-stylesheet" names
  // another target).
  bool starts_with_xml_target() const;
  void skip_spaces();
  bool consume_byte(char c);
  bool skip_string(std::string_view s);
  bool consume_eq();
  bool consume_quote(char& quote);
  bool consume_spaces();
  bool consume_name(std::string_view& name);
  bool skip_name();
  bool consume_qname(std::string_view& prefix, std::string_view& local);
  bool non_xml_char_at(size_t at);
  template <class Stop>
  bool consume_chars(Stop stop, std::string_view& out);
  void consume_bytes_until(char c, std::string_view& out);

  // ---- Tokens.
  bool parse_declaration(Token& t);
  bool parse_comment(Token& t);
  bool parse_pi(Token& t);
  bool parse_doctype(Token& t);
  bool parse_external_id(std::string_view& id, bool& has);
  bool parse_entity_decl(Token& t);
  bool parse_element_start(Token& t);
  bool parse_close_element(Token& t);
  bool parse_attribute(Token& t);
  bool parse_cdata(Token& t);
  bool parse_text(Token& t);
  bool parse_dtd_end(Token& t);
  bool skip_markup_decl();
  bool parse_pi_checked(Token& t, bool in_root);

  // ---- States.
  enum class Step : uint8_t { Token, Failed, Again };
  Step outside_root(Token& t);

  // ---- Errors.
  bool fail(Context context, size_t token_start);
  // Fills a token that runs from `start` to the current position and has
  // no prefix; always true.
  bool emit(Token& t, TokenKind kind, size_t start, std::string_view local, std::string_view value,
            bool has_value);
  // The same for a tag whose prefix and local name are already read, and
  // which has no value.
  bool emit_tag(Token& t, TokenKind kind, size_t start);
  bool unknown_token(size_t at);
  std::string position(size_t at) const;
  std::string char_at(size_t at) const;

  const char* src_;
  size_t size_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  State state_ = State::Declaration;
  std::string cause_;
  std::string error_;
};

}  // namespace korvel::xml
