// Document::parse on the tokenizer, reference decoding and
// attribute value normalisation.
//
// Nothing of the source is copied: the whole input becomes one Str, and
// every name, tag, text, comment and value of the tree is a slice of it
// (a decoded or normalised value, which differs from its source, is the
// only text with a buffer of its own).

#include <cstring>
#include <utility>

#include "korvel/tree/node.h"
#include "korvel/tree/tokenizer.h"
#include "korvel/text/text.h"

namespace korvel {

namespace {

using xml::Token;
using xml::TokenKind;

ParseError error(ParseError::Kind kind, std::string payload = {}) { return ParseError{kind, std::move(payload)}; }

bool is_xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The value of a character reference's number text ("#" removed): "x" and
// hexadecimal digits, or decimal digits, each optionally after one "+";
// the value must fit 32 bits and be an XML character.
bool char_ref_value(std::string_view text, char32_t& out) {
  unsigned base = 10;
  if (text.starts_with('x')) {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char ch : text) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
    if (value > UINT32_MAX) return false;
  }
  if (!is_xml_char(static_cast<uint32_t>(value))) return false;
  out = static_cast<char32_t>(value);
  return true;
}

// The element's or attribute's name: "prefix:local", or local alone when
// the prefix is empty. Both are slices of the source, so the name is too.
Str qualified_name(const Str& source, const char* base, std::string_view prefix, std::string_view local) {
  const char* begin = prefix.empty() ? local.data() : prefix.data();
  return source.slice(static_cast<size_t>(begin - base), static_cast<size_t>(local.data() + local.size() - begin));
}

// Builds the tree from the token stream.
class Builder {
 public:
  explicit Builder(Str source) : source_(std::move(source)), base_(source_.data()) {}

  std::expected<Document, ParseError> run(bool bom) {
    const std::string_view text = source_.view();
    xml::Tokenizer tokenizer(text);
    Token t;
    while (tokenizer.next(t)) {
      switch (t.kind) {
        case TokenKind::Declaration:
          break;
        case TokenKind::ProcessingInstruction:
          if (!frames_.empty()) {
            pending_.emplace_back(ProcessingInstruction{
                slice(t.local), t.has_value ? OptStr(slice(t.value)) : OptStr()});
          }
          break;
        case TokenKind::Comment:
          if (!frames_.empty()) pending_.emplace_back(Comment{slice(t.value)});
          break;
        case TokenKind::DtdStart:
        case TokenKind::EmptyDtd:
        case TokenKind::EntityDeclaration:
        case TokenKind::DtdEnd:
          return std::unexpected(error(ParseError::Kind::DoctypeNotAllowed));
        case TokenKind::ElementStart:
          frames_.emplace_back(qualified_name(source_, base_, t.prefix, t.local), t.offset, pending_.size());
          break;
        case TokenKind::Attribute: {
          Str raw = slice(t.value);
          std::expected<Str, ParseError> value =
              t.value.find_first_of("\t\n\r") != std::string_view::npos
                  ? decode_references(Str(normalize_attribute_value(t.value)))
                  : decode_references(raw);
          if (!value) return std::unexpected(std::move(value.error()));
          attributes_.push_back(Attribute{qualified_name(source_, base_, t.prefix, t.local), std::move(*value)});
          break;
        }
        case TokenKind::ElementEndOpen:
          take_attributes();
          frames_.back().element.raw_start = slice_to(frames_.back().offset, t.offset + t.span.size());
          break;
        case TokenKind::ElementEndEmpty: {
          take_attributes();
          Frame& frame = frames_.back();
          frame.element.raw_start = slice_to(frame.offset, t.offset + t.span.size());
          finish(t.offset + t.span.size());
          break;
        }
        case TokenKind::ElementEndClose: {
          Frame& frame = frames_.back();
          Element& e = frame.element;
          const size_t count = pending_.size() - frame.children_begin;
          if (count != 0) {
            e.children.reserve(count);
            for (size_t i = frame.children_begin; i < pending_.size(); ++i) {
              e.children.push_back(std::move(pending_[i]));
            }
            pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(frame.children_begin), pending_.end());
          }
          const std::string_view tag = t.span;
          const std::string_view name = e.name.view();
          const bool canonical = tag.size() == name.size() + 3 && tag.starts_with("</") && tag.ends_with('>') &&
                                 tag.substr(2, name.size()) == name;
          if (!canonical) e.raw_end = slice(tag);
          finish(t.offset + t.span.size());
          break;
        }
        case TokenKind::Text: {
          Str raw = slice(t.value);
          if (std::memchr(t.value.data(), '&', t.value.size()) == nullptr) {
            Str text = raw;
            pending_.emplace_back(std::in_place_type<Text>, std::move(text), std::move(raw));
            break;
          }
          std::expected<Str, ParseError> decoded = decode_references(raw);
          if (!decoded) return std::unexpected(std::move(decoded.error()));
          pending_.emplace_back(std::in_place_type<Text>, std::move(*decoded), std::move(raw));
          break;
        }
        case TokenKind::Cdata:
          pending_.emplace_back(CData{slice(t.value)});
          break;
      }
    }
    if (tokenizer.failed()) return std::unexpected(error(ParseError::Kind::NotWellFormed, tokenizer.error()));
    if (!frames_.empty()) {
      return std::unexpected(
          error(ParseError::Kind::NotWellFormed, "<" + frames_.back().element.name.str() + "> is never closed"));
    }
    if (!has_root_) return std::unexpected(error(ParseError::Kind::NoRoot));
    Document doc;
    doc.prolog = source_.slice(0, root_start_);
    doc.root = std::move(root_);
    doc.epilog = source_.slice(root_end_);
    doc.bom = bom;
    return doc;
  }

 private:
  struct Frame {
    Frame(Str name, size_t offset, size_t children_begin)
        : element(std::move(name), NodeId::next()), offset(offset), children_begin(children_begin) {}
    Element element;
    size_t offset;          // of the start tag's "<"
    size_t children_begin;  // where this element's children start in pending_
  };

  Str slice(std::string_view piece) const {
    return source_.slice(static_cast<size_t>(piece.data() - base_), piece.size());
  }
  Str slice_to(size_t begin, size_t end) const { return source_.slice(begin, end - begin); }

  // The attributes read since the innermost start tag began, moved into
  // an allocation of their exact size.
  void take_attributes() {
    if (attributes_.empty()) return;
    std::vector<Attribute>& dst = frames_.back().element.attributes;
    dst.reserve(attributes_.size());
    for (Attribute& a : attributes_) dst.push_back(std::move(a));
    attributes_.clear();
  }

  // Step 3: the innermost element, finished, joins its parent's children
  // or is the root; its frame is closed.
  void finish(size_t end) {
    Frame& frame = frames_.back();
    if (frames_.size() > 1) {
      pending_.emplace_back(std::move(frame.element));
    } else {
      root_ = std::move(frame.element);
      root_start_ = frame.offset;
      root_end_ = end;
      has_root_ = true;
    }
    frames_.pop_back();
  }

  Str source_;
  const char* base_;
  std::vector<Frame> frames_;
  // The children read so far of every open element, innermost last; each
  // frame knows where its own begin.
  std::vector<Node> pending_;
  std::vector<Attribute> attributes_;
  Element root_;
  size_t root_start_ = 0;
  size_t root_end_ = 0;
  bool has_root_ = false;
};

constexpr std::string_view bom_bytes = "\xEF\xBB\xBF";

std::expected<Document, ParseError> too_large() {
  return std::unexpected(error(ParseError::Kind::NotWellFormed, "document larger than 4 GiB"));
}

std::expected<Document, ParseError> bad_utf8(size_t at) {
  return std::unexpected(error(ParseError::Kind::NotWellFormed, "invalid UTF-8 at byte " + std::to_string(at)));
}

}  // namespace

std::string ParseError::message() const {
  switch (kind) {
    case Kind::NotWellFormed:
      return "not well-formed XML: " + payload;
    case Kind::DoctypeNotAllowed:
      return "document type declarations are not allowed";
    case Kind::UndeclaredEntity:
      return "undeclared entity &" + payload + ";";
    case Kind::BadCharRef:
      return "character reference &#" + payload + "; is not an XML character";
    case Kind::NoRoot:
      return "no root element";
  }
  return "unknown parse error";
}

std::expected<Str, ParseError> decode_references(const Str& text) {
  const std::string_view s = text.view();
  if (s.empty()) return text;  // (its data may be null, which memchr must not see)
  const char* amp = static_cast<const char*>(std::memchr(s.data(), '&', s.size()));
  if (amp == nullptr) return text;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  size_t at = static_cast<size_t>(amp - s.data());
  while (true) {
    out.append(s.data() + pos, at - pos);
    const std::string_view rest = s.substr(at + 1);
    const void* semi = std::memchr(rest.data(), ';', rest.size());
    if (semi == nullptr) return std::unexpected(error(ParseError::Kind::UndeclaredEntity, std::string(rest)));
    const std::string_view name = rest.substr(0, static_cast<size_t>(static_cast<const char*>(semi) - rest.data()));
    if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name.starts_with('#')) {
      char32_t c = 0;
      if (!char_ref_value(name.substr(1), c)) {
        return std::unexpected(error(ParseError::Kind::BadCharRef, std::string(name.substr(1))));
      }
      append_utf8(out, c);
    } else {
      return std::unexpected(error(ParseError::Kind::UndeclaredEntity, std::string(name)));
    }
    pos = at + 1 + name.size() + 1;
    const void* next = std::memchr(s.data() + pos, '&', s.size() - pos);
    if (next == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(next) - s.data());
  }
  out.append(s.data() + pos, s.size() - pos);
  return Str(std::move(out));
}

std::string normalize_attribute_value(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  if (text.size() > Str::max_size) return too_large();
  if (size_t bad = invalid_utf8_at(text); bad != std::string_view::npos) return bad_utf8(bad);
  const bool bom = text.starts_with(bom_bytes);
  if (bom) text.remove_prefix(bom_bytes.size());
  return Builder(Str(text)).run(bom);
}

std::expected<Document, ParseError> Document::parse(std::string&& text) {
  if (text.size() > Str::max_size) return too_large();
  if (size_t bad = invalid_utf8_at(text); bad != std::string_view::npos) return bad_utf8(bad);
  const bool bom = std::string_view(text).starts_with(bom_bytes);
  Str whole(std::move(text));
  Str source = bom ? whole.slice(bom_bytes.size()) : std::move(whole);
  return Builder(std::move(source)).run(bom);
}

}  // namespace korvel
