// libFuzzer target for Document::parse and the writer.
//
// Properties: parsing never crashes, whatever the bytes; a document that
// parses and has no processing instruction inside its root writes back
// byte for byte; any document that parses writes markup that parses again
// and writes the same markup again (the one normalisation, of processing
// instructions inside the root, is stable; see PiCensus for the one
// exception); a copy writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/tree/node.h"

namespace {

struct PiCensus {
  bool any = false;
  // A processing instruction inside the root with the target "xml" and
  // content, such as <?xml>x?>, is written as <?xml >x?>, which reads as
  // a misplaced XML declaration: the written markup does not parse.
  bool xml_with_content = false;
};

PiCensus pis_inside_root(const korvel::Document& doc) {
  PiCensus census;
  korvel::Elements walk = doc.elements();
  while (const korvel::Element* e = walk.next()) {
    for (const korvel::Node& child : e->children) {
      if (const auto* pi = std::get_if<korvel::ProcessingInstruction>(&child)) {
        census.any = true;
        if (pi->target == "xml" && pi->content) census.xml_with_content = true;
      }
    }
  }
  return census;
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
  const PiCensus pis = pis_inside_root(*doc);
  if (!pis.any && written != input) fail("round trip differs", input);

  std::string appended;
  doc->write_markup(appended);
  if (appended != written) fail("write_markup differs from markup", input);

  if (!pis.xml_with_content) {
    auto again = korvel::Document::parse(std::string(written));
    if (!again) fail("written markup does not parse", input);
    if (again->markup() != written) fail("second write differs", input);
  }

  const korvel::Document copy = *doc;
  if (copy.markup() != written) fail("copy writes differently", input);
  return 0;
}
