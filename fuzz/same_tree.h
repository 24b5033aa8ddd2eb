// What the fuzz targets compare when markup is written and read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/tree/node.h"

namespace korvel::fuzz {

// A description of a document's tree, equal for two documents exactly
// when they hold the same elements with the same names and attribute
// values, the same comments and processing instructions, and the same
// character data between them. Adjacent text and CDATA read as one run
// (a parse joins text and splits CDATA that holds "]]>"), an empty run as
// none, and an empty processing-instruction content as none.
inline std::string describe_tree(const Document& doc) {
  std::string out;
  auto put = [&out](char tag, std::string_view s) {
    out += tag;
    out += std::to_string(s.size());
    out += ':';
    out += s;
  };
  std::string run;
  auto flush = [&] {
    if (!run.empty()) put('T', run);
    run.clear();
  };
  struct Level {
    Element element;
    size_t next;
  };
  std::vector<Level> stack;
  auto enter = [&](Element e) {
    put('E', e.name());
    for (const Attribute& a : e.attributes()) {
      put('A', a.name);
      put('V', a.value);
    }
    stack.push_back({e, 0});
  };
  if (doc.root()) enter(doc.root());
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.element.child_count()) {
      flush();
      out += '/';
      stack.pop_back();
      continue;
    }
    const Node child = level.element.child(level.next++);
    switch (child.type()) {
      case NodeType::Element:
        flush();
        enter(child.element());  // invalidates `level`
        break;
      case NodeType::Text:
      case NodeType::CData:
        run += child.text();
        break;
      case NodeType::Comment:
        flush();
        put('C', child.text());
        break;
      case NodeType::ProcessingInstruction:
        flush();
        put('P', child.text());
        if (child.content() && !child.content()->empty()) put('Q', *child.content());
        break;
    }
  }
  return out;
}

}  // namespace korvel::fuzz
