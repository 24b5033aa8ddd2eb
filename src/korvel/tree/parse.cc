// Document::parse on the tokenizer, reference decoding and
// attribute value normalisation.
//
// Nothing of the source is copied: the document takes over the input, and
// every name, tag, text, comment and value of the tree is a slice of it (a
// decoded or normalised value, which differs from its source, is the only
// text with bytes of its own).

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/tree/node.h"
#include "korvel/tree/internal/storage.h"
#include "korvel/tree/internal/tokenizer.h"
#include "korvel/tree/xml_chars.h"
#include "korvel/text/text.h"

namespace korvel {

namespace {

using xml::Token;
using xml::TokenKind;

ParseError error(ParseError::Kind kind, std::string payload = {}) { return ParseError{kind, std::move(payload)}; }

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
  if (!is_xml_char(static_cast<char32_t>(value))) return false;
  out = static_cast<char32_t>(value);
  return true;
}

struct MarkupCounts {
  uint64_t tags = 0;    // "<"
  uint64_t equals = 0;  // "="
};

// One pass over the markup, sixteen bytes at a time where it can: the
// matches of each byte lane are summed in 8 bits for up to 255 blocks, then
// added up.
MarkupCounts count_markup(std::string_view text) {
  MarkupCounts counts;
  const char* at = text.data();
  const char* const end = at + text.size();
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i eq = _mm_set1_epi8('=');
  const __m128i zero = _mm_setzero_si128();
  auto total = [&](__m128i lanes) {
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  };
  while (end - at >= 16) {
    __m128i tags = zero;
    __m128i equals = zero;
    for (int i = 0; i < 255 && end - at >= 16; ++i, at += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      tags = _mm_sub_epi8(tags, _mm_cmpeq_epi8(block, lt));
      equals = _mm_sub_epi8(equals, _mm_cmpeq_epi8(block, eq));
    }
    counts.tags += total(tags);
    counts.equals += total(equals);
  }
#endif
  for (; at != end; ++at) {
    counts.tags += *at == '<';
    counts.equals += *at == '=';
  }
  return counts;
}

// The element's or attribute's name: "prefix:local", or local alone when
// the prefix is empty; a slice of the source either way.
std::string_view qualified_name(std::string_view prefix, std::string_view local) {
  const char* begin = prefix.empty() ? local.data() : prefix.data();
  return {begin, static_cast<size_t>(local.data() + local.size() - begin)};
}

std::string_view local_part(std::string_view qualified) { return qualified.substr(qualified.find(':') + 1); }

// Builds the tables from the token stream. Each element's children gather
// on one scratch stack while it is open and move into the children table
// in one piece, at their final size, when it closes.
class Builder {
 public:
  explicit Builder(internal::DocumentStorage& s) : s_(s) {}

  std::optional<ParseError> run() {
    const std::string_view text(s_.base, s_.source_size);
    reserve(text);
    xml::Tokenizer tokenizer(text);
    std::optional<ParseError> failed = read(tokenizer);
    if (failed) {
      skim(tokenizer);
    } else if (tokenizer.failed()) {
      failed = error(ParseError::Kind::NotWellFormed, tokenizer.error());
    } else if (!frames_.empty()) {
      std::string payload = "<";
      payload += frames_.back().name;
      payload += "> is never closed";
      failed = error(ParseError::Kind::NotWellFormed, std::move(payload));
    } else if (s_.root == internal::none) {
      return error(ParseError::Kind::NoRoot);
    } else {
      s_.raw_ends.sort();
      s_.raw_starts.sort();
      return std::nullopt;
    }
    failed->unclosed = unclosed();
    return failed;
  }

 private:
  struct Frame {
    uint32_t slot;
    std::string_view name;
    size_t offset;          // of the start tag's "<"
    size_t children_begin;  // where this element's children start in pending_
  };

  // The tree from the tokens, up to the end of the markup, the tokenizer's
  // error, or an error of the tree's own.
  std::optional<ParseError> read(xml::Tokenizer& tokenizer) {
    Token t;
    while (tokenizer.next(t)) {
      switch (t.kind) {
        case TokenKind::Declaration:
          break;
        case TokenKind::ProcessingInstruction:
          if (!frames_.empty()) {
            const uint32_t n = leaf(NodeType::ProcessingInstruction, t.local);
            if (t.has_value) {
              s_.node(n).flags |= internal::has_content;
              s_.content.add(n, t.value);
            }
          }
          break;
        case TokenKind::Comment:
          if (!frames_.empty()) leaf(NodeType::Comment, t.value);
          break;
        case TokenKind::DtdStart:
        case TokenKind::EmptyDtd:
        case TokenKind::EntityDeclaration:
        case TokenKind::DtdEnd:
          return error(ParseError::Kind::DoctypeNotAllowed);
        case TokenKind::ElementStart:
          start_element(qualified_name(t.prefix, t.local), t.offset);
          break;
        case TokenKind::Attribute: {
          std::string_view value = t.value;
          std::string normalized;
          if (t.has_line_break) {
            normalized = normalize_attribute_value(value);
            value = normalized;
          }
          if (t.has_ampersand) {
            scratch_.clear();
            std::expected<bool, ParseError> changed = decode_references(value, scratch_);
            if (!changed) return std::move(changed.error());
            value = s_.blocks.copy(scratch_);
          } else if (t.has_line_break) {
            value = s_.blocks.copy(normalized);
          }
          s_.attributes.push_back(Attribute{qualified_name(t.prefix, t.local), value});
          ++s_.element_of(NodeRef{frames_.back().slot}).attr_count;
          break;
        }
        case TokenKind::ElementEndOpen:
          set_raw_start(t.offset + t.span.size());
          break;
        case TokenKind::ElementEndEmpty: {
          set_raw_start(t.offset + t.span.size());
          s_.node(frames_.back().slot).more |= internal::empty_tag;
          s_.element_of(NodeRef{frames_.back().slot}).child_begin = static_cast<uint32_t>(s_.children.size());
          finish(t.offset + t.span.size());
          break;
        }
        case TokenKind::ElementEndClose: {
          const Frame& frame = frames_.back();
          internal::ElementRecord& e = s_.element_of(NodeRef{frame.slot});
          const size_t count = pending_.size() - frame.children_begin;
          e.child_begin = static_cast<uint32_t>(s_.children.size());
          e.child_count = static_cast<uint32_t>(count);
          s_.children.append(pending_.data() + frame.children_begin, pending_.data() + pending_.size());
          pending_.resize(frame.children_begin);
          const std::string_view tag = t.span;
          const std::string_view name = frame.name;
          const bool canonical = tag.size() == name.size() + 3 && tag.starts_with("</") && tag.ends_with('>') &&
                                 tag.substr(2, name.size()) == name;
          if (!canonical) {
            s_.node(frame.slot).flags |= internal::has_raw_end;
            s_.raw_ends.add(frame.slot, tag);
            end_tag_read(t.local);
          }
          finish(t.offset + t.span.size());
          break;
        }
        case TokenKind::Text: {
          const uint32_t n = leaf(NodeType::Text, t.value);
          s_.node(n).flags |= internal::has_raw;
          if (t.has_ampersand) {
            scratch_.clear();
            std::expected<bool, ParseError> changed = decode_references(t.value, scratch_);
            if (!changed) return std::move(changed.error());
            s_.node(n).flags |= internal::decoded;
            s_.decoded.add(n, s_.blocks.copy(scratch_));
          }
          break;
        }
        case TokenKind::Cdata:
          leaf(NodeType::CData, t.value);
          break;
      }
    }
    return std::nullopt;
  }

  // After the tree stopped at a document type or a reference, the rest of
  // the markup read for the elements it leaves open (ParseError::Unclosed),
  // and for nothing else: no node, no NodeId.
  void skim(xml::Tokenizer& tokenizer) {
    Token t;
    while (tokenizer.next(t)) {
      switch (t.kind) {
        case TokenKind::ElementStart:
          frames_.push_back({internal::none, qualified_name(t.prefix, t.local), t.offset, 0});
          break;
        case TokenKind::ElementEndEmpty:
          frames_.pop_back();
          break;
        case TokenKind::ElementEndClose:
          end_tag_read(t.local);
          frames_.pop_back();
          break;
        default:
          break;
      }
    }
  }

  // An end tag that is not exactly "</name>" of the innermost element: the
  // first whose local name differs is kept (a canonical one cannot differ).
  void end_tag_read(std::string_view local) {
    if (misnamed_depth_ != 0) return;
    const std::string_view open = local_part(frames_.back().name);
    if (local == open) return;
    misnamed_ = open;
    misnamed_depth_ = frames_.size();
  }

  ParseError::Unclosed unclosed() const {
    if (misnamed_depth_ != 0) return {std::string(misnamed_), misnamed_depth_, true};
    if (frames_.empty()) return {};
    return {std::string(local_part(frames_.back().name)), frames_.size(), false};
  }

  // Every node costs at least one "<" but texts, which sit between two
  // tags; every attribute one "=". Reserved room that a parse never writes
  // costs address space, not memory.
  void reserve(std::string_view text) {
    const MarkupCounts counts = count_markup(text);
    const auto tags = static_cast<size_t>(counts.tags);
    const auto equals = static_cast<size_t>(counts.equals);
    s_.slots.reserve(3 * tags + 1);
    s_.children.reserve(2 * tags);
    s_.attributes.reserve(equals);
  }

  uint32_t parent() const {
    return frames_.empty() ? internal::none : frames_.back().slot;
  }

  // A child of the innermost open element whose main slice is a piece of
  // the source.
  uint32_t leaf(NodeType type, std::string_view piece) {
    const uint32_t n = s_.add_node(type, parent(), internal::attached);
    internal::NodeRecord& node = s_.node(n);
    node.offset = static_cast<uint32_t>(piece.data() - s_.base);
    node.size = static_cast<uint32_t>(piece.size());
    pending_.push_back(NodeRef{n});
    return n;
  }

  void start_element(std::string_view name, size_t offset) {
    const uint32_t p = parent();
    const uint32_t n = s_.add_node(NodeType::Element, p, internal::attached);
    internal::NodeRecord& node = s_.node(n);
    node.offset = static_cast<uint32_t>(name.data() - s_.base);
    node.kind = kind_of_name(name);
    s_.element_of(NodeRef{n}).attr_begin = static_cast<uint32_t>(s_.attributes.size());
    // The NodeId is the parse's first plus the ordinal (see build).
    s_.next_ordinal(n);
    if (p != internal::none) pending_.push_back(NodeRef{n});
    frames_.push_back({n, name, offset, pending_.size()});
  }

  void set_raw_start(size_t end) {
    const Frame& frame = frames_.back();
    internal::NodeRecord& n = s_.node(frame.slot);
    n.flags |= internal::has_raw_start;
    if (n.offset != frame.offset + 1) {
      n.flags |= internal::raw_start_apart;
      s_.raw_starts.add(frame.slot, std::string_view(s_.base + frame.offset, end - frame.offset));
    }
  }

  // The innermost element is finished: it already sits among its parent's
  // children, or it is the root.
  void finish(size_t end) {
    const Frame& frame = frames_.back();
    if (frames_.size() == 1) {
      s_.root = frame.slot;
      s_.prolog_end = frame.offset;
      s_.epilog_begin = end;
    }
    frames_.pop_back();
  }

  internal::DocumentStorage& s_;
  std::vector<Frame> frames_;
  // The children read so far of every open element, innermost last; each
  // frame knows where its own begin.
  std::vector<NodeRef> pending_;
  std::string scratch_;
  // The element that the first end tag naming another one closed, and the
  // elements open then (0: no such end tag yet).
  std::string_view misnamed_;
  size_t misnamed_depth_ = 0;
};

constexpr std::string_view bom_bytes = "\xEF\xBB\xBF";

constexpr size_t max_source_size = UINT32_MAX;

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

std::expected<bool, ParseError> decode_references(std::string_view s, std::string& out) {
  if (s.empty()) return false;  // (its data may be null, which memchr must not see)
  const char* amp = static_cast<const char*>(std::memchr(s.data(), '&', s.size()));
  if (amp == nullptr) return false;
  out.reserve(out.size() + s.size());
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
  return true;
}

std::string normalize_attribute_value(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

namespace {

std::expected<Document, ParseError> build(std::string&& text) {
  Document doc;
  internal::DocumentStorage& s = internal::mutable_storage(doc);
  s.buffer = std::move(text);
  s.bom = std::string_view(s.buffer).starts_with(bom_bytes);
  const size_t skip = s.bom ? bom_bytes.size() : 0;
  s.base = s.buffer.data() + skip;
  s.source_size = s.buffer.size() - skip;
  std::optional<ParseError> failed = Builder(s).run();
  // Every start tag read takes its NodeId, also in a parse that fails; the
  // parse takes them as one block, in the order of the start tags.
  if (const uint32_t count = s.element_count; count != 0) {
    s.id_runs.push_back({internal::take_node_ids(count), 0, count});
    s.sorted_runs.push_back({s.id_runs.back().first_id, 0});
  }
  if (failed) return std::unexpected(std::move(*failed));
  return doc;
}

}  // namespace

std::expected<Document, ParseError> Document::parse(std::string&& text) {
  if (text.size() > max_source_size) return too_large();
  if (size_t bad = invalid_utf8_at(text); bad != std::string_view::npos) return bad_utf8(bad);
  return build(std::move(text));
}

std::expected<Document, ParseError> Document::parse(std::string&& text, Utf8Checked) {
  if (text.size() > max_source_size) return too_large();
  return build(std::move(text));
}

uint64_t Document::memory_estimate(std::string_view markup) {
  const MarkupCounts counts = count_markup(markup);
  // Per "<": an element (two slots and a child slot) and a text (a slot
  // and a child slot), plus the parse's scratch stacks; per "=": an
  // attribute.
  constexpr uint64_t per_tag = 3 * sizeof(internal::Slot) + 2 * sizeof(NodeRef) + 2 * sizeof(NodeRef);
  return markup.size() + counts.tags * per_tag + counts.equals * sizeof(Attribute);
}

}  // namespace korvel
