// The markup writer. Verbatim pieces are written as they are,
// everything else in canonical form. The tree's own walk stands in for
// recursion, so documents of any depth are written.

#include <algorithm>
#include <cstring>
#include <string>

#include "korvel/tree/internal/storage.h"
#include "korvel/tree/internal/walk.h"
#include "korvel/tree/node.h"

namespace korvel {

namespace {

using internal::DocumentStorage;
using internal::NodeRecord;

constexpr std::string_view cdata_open = "<![CDATA[";
constexpr std::string_view cdata_close = "]]>";
constexpr std::string_view cdata_split = "]]]]><![CDATA[>";

// What escape_markup writes for a byte, or nothing when the byte stays as
// it is. In attribute values TAB, LF and CR are written as references,
// since a parse turns them into spaces.
std::string_view escape_of(char c, bool attribute_mode) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return attribute_mode ? "&quot;" : "";
    case '\t': return attribute_mode ? "&#9;" : "";
    case '\n': return attribute_mode ? "&#10;" : "";
    case '\r': return attribute_mode ? "&#13;" : "";
    default: return {};
  }
}

// Appends to a string.
struct Appender {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
  void put(char c) { out.push_back(c); }
  void escaped(std::string_view s, bool attribute_mode) { escape_markup(s, attribute_mode, out); }
};

// Writes into memory of a size counted beforehand.
struct Filler {
  char* at;
  void put(std::string_view s) {
    if (s.empty()) return;  // (an empty text's data may be null)
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void put(char c) { *at++ = c; }
  void escaped(std::string_view s, bool attribute_mode) {
    for (char c : s) {
      const std::string_view replacement = escape_of(c, attribute_mode);
      if (replacement.empty()) {
        *at++ = c;
      } else {
        put(replacement);
      }
    }
  }
};

// Counts what an Appender would append, so that a whole document can be
// written into an allocation of its exact size.
struct Counter {
  size_t size = 0;
  void put(std::string_view s) { size += s.size(); }
  void put(char) { ++size; }
  void escaped(std::string_view s, bool attribute_mode) {
    size += s.size();
    for (char c : s) {
      const size_t replacement = escape_of(c, attribute_mode).size();
      if (replacement != 0) size += replacement - 1;
    }
  }
};

// Compares what an Appender would append with a text, and counts the
// bytes that match it before the first difference.
struct Comparer {
  std::string_view text;
  size_t size = 0;    // bytes put so far
  size_t common = 0;  // equal to size while every byte put has matched
  void put(std::string_view s) {
    if (common == size) {
      const size_t n = std::min(s.size(), text.size() - size);
      const char* expected = text.data() + size;
      if (n != 0 && std::memcmp(s.data(), expected, n) == 0) {
        common += n;
      } else {
        size_t i = 0;
        while (i < n && s[i] == expected[i]) ++i;
        common += i;
      }
    }
    size += s.size();
  }
  void put(char c) { put(std::string_view(&c, 1)); }
  void escaped(std::string_view s, bool attribute_mode) {
    size_t done = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const std::string_view replacement = escape_of(s[i], attribute_mode);
      if (replacement.empty()) continue;
      put(s.substr(done, i - done));
      put(replacement);
      done = i + 1;
    }
    put(s.substr(done));
  }
};

template <class Out>
void put_cdata(Out& out, std::string_view text) {
  out.put(cdata_open);
  for (;;) {
    size_t at = text.find(cdata_close);
    if (at == std::string_view::npos) break;
    out.put(text.substr(0, at));
    out.put(cdata_split);
    text.remove_prefix(at + cdata_close.size());
  }
  out.put(text);
  out.put(cdata_close);
}

template <class Out>
void put_leaf(Out& out, const DocumentStorage& s, NodeRef ref) {
  const NodeRecord& n = s.node(ref);
  switch (n.type) {
    case NodeType::Text:
      if (n.flags & internal::has_raw) {
        out.put(s.main_slice(n));
      } else {
        out.escaped(s.main_slice(n), false);
      }
      break;
    case NodeType::CData:
      put_cdata(out, s.main_slice(n));
      break;
    case NodeType::Comment:
      out.put("<!--");
      out.put(s.main_slice(n));
      out.put("-->");
      break;
    case NodeType::ProcessingInstruction:
      out.put("<?");
      out.put(s.main_slice(n));
      if (n.flags & internal::has_content) {
        out.put(' ');
        out.put(s.content.find(ref.index));
      }
      out.put("?>");
      break;
    case NodeType::Element:
      break;
  }
}

// Writes the start of an element; true when its children and end tag
// follow.
template <class Out>
bool put_start(Out& out, const DocumentStorage& s, NodeRef ref) {
  const NodeRecord& n = s.node(ref);
  if (n.flags & internal::has_raw_start) {
    const std::string_view raw = s.raw_start(ref);
    out.put(raw);
    return !raw.ends_with("/>");
  }
  out.put('<');
  out.put(s.name(ref));
  for (const Attribute& a : s.attribute_run(ref)) {
    out.put(' ');
    out.put(a.name);
    out.put("=\"");
    out.escaped(a.value, true);
    out.put('"');
  }
  if (s.element_of(ref).child_count == 0) {
    out.put("/>");
    return false;
  }
  out.put('>');
  return true;
}

template <class Out>
void put_end(Out& out, const DocumentStorage& s, NodeRef ref) {
  if (s.node(ref).flags & internal::has_raw_end) {
    out.put(s.raw_ends.find(ref.index));
    return;
  }
  out.put("</");
  out.put(s.name(ref));
  out.put('>');
}

template <class Out>
void put_node(Out& out, const DocumentStorage& s, Node top) {
  NodeWalk walk(top);
  NodeWalk::Event event;
  // An element written as one empty-element tag has no children and no end
  // tag: its leave event, which comes next, writes nothing.
  bool closed = false;
  while (internal::next_node(walk, event)) {
    const NodeRef ref = event.node.ref();
    if (event.type != NodeType::Element) {
      put_leaf(out, s, ref);
    } else if (event.enter) {
      closed = !put_start(out, s, ref);
      if (closed) walk.skip_children();
    } else if (closed) {
      closed = false;
    } else {
      put_end(out, s, ref);
    }
  }
}

template <class Out>
void put_document(Out& out, const Document& doc) {
  if (doc.bom()) out.put("\xEF\xBB\xBF");
  out.put(doc.prolog());
  if (Element root = doc.root()) put_node(out, internal::storage_of(doc), root);
  out.put(doc.epilog());
}

}  // namespace

void escape_markup(std::string_view text, bool attribute_mode, std::string& out) {
  size_t done = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view replacement = escape_of(text[i], attribute_mode);
    if (replacement.empty()) continue;
    out.append(text.data() + done, i - done);
    out.append(replacement);
    done = i + 1;
  }
  out.append(text.data() + done, text.size() - done);
}

void Node::write_markup(std::string& out) const {
  Appender a{out};
  put_node(a, tables(), *this);
}

void Document::write_markup(std::string& out) const {
  Appender a{out};
  put_document(a, *this);
}

Document::MarkupComparison Document::compare_markup(std::string_view text) const {
  Comparer compare{text};
  put_document(compare, *this);
  return MarkupComparison{compare.common, compare.common == text.size() && compare.size == text.size()};
}

std::string Document::markup() const {
  Counter count;
  put_document(count, *this);
  std::string out;
  // (libstdc++ 12 passes the capacity as the callback's size, so the
  // counted size is used instead.)
  out.resize_and_overwrite(count.size, [this, &count](char* data, size_t) {
    Filler fill{data};
    put_document(fill, *this);
    return static_cast<size_t>(fill.at - data) == count.size ? count.size : 0;
  });
  if (out.size() != count.size) {  // never: the count and the fill walk alike
    out.clear();
    write_markup(out);
  }
  return out;
}

}  // namespace korvel
