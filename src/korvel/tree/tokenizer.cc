/*
 * Splits an XML document held in one buffer into tokens on demand: each call to next moves a byte
 * position through a state machine that runs from the optional declaration, through the DOCTYPE
 * and its internal subset, into the root element's tags, attributes and content, and on to what
 * may follow the root. Tokens are views into the source buffer, so the buffer must outlive them;
 * each carries a kind, a byte offset, the span it covers, and a name and value whose meaning
 * depends on the kind. The small consume and skip helpers move the position and, when they refuse
 * input, leave a cause in cause_. The parse methods wrap that cause through fail, which adds the
 * token's context and its row and column. A failed next ends the stream for good, and a count of
 * open elements decides when content gives way to the after-root state.
 */
#include "korvel/tree/internal/tokenizer.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/text/text.h"
#include "korvel/tree/xml_chars.h"

namespace korvel::xml {

namespace {

constexpr size_t npos = std::string_view::npos;

// Only the four XML white space bytes count; form feed and vertical tab are not white space here.
bool is_space(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool is_letter(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// ASCII bytes that may continue a name (the colon is handled apart).
constexpr std::array<bool, 128> ascii_name_table() {
  std::array<bool, 128> t{};
  // The colon is false so that a scan with this table halts on each colon, which lets
  // consume_qname count them; everything else follows is_name_char, evaluated at compile time.
  for (char32_t c = 0; c < 128; ++c) t[c] = c != ':' && is_name_char(c);
  return t;
}
constexpr auto ascii_name = ascii_name_table();

// Bytes that end the fast run of character data: "<", ">" (for the "]]>"
// check), control characters that are not XML characters, and EF, the lead
// byte of U+FFFE and U+FFFF. Every other byte of valid UTF-8 is part of an
// XML character.
constexpr std::array<bool, 256> text_stop_table() {
  std::array<bool, 256> t{};
  // C0 controls stop the run except TAB, LF and CR; bytes from 0x80 up other than EF stay false,
  // so multibyte characters are stepped over byte by byte.
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
  t['<'] = t['>'] = true;
  // EF only marks a candidate: the two following bytes are still checked with is_nonchar_ffff,
  // since most EF-led characters are allowed.
  t[0xEF] = true;
  return t;
}
constexpr auto text_stop = text_stop_table();

// Decodes the UTF-8 character at s[i] (bounded; a broken sequence yields
// its first byte as a character of its own).
char32_t decode(const char* s, size_t size, size_t i, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // cont(k) gives the low six bits of the k-th continuation byte, or -1 if it lies past the end or
  // is not of the form 10xxxxxx, so a sequence cut off at the end of input is never read beyond
  // size.
  auto cont = [&](size_t k) -> int {
    if (i + k >= size) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // Two-byte form: five payload bits from the lead and six from the continuation; lead C3 with
  // continuation A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) {
      len = 2;
      return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      len = 3;
      return (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      len = 4;
      return (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
    }
  }
  // A stray continuation byte, a lead of F8 or above, or a lead with missing continuations all end
  // here as the single byte value, so callers always advance by at least one byte.
  len = 1;
  return b0;
}

// A character as error texts show it: in single quotes, with escapes for
// the characters that are not printable.
std::string debug_char(char32_t c) {
  std::string out = "'";
  switch (c) {
    case 0: out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0xFFFE || c == 0xFFFF) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        // Digits are prepended from the lowest nibble up; the loop needs c != 0, which holds
        // because zero has its own case.
        for (char32_t v = c; v != 0; v >>= 4) hex.insert(hex.begin(), digits[v & 0xF]);
        out += "\\u{" + hex + "}";
      } else {
        append_utf8(out, c);
      }
  }
  out += "'";
  return out;
}

}  // namespace

// Only the pointer and length are kept, so the source must outlive the tokenizer and every token
// it hands out.
Tokenizer::Tokenizer(std::string_view source) : src_(source.data()), size_(source.size()) {
  // A UTF-8 byte order mark is passed over, so a declaration right after it is still found by the
  // Declaration state.
  if (source.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// ---- Stream helpers.

bool Tokenizer::starts_with(std::string_view s) const {
  // The length check comes first so memcmp never reads past the buffer.
  return size_ - pos_ >= s.size() && std::memcmp(src_ + pos_, s.data(), s.size()) == 0;
}

bool Tokenizer::starts_with_xml_target() const {
  // True for '<?xml' followed by the end of input or by a character that cannot continue a name:
  // '<?xml?>' and '<?xml ' match, while '<?xml-x' names another target and does not.
  if (!starts_with("<?xml")) return false;
  const size_t after = pos_ + 5;
  if (after >= size_) return true;
  size_t len = 0;
  return !is_name_char(decode(src_, size_, after, len));
}

bool Tokenizer::starts_with_space() const { return !at_end() && is_space(cur()); }

void Tokenizer::skip_spaces() {
  while (!at_end() && is_space(cur())) ++pos_;
}

bool Tokenizer::consume_byte(char c) {
  if (at_end()) {
    cause_ = "unexpected end of stream";
    return false;
  }
  if (cur() != static_cast<unsigned char>(c)) {
    cause_ = std::string("expected '") + c + "' not '" + char_at(pos_) + "' at " + position(pos_);
    return false;
  }
  ++pos_;
  return true;
}

bool Tokenizer::skip_string(std::string_view s) {
  if (!starts_with(s)) {
    cause_ = "expected '" + std::string(s) + "' at " + position(pos_);
    return false;
  }
  pos_ += s.size();
  return true;
}

bool Tokenizer::consume_eq() {
  skip_spaces();
  if (!consume_byte('=')) return false;
  skip_spaces();
  return true;
}

// The mark found is written back so the caller can require the same one to close the literal.
bool Tokenizer::consume_quote(char& quote) {
  if (at_end()) {
    cause_ = "unexpected end of stream";
    return false;
  }
  if (cur() == '"' || cur() == '\'') {
    quote = static_cast<char>(cur());
    ++pos_;
    return true;
  }
  cause_ = "expected quote mark not '" + char_at(pos_) + "' at " + position(pos_);
  return false;
}

bool Tokenizer::consume_spaces() {
  if (at_end()) {
    cause_ = "unexpected end of stream";
    return false;
  }
  if (!starts_with_space()) {
    cause_ = "expected space not '" + char_at(pos_) + "' at " + position(pos_);
    return false;
  }
  skip_spaces();
  return true;
}

bool Tokenizer::skip_name() {
  // At the end of input this succeeds having consumed nothing; consume_name turns that empty
  // result into an error.
  if (at_end()) return true;
  size_t len = 0;
  char32_t c = decode(src_, size_, pos_, len);
  // The first character must be a NameStartChar and the rest NameChars, decoded one at a time so
  // multibyte characters advance by their full length.
  if (!is_name_start_char(c)) {
    cause_ = "invalid name token";
    return false;
  }
  pos_ += len;
  while (!at_end()) {
    c = decode(src_, size_, pos_, len);
    if (!is_name_char(c)) break;
    pos_ += len;
  }
  return true;
}

bool Tokenizer::consume_name(std::string_view& name) {
  size_t start = pos_;
  if (!skip_name()) return false;
  if (pos_ == start) {
    cause_ = "invalid name token";
    return false;
  }
  name = std::string_view(src_ + start, pos_ - start);
  return true;
}

namespace {
// Whether a non-empty name begins with a NameStartChar.
bool begins_name(std::string_view name) {
  const auto b = static_cast<unsigned char>(name[0]);
  if (b < 0x80) return is_name_start_char(b);
  size_t len = 0;
  return is_name_start_char(decode(name.data(), name.size(), 0, len));
}
}  // namespace

// QName: "prefix:local" or "local"; a second colon, or a part that does
// not begin with a NameStartChar, is an invalid name.
bool Tokenizer::consume_qname(std::string_view& prefix, std::string_view& local) {
  // Unsigned bytes so that table lookups and the 0x80 comparison work for bytes above 0x7F.
  const auto* p = reinterpret_cast<const unsigned char*>(src_);
  const size_t start = pos_;
  size_t colon = npos;
  size_t i = pos_;
  for (;;) {
    while (i < size_ && p[i] < 0x80 && ascii_name[p[i]]) ++i;
    if (i >= size_) break;
    const unsigned char b = p[i];
    if (b == ':') {
      // A second colon fails at once, leaving the position on that colon.
      if (colon != npos) {
        pos_ = i;
        cause_ = "invalid name token";
        return false;
      }
      colon = i++;
      continue;
    }
    // Any other ASCII byte, such as space, '=', '>' or '/', ends the name; non-ASCII bytes are
    // decoded and kept only if they are NameChars.
    if (b < 0x80) break;
    size_t len = 0;
    if (!is_name_char(decode(src_, size_, i, len))) break;
    i += len;
  }
  pos_ = i;
  // For 'x:y>' the loop stops at '>' with the colon at offset 1, giving prefix 'x' and local 'y';
  // with no colon the whole run is the local name and the prefix is empty.
  if (colon != npos) {
    prefix = std::string_view(src_ + start, colon - start);
    local = std::string_view(src_ + colon + 1, i - colon - 1);
  } else {
    prefix = {};
    local = std::string_view(src_ + start, i - start);
  }
  // An empty local part, as in 'a:', fails; each part must also start with a NameStartChar, which
  // rules out '1a' or 'a:-b' even though the scan accepted their bytes.
  if ((!prefix.empty() && !begins_name(prefix)) || local.empty() || !begins_name(local)) {
    cause_ = "invalid name token";
    return false;
  }
  return true;
}

// Always returns false so callers can return it directly; the character is decoded so the message
// shows the whole character, not one byte.
bool Tokenizer::non_xml_char_at(size_t at) {
  size_t len = 0;
  cause_ = "a non-XML character " + debug_char(decode(src_, size_, at, len)) + " found at " + position(at);
  return false;
}

namespace {
// U+FFFE or U+FFFF at s[i] (whose byte is EF).
bool is_nonchar_ffff(const char* s, size_t size, size_t i) {
  // Matches EF BF BE and EF BF BF, the UTF-8 forms of U+FFFE and U+FFFF; masking the lowest bit
  // lets one comparison cover both. It needs two more bytes, so an EF near the end is not taken as
  // one.
  return i + 2 < size && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE;
}
}  // namespace

// Consumes XML characters up to the first at which stop(index, byte) holds
// or the end of the input; a character that is not an XML character fails.
template <class Stop>
bool Tokenizer::consume_chars(Stop stop, std::string_view& out) {
  size_t start = pos_;
  while (pos_ < size_) {
    unsigned char b = cur();
    // The character check runs before stop, so a stop predicate never sees a control byte other
    // than TAB, LF or CR.
    if (b < 0x20) {
      if (b != '\t' && b != '\n' && b != '\r') return non_xml_char_at(pos_);
    } else if (b == 0xEF && is_nonchar_ffff(src_, size_, pos_)) {
      return non_xml_char_at(pos_);
    }
    // On a stop the position rests on the stop byte; the caller consumes the terminator.
    if (stop(pos_, b)) break;
    ++pos_;  // continuation bytes never match a stop byte, so bytewise is fine
  }
  out = std::string_view(src_ + start, pos_ - start);
  return true;
}

void Tokenizer::consume_bytes_until(char c, std::string_view& out) {
  size_t start = pos_;
  // The bytes passed over are not checked as XML characters; with no match the position goes to
  // the end and the caller's next consume_byte reports the end of stream.
  const void* hit = std::memchr(src_ + pos_, c, size_ - pos_);
  pos_ = hit ? static_cast<size_t>(static_cast<const char*>(hit) - src_) : size_;
  out = std::string_view(src_ + start, pos_ - start);
}

// ---- Errors.

std::string Tokenizer::position(size_t at) const {
  // Rows and columns start at 1 and a column counts characters, since continuation bytes are
  // skipped: for 'a\nbc' at offset 3 this gives '2:2'. It scans from the start on every call and
  // is only called while building error texts.
  size_t row = 1, col = 1;
  for (size_t i = 0; i < at && i < size_; ++i) {
    auto b = static_cast<unsigned char>(src_[i]);
    if (b == '\n') {
      ++row;
      col = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++col;
    }
  }
  return std::to_string(row) + ":" + std::to_string(col);
}

// The byte at a position, for "expected ... not 'X'". These messages carry
// one byte, not a character: the byte is widened to the code point of the
// same value and shown raw, unescaped, so a line feed stays a line feed and
// the lead byte C3 of "\xC3\xA4" shows as U+00C3.
std::string Tokenizer::char_at(size_t at) const {
  // Past the end there is no byte to show, so the quotes in the message stay empty.
  if (at >= size_) return {};
  std::string out;
  append_utf8(out, static_cast<unsigned char>(src_[at]));
  return out;
}

bool Tokenizer::fail(Context context, size_t token_start) {
  // Indexed by the integer value of Context, so these texts must stay in the order of its
  // enumerators.
  static constexpr const char* names[] = {
      "invalid XML declaration",       "invalid comment", "invalid processing instruction",
      "invalid DTD",                   "invalid DTD entity", "invalid element",
      "invalid attribute",             "invalid CDATA",   "invalid character data",
  };
  error_ = std::string(names[static_cast<int>(context)]) + " at " + position(token_start) + " cause " + cause_;
  return false;
}

bool Tokenizer::unknown_token(size_t at) {
  // Sets error_ directly with no cause, for input that fits no token the current state allows.
  error_ = "unknown token at " + position(at);
  return false;
}

// ---- Tokens.

// XMLDecl ::= '<?xml' VersionInfo EncodingDecl? SDDecl? S? '?>'
bool Tokenizer::parse_declaration(Token& t) {
  const size_t start = pos_;
  auto error = [&] { return fail(Context::Declaration, start); };
  // Between the parts: white space, or nothing before "?>" or the end.
  auto spaces = [&] {
    if (starts_with_space()) {
      skip_spaces();
    } else if (!starts_with("?>") && !at_end()) {
      cause_ = "expected space not '" + char_at(pos_) + "' at " + position(pos_);
      return false;
    }
    return true;
  };
  // The caller has already matched '<?xml ' with its space, so those six bytes are passed over
  // unchecked.
  pos_ += 6;  // "<?xml "

  // VersionInfo ::= S 'version' Eq ("'" VersionNum "'" | '"' VersionNum '"')
  skip_spaces();
  // Each consume_quote overwrites this, so version, encoding and standalone may each use either
  // mark.
  char quote = '"';
  if (!skip_string("version") || !consume_eq() || !consume_quote(quote)) return error();
  size_t version_start = pos_;
  // Only 1.x versions pass; the view covers '1.' and the digits after it, so '1.0' yields '1.0'.
  if (!skip_string("1.")) return error();
  while (!at_end() && is_digit(cur())) ++pos_;
  std::string_view version(src_ + version_start, pos_ - version_start);
  if (!consume_byte(quote) || !spaces()) return error();

  // EncodingDecl ::= S 'encoding' Eq ('"' EncName '"' | "'" EncName "'")
  std::string_view encoding;
  bool has_encoding = false;
  // Each optional part is found only by its keyword, so a declaration with just a version goes
  // straight on to '?>'.
  if (starts_with("encoding")) {
    pos_ += 8;
    if (!consume_eq() || !consume_quote(quote)) return error();
    size_t enc_start = pos_;
    // EncName is read as a run of letters, digits, '.', '-' and '_'; any other byte ends it, and
    // consume_byte then fails unless that byte is the closing quote.
    while (!at_end() && (is_letter(cur()) || is_digit(cur()) || cur() == '.' || cur() == '-' || cur() == '_')) {
      ++pos_;
    }
    encoding = std::string_view(src_ + enc_start, pos_ - enc_start);
    has_encoding = true;
    if (!consume_byte(quote) || !spaces()) return error();
  }

  // SDDecl ::= S 'standalone' Eq (("'" ('yes' | 'no') "'") | ('"' ('yes' | 'no') '"'))
  if (starts_with("standalone")) {
    pos_ += 10;
    if (!consume_eq() || !consume_quote(quote)) return error();
    size_t value_start = pos_;
    std::string_view value;
    // Read as a whole name so that 'yess' is compared in full and refused rather than matched as
    // 'yes'.
    if (!consume_name(value)) return error();
    if (value != "yes" && value != "no") {
      cause_ = "expected 'yes', 'no' at " + position(value_start);
      return error();
    }
    if (!consume_byte(quote)) return error();
  }

  skip_spaces();
  if (!skip_string("?>")) return error();
  // The version goes out as local and the encoding as value, with has_value telling a missing
  // encoding from an empty one; the standalone value is checked but not passed on.
  return emit(t, TokenKind::Declaration, start, version, encoding, has_encoding);
}

// Comment ::= '<!--' ((Char - '-') | ('-' (Char - '-')))* '-->'
bool Tokenizer::parse_comment(Token& t) {
  const size_t start = pos_;
  pos_ += 4;
  std::string_view text;
  auto stop = [&](size_t i, unsigned char b) {
    // Stops at the first '-->', with the size test keeping both look-ahead reads in bounds. In
    // '<!-- a --->' the stop falls on the second dash, so the text ' a -' ends with '-' and is
    // refused below.
    return b == '-' && size_ - i >= 3 && src_[i + 1] == '-' && src_[i + 2] == '>';
  };
  if (!consume_chars(stop, text) || !skip_string("-->")) return fail(Context::Comment, start);
  // The stop only looks for '-->', so an inner '--' as in 'a--b' is still inside the text and is
  // caught here.
  if (text.find("--") != npos) {
    cause_ = "'--' is not allowed in comments";
    return fail(Context::Comment, start);
  }
  if (text.ends_with('-')) {
    cause_ = "comment cannot end with '-'";
    return fail(Context::Comment, start);
  }
  return emit(t, TokenKind::Comment, start, {}, text, true);
}

// PI ::= '<?' PITarget (S (Char* - (Char* '?>' Char*)))? '?>'
bool Tokenizer::parse_pi(Token& t) {
  const size_t start = pos_;
  pos_ += 2;
  std::string_view target, content;
  if (!consume_name(target)) return fail(Context::ProcessingInstruction, start);
  // White space after the target is dropped from the content and none is required.
  skip_spaces();
  auto stop = [&](size_t i, unsigned char b) { return b == '?' && i + 1 < size_ && src_[i + 1] == '>'; };
  if (!consume_chars(stop, content) || !skip_string("?>")) return fail(Context::ProcessingInstruction, start);
  // has_value is false for a PI with no content, such as '<?target?>'.
  return emit(t, TokenKind::ProcessingInstruction, start, target, content, !content.empty());
}

// ExternalID ::= 'SYSTEM' S SystemLiteral | 'PUBLIC' S PubidLiteral S SystemLiteral
bool Tokenizer::parse_external_id(std::string_view& id, bool& has) {
  has = false;
  // Neither keyword is not an error: has stays false and the caller decides whether an ExternalID
  // was required.
  if (!starts_with("SYSTEM") && !starts_with("PUBLIC")) return true;
  const size_t start = pos_;
  // SYSTEM and PUBLIC both have six letters, hence the single advance.
  const bool is_public = src_[pos_] == 'P';
  pos_ += 6;
  char quote = '"';
  std::string_view literal;
  if (!consume_spaces() || !consume_quote(quote)) return false;
  consume_bytes_until(quote, literal);
  if (!consume_byte(quote)) return false;
  if (is_public) {
    if (!consume_spaces() || !consume_quote(quote)) return false;
    consume_bytes_until(quote, literal);
    if (!consume_byte(quote)) return false;
  }
  // id is the whole ExternalID text from the keyword through the last closing quote, not just a
  // literal.
  id = std::string_view(src_ + start, pos_ - start);
  has = true;
  return true;
}

// doctypedecl ::= '<!DOCTYPE' S Name (S ExternalID)? S? ('[' intSubset ']' S?)? '>'
bool Tokenizer::parse_doctype(Token& t) {
  const size_t start = pos_;
  auto error = [&] { return fail(Context::Doctype, start); };
  pos_ += 9;
  std::string_view name, id;
  bool has_id = false;
  if (!consume_spaces() || !consume_name(name)) return error();
  skip_spaces();
  if (!parse_external_id(id, has_id)) return error();
  skip_spaces();
  if (at_end()) {
    cause_ = "unexpected end of stream";
    return error();
  }
  unsigned char c = cur();
  if (c != '[' && c != '>') {
    cause_ = "expected '[', '>' not '" + char_at(pos_) + "' at " + position(pos_);
    return error();
  }
  ++pos_;
  // '[' opens an internal subset, read in the Dtd state until ']'; '>' ends the DOCTYPE with none.
  // The name goes out as local and the ExternalID text as value.
  return emit(t, c == '[' ? TokenKind::DtdStart : TokenKind::EmptyDtd, start, name, id, has_id);
}

// EntityDecl ::= '<!ENTITY' S Name S EntityDef S? '>'
//              | '<!ENTITY' S '%' S Name S PEDef S? '>'
bool Tokenizer::parse_entity_decl(Token& t) {
  const size_t start = pos_;
  auto error = [&] { return fail(Context::Entity, start); };
  pos_ += 8;
  if (!consume_spaces()) return error();
  bool general = true;
  // A '%' after the first space marks a parameter entity, which needs white space again before its
  // name.
  if (!at_end() && cur() == '%') {
    ++pos_;
    general = false;
    if (!consume_spaces()) return error();
  }
  std::string_view name, definition;
  if (!consume_name(name) || !consume_spaces()) return error();
  if (at_end()) {
    cause_ = "unexpected end of stream";
    return error();
  }
  unsigned char c = cur();
  if (c == '"' || c == '\'') {
    char quote = static_cast<char>(c);
    ++pos_;
    // An internal entity's value is the raw text between the quotes, with no references expanded.
    consume_bytes_until(quote, definition);
    if (!consume_byte(quote)) return error();
  } else if (c == 'S' || c == 'P') {
    bool has_id = false;
    if (!parse_external_id(definition, has_id)) return error();
    if (!has_id) {
      cause_ = "invalid ExternalID";
      return error();
    }
    // NDATA is only read for general entities; after a parameter entity's ExternalID a following
    // 'N' makes consume_byte('>') fail.
    if (general) {
      skip_spaces();
      if (starts_with("NDATA")) {
        pos_ += 5;
        if (!consume_spaces() || !skip_name()) return error();
      }
    }
  } else {
    cause_ = "expected quote mark not '" + char_at(pos_) + "' at " + position(pos_);
    return error();
  }
  skip_spaces();
  if (!consume_byte('>')) return error();
  // The token does not record whether the entity was a parameter entity or carried NDATA.
  return emit(t, TokenKind::EntityDeclaration, start, name, definition, true);
}

// "]" S? ">" ending the internal subset.
bool Tokenizer::parse_dtd_end(Token& t) {
  const size_t start = pos_;
  ++pos_;
  skip_spaces();
  if (at_end()) {
    cause_ = "unexpected end of stream";
    return fail(Context::Doctype, start);
  }
  if (cur() != '>') {
    cause_ = "expected '>' not '" + char_at(pos_) + "' at " + position(pos_);
    return fail(Context::Doctype, start);
  }
  ++pos_;
  return emit(t, TokenKind::DtdEnd, start, {}, {}, false);
}

// <!ELEMENT, <!ATTLIST and <!NOTATION are skipped up to their ">".
bool Tokenizer::skip_markup_decl() {
  const size_t start = pos_;
  std::string_view skipped;
  // The body is not checked: the first '>' ends the declaration, and no token is produced.
  consume_bytes_until('>', skipped);
  if (at_end()) return unknown_token(start);
  ++pos_;
  return true;
}

// '<' QName
bool Tokenizer::parse_element_start(Token& t) {
  const size_t start = pos_;
  ++pos_;
  // Only '<' and the name are consumed; attributes and the closing '>' or '/>' come as further
  // tokens from the Attributes state.
  if (!consume_qname(t.prefix, t.local)) return fail(Context::Element, start);
  return emit_tag(t, TokenKind::ElementStart, start);
}

// ETag ::= '</' QName S? '>'
bool Tokenizer::parse_close_element(Token& t) {
  const size_t start = pos_;
  pos_ += 2;
  if (!consume_qname(t.prefix, t.local)) return fail(Context::Element, start);
  skip_spaces();
  if (!consume_byte('>')) return fail(Context::Element, start);
  return emit_tag(t, TokenKind::ElementEndClose, start);
}

// Inside a start tag: (S Attribute)* S? then ">" or "/>".
bool Tokenizer::parse_attribute(Token& t) {
  const size_t token_start = pos_;
  // Recorded before skipping, because an attribute must follow white space while '>' and '/>' need
  // none.
  const bool has_space = starts_with_space();
  skip_spaces();
  // Fields of the previous token are cleared, as the same Token may be passed in again.
  t.prefix = t.local = t.value = {};
  t.has_value = false;
  if (!at_end()) {
    const size_t start = pos_;
    if (cur() == '/') {
      ++pos_;
      if (!consume_byte('>')) return fail(Context::Attribute, token_start);
      t.kind = TokenKind::ElementEndEmpty;
      t.offset = start;
      // For tag ends the offset and span start at the '/' or '>' itself, after any white space.
      t.span = std::string_view(src_ + start, 2);
      return true;
    }
    if (cur() == '>') {
      ++pos_;
      t.kind = TokenKind::ElementEndOpen;
      t.offset = start;
      t.span = std::string_view(src_ + start, 1);
      return true;
    }
  }
  if (!has_space) {
    if (at_end()) {
      cause_ = "unexpected end of stream";
    } else {
      cause_ = "expected space not '" + char_at(pos_) + "' at " + position(token_start);
    }
    return fail(Context::Attribute, token_start);
  }
  const size_t start = pos_;
  char quote = '"';
  // The attribute's offset and span start at its name, after the white space.
  if (!consume_qname(t.prefix, t.local) || !consume_eq() || !consume_quote(quote)) {
    return fail(Context::Attribute, token_start);
  }
  bool ampersand = false;
  bool line_break = false;
  // Stops on the closing quote of the same kind, or on '<', after which the quote check in
  // consume_byte fails.
  auto stop = [quote, &ampersand, &line_break](size_t, unsigned char b) {
    ampersand |= b == '&';
    line_break |= b < 0x20;  // (the other control bytes fail before this is asked)
    return b == static_cast<unsigned char>(quote) || b == '<';
  };
  if (!consume_chars(stop, t.value) || !consume_byte(quote)) return fail(Context::Attribute, token_start);
  // The flags record whether the raw value holds an '&' or any TAB, LF or CR byte; the value
  // itself is left as written.
  t.has_ampersand = ampersand;
  t.has_line_break = line_break;
  t.kind = TokenKind::Attribute;
  t.offset = start;
  t.span = std::string_view(src_ + start, pos_ - start);
  t.has_value = true;
  return true;
}

// CDSect ::= '<![CDATA[' (Char* - (Char* ']]>' Char*)) ']]>'
bool Tokenizer::parse_cdata(Token& t) {
  const size_t start = pos_;
  pos_ += 9;
  auto stop = [&](size_t i, unsigned char b) {
    // Stops at the first ']]>'; '<' and '&' are plain text here.
    return b == ']' && size_ - i >= 3 && src_[i + 1] == ']' && src_[i + 2] == '>';
  };
  std::string_view text;
  if (!consume_chars(stop, text) || !skip_string("]]>")) return fail(Context::Cdata, start);
  return emit(t, TokenKind::Cdata, start, {}, text, true);
}

namespace {

// The index of the first byte at or after i that text_stop marks (or a
// byte that merely may be one: TAB, LF and CR), or an "&", or the size.
size_t find_text_stop(const unsigned char* p, size_t i, size_t size) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bytes below 0x20: max(v, 0x20) differs from v.
    const __m128i control = _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, space), v), _mm_set1_epi8(-1));
    // A lane is a hit if it holds '<', '>', EF, '&' or a byte below 0x20, the same set the scalar
    // loop stops on.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, ef), _mm_cmpeq_epi8(v, amp)),
                                                  control));
    // movemask packs each lane's top bit into an int; the lowest set bit is the first hit, so a
    // hit in lane 5 returns i + 5.
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < size && !text_stop[p[i]] && p[i] >= 0x20 && p[i] != '&') ++i;
  return i;
}

}  // namespace

// Character data up to the next "<" or the end; "]]>" may not occur in it.
bool Tokenizer::parse_text(Token& t) {
  const size_t start = pos_;
  const auto* p = reinterpret_cast<const unsigned char*>(src_);
  size_t i = pos_;
  bool has_gt = false;
  bool ampersand = false;
  for (;;) {
    i = find_text_stop(p, i, size_);
    // TAB, LF, CR and '&' stop the fast scan only so they can be seen here; they belong to the
    // text and scanning resumes after them.
    if (i < size_ && (p[i] == '\t' || p[i] == '\n' || p[i] == '\r' || p[i] == '&')) {
      ampersand |= p[i] == '&';
      ++i;
      continue;
    }
    // The '<' is left for the next call, which reads it as markup.
    if (i >= size_ || p[i] == '<') break;
    // '>' is allowed but noted, so the search for ']]>' below runs only on text that contains one.
    if (p[i] == '>') {
      has_gt = true;
    } else if (p[i] != 0xEF || is_nonchar_ffff(src_, size_, i)) {
      pos_ = i;
      non_xml_char_at(i);
      return fail(Context::CharData, start);
    }
    ++i;
  }
  pos_ = i;
  std::string_view text(src_ + start, i - start);
  // For 'a]]>b' the '>' sets has_gt and find returns 1, so the text is refused.
  if (has_gt && text.find("]]>") != npos) {
    cause_ = "']]>' is not allowed inside a character data";
    return fail(Context::CharData, start);
  }
  t.kind = TokenKind::Text;
  t.offset = start;
  t.span = text;
  t.prefix = t.local = {};
  // Text goes out as written, white space only included; references are not expanded, only flagged
  // through has_ampersand.
  t.value = text;
  t.has_value = true;
  t.has_ampersand = ampersand;
  return true;
}

bool Tokenizer::emit(Token& t, TokenKind kind, size_t start, std::string_view local, std::string_view value,
                     bool has_value) {
  // emit_tag clears the value first, after which the fields are set for kinds that carry no QName,
  // so the prefix is always empty.
  emit_tag(t, kind, start);
  t.prefix = {};
  t.local = local;
  t.value = value;
  t.has_value = has_value;
  return true;
}

// Leaves prefix and local untouched, so element tokens keep what consume_qname wrote; it must run
// after the token is fully consumed, as the span ends at the current position.
bool Tokenizer::emit_tag(Token& t, TokenKind kind, size_t start) {
  t.kind = kind;
  t.offset = start;
  t.span = std::string_view(src_ + start, pos_ - start);
  t.value = {};
  t.has_value = false;
  return true;
}

// ---- The state machine.

// "<?" at the current position. "<?xml " is the form of the declaration,
// whose one place is the very start. Inside the root every "xml" target is
// refused, whatever follows it: the writer's form of such a processing
// instruction would read as a misplaced declaration.
bool Tokenizer::parse_pi_checked(Token& t, bool in_root) {
  // Inside the root a PI whose target is exactly 'xml' is refused: '<?xml?>' fails, '<?xml-x?>'
  // passes. Outside it only '<?xml ' is refused, the form the declaration begins with.
  const bool declaration = in_root ? starts_with_xml_target() : starts_with("<?xml ");
  return declaration ? unknown_token(pos_) : parse_pi(t);
}

// Outside the root element comments, processing instructions and white
// space may stand anywhere; the rest is the state's own.
Tokenizer::Step Tokenizer::outside_root(Token& t) {
  // Spaces between top-level parts produce no token; Again makes next loop on.
  if (starts_with_space()) {
    skip_spaces();
    return Step::Again;
  }
  if (starts_with("<!--")) return parse_comment(t) ? Step::Token : Step::Failed;
  if (starts_with("<?")) return parse_pi_checked(t, false) ? Step::Token : Step::Failed;
  bool ok = false;
  switch (state_) {
    case State::AfterDeclaration:
      // Without a DOCTYPE the state moves on without consuming, and the same position is read
      // again as AfterDtd.
      if (!starts_with("<!DOCTYPE")) {
        state_ = State::AfterDtd;
        return Step::Again;
      }
      ok = parse_doctype(t);
      if (ok) state_ = t.kind == TokenKind::DtdStart ? State::Dtd : State::AfterDtd;
      break;

    case State::Dtd:
      if (starts_with("<!ENTITY")) {
        ok = parse_entity_decl(t);
      } else if (starts_with("]")) {
        ok = parse_dtd_end(t);
        if (ok) state_ = State::AfterDtd;
      } else if (starts_with("<!ELEMENT") || starts_with("<!ATTLIST") || starts_with("<!NOTATION")) {
        // Skipped declarations yield no token, so the loop goes on to the next part of the subset.
        return skip_markup_decl() ? Step::Again : Step::Failed;
      } else {
        ok = unknown_token(pos_);
      }
      break;

    case State::AfterDtd:
      // Only a start tag may begin the root; other '<!' forms, a second DOCTYPE among them, fail
      // here.
      if (starts_with("<") && !starts_with("<!")) {
        state_ = State::Attributes;
        ok = parse_element_start(t);
      } else {
        ok = unknown_token(pos_);
      }
      break;

    // After the root only white space, comments and PIs, handled above, are accepted.
    default:  // AfterElements
      ok = unknown_token(pos_);
  }
  return ok ? Step::Token : Step::Failed;
}

bool Tokenizer::next(Token& t) {
  for (;;) {
    if (state_ == State::End) return false;
    // Reaching the end stops the stream in any state; no error is set on this path, whatever depth
    // of elements is still open.
    if (at_end()) {
      state_ = State::End;
      return false;
    }
    bool ok = false;
    switch (state_) {
      case State::Elements:
        if (cur() != '<') {
          ok = parse_text(t);
        } else if (pos_ + 1 >= size_) {
          ok = unknown_token(pos_);
        } else {
          switch (src_[pos_ + 1]) {
            case '!':
              if (starts_with("<!--")) {
                ok = parse_comment(t);
              } else if (starts_with("<![CDATA[")) {
                ok = parse_cdata(t);
              } else {
                ok = unknown_token(pos_);
              }
              break;
            case '?':
              ok = parse_pi_checked(t, true);
              break;
            case '/':
              // The depth is lowered before the end tag is parsed; at zero the root has closed and
              // the state becomes AfterElements. The guard keeps it from going below zero.
              if (depth_ > 0) --depth_;
              state_ = depth_ == 0 ? State::AfterElements : State::Elements;
              ok = parse_close_element(t);
              break;
            default:
              state_ = State::Attributes;
              ok = parse_element_start(t);
          }
        }
        break;

      case State::Attributes:
        ok = parse_attribute(t);
        // Only '>' opens a level: for '<a><b/></a>' the '>' after a gives depth 1, '/>' after b
        // leaves it at 1, and '</a' brings it to 0. An empty root '<a/>' stays at 0 and goes
        // straight to AfterElements.
        if (ok && t.kind != TokenKind::Attribute) {
          if (t.kind == TokenKind::ElementEndOpen) ++depth_;
          state_ = depth_ == 0 ? State::AfterElements : State::Elements;
        }
        break;

      case State::Declaration:
        // The state moves on before the check, so the declaration is only tried once; without
        // '<?xml ' nothing is consumed and the loop goes on in AfterDeclaration.
        state_ = State::AfterDeclaration;
        if (starts_with("<?xml ")) {
          ok = parse_declaration(t);
          break;
        }
        continue;

      case State::AfterDeclaration:
      case State::Dtd:
      case State::AfterDtd:
      case State::AfterElements: {
        const Step step = outside_root(t);
        if (step == Step::Again) continue;
        ok = step == Step::Token;
        break;
      }

      case State::End:
        return false;
    }
    if (!ok) {
      // A default message in case no error was recorded; an existing one is kept.
      if (error_.empty()) error_ = "unknown token at " + position(pos_);
      // After a failure every later call returns false at once, and error_ keeps the first
      // failure's message.
      state_ = State::End;
      pos_ = size_;
      return false;
    }
    return true;
  }
}

}  // namespace korvel::xml
