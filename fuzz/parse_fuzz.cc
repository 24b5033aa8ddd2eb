// libFuzzer target for Document::parse and the writer.
//
// Properties: parsing never crashes, whatever the bytes; a document that
// parses and has no processing instruction inside its root writes back
// byte for byte; any document that parses writes markup that parses again
// as the same tree and writes the same markup again (the one
// normalisation, of processing instructions inside the root, is stable); a
// copy, into another document or into the same one, writes the same bytes;
// every element is found by its NodeId, and its written path resolves back
// to it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/tree/node.h"
#include "korvel/tree/paths.h"
#include "same_tree.h"

namespace {

// Whether a processing instruction sits inside the root: the writer
// rebuilds those with one space after the target.
bool pis_inside_root(const korvel::Document& doc) {
  korvel::Walk walk(doc.root());
  while (auto event = walk.next()) {
    if (!event->enter) continue;
    for (korvel::Node child : event->element.children()) {
      if (child.type() == korvel::NodeType::ProcessingInstruction) return true;
    }
  }
  return false;
}

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "parse_fuzz: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = korvel::Document::parse(input);
  if (!doc) {
    if (doc.error().message().empty()) fail("empty error message", input);
    return 0;
  }
  const std::string written = doc->markup();
  if (!pis_inside_root(*doc) && written != input) fail("round trip differs", input);

  std::string appended;
  doc->write_markup(appended);
  if (appended != written) fail("write_markup differs from markup", input);

  auto again = korvel::Document::parse(std::string(written));
  if (!again) fail("written markup does not parse", input);
  if (korvel::fuzz::describe_tree(*again) != korvel::fuzz::describe_tree(*doc)) {
    fail("written markup reads back as another tree", input);
  }
  if (again->markup() != written) fail("second write differs", input);

  // The markup of an unchanged document is its source; the tree must
  // write the same.
  std::string root_written;
  doc->root().write_markup(root_written);
  std::string from_tree = doc->bom() ? "\xEF\xBB\xBF" : "";
  from_tree += doc->prolog();
  from_tree += root_written;
  from_tree += doc->epilog();
  if (from_tree != written) fail("the tree writes differently from the document", input);

  korvel::Document other;
  std::string copied;
  other.element(other.import(doc->root())).write_markup(copied);
  if (copied != root_written) fail("copy writes differently", input);
  copied.clear();
  doc->element(doc->import(doc->root())).write_markup(copied);
  if (copied != root_written) fail("copy within the document writes differently", input);

  korvel::PathWriter paths(*doc);
  korvel::Walk walk(doc->root());
  while (auto event = walk.next()) {
    if (!event->enter) continue;
    const korvel::Element e = event->element;
    if (doc->element(e.id()) != e) fail("element not found by its NodeId", input);
    if (korvel::resolve_path(*doc, paths.path(e)) != e.id()) fail("path does not resolve to its element", input);
  }
  return 0;
}
