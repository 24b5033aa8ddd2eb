// The markup writer. Verbatim pieces are written as they are,
// everything else in canonical form. One explicit stack stands in for
// recursion, so documents of any depth are written.

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "korvel/tree/node.h"

namespace korvel {

namespace {

constexpr std::string_view cdata_open = "<![CDATA[";
constexpr std::string_view cdata_close = "]]>";
constexpr std::string_view cdata_split = "]]]]><![CDATA[>";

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
      switch (c) {
        case '&': put("&amp;"); break;
        case '<': put("&lt;"); break;
        case '>': put("&gt;"); break;
        case '"':
          if (attribute_mode) {
            put("&quot;");
            break;
          }
          [[fallthrough]];
        default: *at++ = c;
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
      switch (c) {
        case '&': size += 4; break;                   // &amp;
        case '<': case '>': size += 3; break;         // &lt; &gt;
        case '"': if (attribute_mode) size += 5; break;  // &quot;
        default: break;
      }
    }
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
void put_leaf(Out& out, const Node& node) {
  if (const auto* t = std::get_if<Text>(&node)) {
    if (t->raw) {
      out.put(t->raw->view());
    } else {
      out.escaped(t->text.view(), false);
    }
  } else if (const auto* c = std::get_if<CData>(&node)) {
    put_cdata(out, c->text.view());
  } else if (const auto* c = std::get_if<Comment>(&node)) {
    out.put("<!--");
    out.put(c->text.view());
    out.put("-->");
  } else if (const auto* pi = std::get_if<ProcessingInstruction>(&node)) {
    out.put("<?");
    out.put(pi->target.view());
    if (pi->content) {
      out.put(' ');
      out.put(pi->content->view());
    }
    out.put("?>");
  }
}

// Writes the start of e; true when its children and end tag follow.
template <class Out>
bool put_start(Out& out, const Element& e) {
  if (e.raw_start) {
    const std::string_view raw = e.raw_start->view();
    out.put(raw);
    return !raw.ends_with("/>");
  }
  out.put('<');
  out.put(e.name.view());
  for (const Attribute& a : e.attributes) {
    out.put(' ');
    out.put(a.name.view());
    out.put("=\"");
    out.escaped(a.value.view(), true);
    out.put('"');
  }
  if (e.children.empty()) {
    out.put("/>");
    return false;
  }
  out.put('>');
  return true;
}

template <class Out>
void put_end(Out& out, const Element& e) {
  if (e.raw_end) {
    out.put(e.raw_end->view());
    return;
  }
  out.put("</");
  out.put(e.name.view());
  out.put('>');
}

template <class Out>
void put_element(Out& out, const Element& top) {
  if (!put_start(out, top)) return;
  struct Level {
    const Element* element;
    size_t next;
  };
  std::vector<Level> stack{{&top, 0}};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.element->children.size()) {
      put_end(out, *level.element);
      stack.pop_back();
      continue;
    }
    const Node& child = level.element->children[level.next++];
    if (const Element* e = child.element()) {
      if (put_start(out, *e)) stack.push_back({e, 0});  // invalidates `level`
    } else {
      put_leaf(out, child);
    }
  }
}

template <class Out>
void put_document(Out& out, const Document& doc) {
  if (doc.bom) out.put("\xEF\xBB\xBF");
  out.put(doc.prolog.view());
  put_element(out, doc.root);
  out.put(doc.epilog.view());
}

}  // namespace

void escape_markup(std::string_view text, bool attribute_mode, std::string& out) {
  size_t done = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"':
        if (!attribute_mode) continue;
        replacement = "&quot;";
        break;
      default:
        continue;
    }
    out.append(text.data() + done, i - done);
    out.append(replacement);
    done = i + 1;
  }
  out.append(text.data() + done, text.size() - done);
}

void Element::write_markup(std::string& out) const {
  Appender a{out};
  put_element(a, *this);
}

void Node::write_markup(std::string& out) const {
  Appender a{out};
  if (const Element* e = element()) {
    put_element(a, *e);
  } else {
    put_leaf(a, *this);
  }
}

void Document::write_markup(std::string& out) const {
  Appender a{out};
  put_document(a, *this);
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
