// libFuzzer target: edit texts, then undo all.
//
// The input is markup, a NUL byte, then edit texts one per line. Each edit
// text is read against the session's document and applied as the edit
// command would; refusals are skipped. Properties: nothing crashes; the
// edited document writes markup that parses again as the same tree and
// writes the same markup again; undoing every applied edit gives the
// opened markup back byte for byte, unless an edit changed an attribute or
// a name, or gave children to an element written as an empty-element tag
// (those tags come back canonical); every element the document opened
// with has its NodeId again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/edit.h"
#include "korvel/session/session.h"
#include "same_tree.h"

namespace {

std::vector<korvel::NodeRef> empty_element_tags(const korvel::Document& d) {
  std::vector<korvel::NodeRef> out;
  korvel::Walk walk(d.root());
  while (auto e = walk.next()) {
    if (e->enter && e->element.is_empty_element_tag()) out.push_back(e->element.ref());
  }
  return out;
}

std::vector<korvel::NodeId> identities(const korvel::Document& d) {
  std::vector<korvel::NodeId> out;
  korvel::Walk walk(d.root());
  while (auto e = walk.next()) {
    if (e->enter) out.push_back(e->element.id());
  }
  return out;
}

void fail(const char* what) {
  std::fprintf(stderr, "edit_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;

  korvel::LoadedDocument loaded;
  loaded.markup = std::string(input.substr(0, nul));
  auto session = korvel::Session::from_loaded(std::move(loaded));
  if (!session) return 0;
  const std::string opened = session->markup();
  const auto ids = identities(session->document());
  const auto empty_tags = empty_element_tags(session->document());

  bool canonical_tags = false;
  size_t applied = 0;
  std::string_view edits = input.substr(nul + 1);
  while (!edits.empty() && applied < 64) {
    const size_t end = edits.find('\n');
    const std::string_view line = edits.substr(0, end);
    edits = end == std::string_view::npos ? std::string_view() : edits.substr(end + 1);
    auto op = korvel::parse_edit(session->document(), line);
    if (!op) continue;
    const size_t kind = op->value.index();
    if (!session->apply(std::move(*op))) continue;
    ++applied;
    // Attr, Rename and CellKind leave canonical tags behind.
    if (kind == 1 || kind == 5 || kind == 11) canonical_tags = true;
  }
  for (korvel::NodeRef r : empty_tags) {
    if (!session->document().element(r).is_empty_element_tag()) canonical_tags = true;
  }

  const std::string written = session->markup();
  auto again = korvel::Document::parse(written);
  if (!again) fail("the edited markup does not parse");
  if (korvel::fuzz::describe_tree(*again) != korvel::fuzz::describe_tree(session->document())) {
    fail("the edited markup reads back as another tree");
  }
  if (again->markup() != written) fail("the edited markup, read back, writes differently");

  while (session->undo()) {
  }
  if (!canonical_tags && session->markup() != opened) fail("undo did not give back the opened markup");
  if (identities(session->document()) != ids) fail("undo did not give back the NodeIds");
  return 0;
}
