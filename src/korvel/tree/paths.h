// Element paths such as /doclang/text[2]: built on demand for an element,
// and resolved back to the element they name.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tree/node.h"

namespace korvel {

// The element a path names, or none.
std::optional<NodeId> resolve_path(const Document& document, std::string_view path);

// Writes the paths of a document's elements. Positions among same-named
// siblings are counted once per parent and kept, so printing the paths of
// many elements costs their depth, not their siblings, each time. Valid
// while the document is not changed.
class PathWriter {
 public:
  explicit PathWriter(const Document& document);
  ~PathWriter();

  // "/" root name, then "/" name "[" position "]" per level below it.
  void append_path(Element element, std::string& out);
  std::string path(Element element);
  // Position among the parent's element children of the same name, from 1;
  // 0 for the root and for a detached element.
  uint64_t position(Element element);

 private:
  const Document* document_;
  // By node index; 0 = not yet counted. Zeroed by the system, so that only
  // the pages around counted parents ever become resident.
  std::unique_ptr<uint32_t[], void (*)(void*)> positions_{nullptr, std::free};
  size_t positions_size_ = 0;
  std::vector<NodeRef> ancestors_;
};

}  // namespace korvel
